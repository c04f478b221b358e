#pragma once
// Blocks: runs of tags of one PLC variable read together as one libplctag tag.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "device/config.hpp"
#include "tag/config.hpp"
#include "runtime/duration.hpp"

namespace morvane::types {

struct Dimension {
  uint32_t first_index = 0;
  uint32_t last_index = 0;
  // Element count in u32 arithmetic, as the transport asks libplctag for it.
  uint32_t count() const { return last_index - first_index + 1; }
  bool operator==(const Dimension&) const = default;
};

struct Block {
  std::string plc_tag_name;
  tag::StructType struct_type;
  tag::DataType type = tag::DataType::Boolean;
  device::SharedDevice device;
  rt::Duration rate;
  Dimension dimension;
};

bool block_eq(const Block& a, const Block& b);
inline bool operator==(const Block& a, const Block& b) { return block_eq(a, b); }
size_t hash_block(const Block& b, size_t seed = 0);
std::string debug_block(const Block& b);

struct BlockHash {
  size_t seed = device::random_hash_seed();
  size_t operator()(const Block& b) const { return hash_block(b, seed); }
};

using SharedBlock = std::shared_ptr<const Block>;
using BlockList = std::shared_ptr<const std::vector<Block>>;

struct BlockSet {
  std::unordered_map<tag::Tag, SharedBlock, tag::TagHash> tag_blocks;
  BlockList blocks;
};

// Groups tags by device, rate, PLC tag name, shape and data type, then cuts each group, sorted by
// index, into chunks of at most the device's block size consecutive indexes. On a PCCC family a
// chunk is also cut where its data would pass pccc_max_data_bytes.
BlockSet create_blocks(const std::vector<tag::Tag>& tags);

// The name of element `index` of an array variable: "Motor[20]", or on a PCCC family the
// data-table address "N7:20".
std::string array_element_name(const device::SharedDevice& device, const std::string& variable, uint32_t index);

// The data bytes one PCCC read returns reliably (a bigger read fails with libplctag): 219 on
// Logix over PCCC, 232 on PLC-5, SLC 500 and MicroLogix.
inline constexpr uint32_t kPcccMaxDataBytes = 232;
inline constexpr uint32_t kLogixPcccMaxDataBytes = 219;
inline constexpr uint32_t pccc_max_data_bytes(device::PlcFamily f) {
  return f == device::PlcFamily::LogixPccc ? kLogixPcccMaxDataBytes : kPcccMaxDataBytes;
}
// Bytes one element of a PCCC data file takes in a tag's buffer: by the file's type letters
// (ST 84, F and L 4, T, C and R 6, others 2), or by the data type when the name has none.
uint32_t pccc_element_bytes(const std::string& address, tag::DataType type);

}  // namespace morvane::types

template <>
struct fmt::formatter<morvane::types::Block> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const morvane::types::Block& b, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(morvane::types::debug_block(b), ctx);
  }
};
