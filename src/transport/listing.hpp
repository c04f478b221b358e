#pragma once
// Symbol listings ("@tags", "<program>.@tags") and UDT templates ("@udt/<id>") of a controller.
#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/config.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/result.hpp"
#include "tag/config.hpp"
#include "transport/decode.hpp"
#include "transport/error.hpp"
#include "transport/tags.hpp"

namespace morvane::transport {

struct SymbolEntry {
  std::string name;
  uint32_t instance_id = 0;
  uint16_t symbol_type = 0;
  uint16_t element_length = 0;
  std::array<uint32_t, 3> dimensions{};
  bool operator==(const SymbolEntry&) const = default;
};

struct CipSymbolType {
  enum class Kind { System, Struct, Atomic };
  Kind kind = Kind::System;
  uint16_t template_id = 0;                    // Struct
  tag::DataType type = tag::DataType::Boolean;  // Atomic

  static CipSymbolType system() { return {Kind::System, 0, tag::DataType::Boolean}; }
  static CipSymbolType structure(uint16_t id) { return {Kind::Struct, id, tag::DataType::Boolean}; }
  static CipSymbolType atomic(tag::DataType t) { return {Kind::Atomic, 0, t}; }
  bool operator==(const CipSymbolType&) const = default;
};

struct UdtDefinition {
  uint16_t template_id = 0;
  uint32_t member_desc_size = 0;
  uint32_t instance_size = 0;
  uint16_t member_count = 0;
  uint16_t struct_handle = 0;
  std::vector<MemberDescriptor> members;
  std::string name;
  std::vector<std::string> member_names;
  bool operator==(const UdtDefinition&) const = default;
};

using ListTagsReply = Result<std::vector<SymbolEntry>, TransportError>;
using ListUdtReply = Result<UdtDefinition, TransportError>;

// Fails with Codec "Unknown code ..." for a type byte that has no meaning here.
Result<CipSymbolType, TransportError> decode_symbol_type(uint16_t word);

Result<SymbolEntry, int> read_symbol_entry(const PlcTagApi& api, int32_t tag, uint32_t offset);

// Parsers over a tag whose read completed.
ListTagsReply parse_symbol_listing(const PlcTagApi& api, int32_t tag);
ListUdtReply parse_udt_definition(const PlcTagApi& api, int32_t tag);

// "@tags", or "<program>.@tags".
std::string listing_tag_name(const std::optional<std::string>& program_name);

asio::awaitable<void> list_tags_task(TransportContext ctx, device::Device dev, std::optional<std::string> program_name,
                                     rt::OneshotSender<ListTagsReply> tx);
asio::awaitable<void> read_udt_task(TransportContext ctx, device::Device dev, uint16_t udt_id,
                                    rt::OneshotSender<ListUdtReply> tx);

std::string debug_symbol_entry(const SymbolEntry& e);

}  // namespace morvane::transport
