#pragma once
// libplctag attribute strings of block and value tags.
#include <cstdint>
#include <optional>
#include <string>

#include "device/config.hpp"
#include "runtime/result.hpp"
#include "types/block.hpp"

namespace morvane::transport {

// libplctag's plc attribute of a kind: "controllogix", "micro800", ...
const char* plc_attribute(device::PlcFamily f);

// The refusal text of a PLC tag name that cannot be passed as one attribute value, if any.
std::optional<std::string> check_tag_name(const std::string& name);

// Refuses a name or path that could not be passed as one attribute value (it would end the value
// or add attributes), and a ControlLogix without path ("path required for controllogix").
// Keys in order: protocol, plc, gateway, path, name, elem_count, elem_size.
Result<std::string, std::string> build_attributes(const device::Device& dev, const std::string& name,
                                                  std::optional<uint32_t> elem_count, uint32_t elem_size);

// What libplctag is asked for to read a block: the tag name, the element count, and how many
// elements of the tag's buffer lie before the block's first.
struct BlockRequest {
  std::string name;
  uint32_t elem_count = 1;
  uint32_t skip = 0;
  bool operator==(const BlockRequest&) const = default;
};

// A Single block: its name, one element. An Array block: its name and its element count, except
// on Omron NJ/NX, which answers one element of an indexed name and the whole array of a bare
// one: an array block of more than one element there reads the bare array (the name without
// its last bracket pair) up to its last index, and skips the elements before its first.
BlockRequest block_request(const types::Block& block);

}  // namespace morvane::transport
