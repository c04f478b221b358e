#include "transport/attributes.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "types/value.hpp"

namespace morvane::transport {

const char* plc_attribute(device::PlcFamily f) {
  using device::PlcFamily;
  switch (f) {
    case PlcFamily::ControlLogix: return "controllogix";
    case PlcFamily::Plc5: return "plc5";
    case PlcFamily::Slc500: return "slc500";
    case PlcFamily::LogixPccc: return "logixpccc";
    case PlcFamily::Micro800: return "micro800";
    case PlcFamily::MicroLogix: return "micrologix";
    case PlcFamily::OmronNjNx: return "omron-njnx";
  }
  return "controllogix";
}

namespace {
// '&' and '=' would split the value into further attributes (another gateway, say); NUL would
// cut the string short; control characters have no place in a tag name or route.
bool safe_value(const std::string& s) {
  for (unsigned char c : s)
    if (c == '&' || c == '=' || c < 0x20 || c == 0x7f) return false;
  return true;
}
}  // namespace

std::optional<std::string> check_tag_name(const std::string& name) {
  if (safe_value(name)) return std::nullopt;
  return fmt::format("invalid PLC tag name {}", types::debug_quote(name));
}

Result<std::string, std::string> build_attributes(const device::Device& dev, const std::string& name,
                                                  std::optional<uint32_t> elem_count, uint32_t elem_size) {
  if (auto bad = check_tag_name(name)) return Err{std::move(*bad)};
  const bool has_path = dev.plc.has_path_field() && dev.plc.path.has_value();
  if (has_path && !safe_value(*dev.plc.path))
    return Err{fmt::format("invalid path {}", types::debug_quote(*dev.plc.path))};
  if (dev.plc.family == device::PlcFamily::ControlLogix && !has_path)
    return Err{std::string("path required for controllogix")};

  std::string s = fmt::format("protocol=ab-eip&plc={}&gateway={}", plc_attribute(dev.plc.family), dev.addr.to_string());
  if (has_path) s += fmt::format("&path={}", *dev.plc.path);
  s += fmt::format("&name={}", name);
  if (elem_count) s += fmt::format("&elem_count={}", *elem_count);
  s += fmt::format("&elem_size={}", elem_size);
  return s;
}

BlockRequest block_request(const types::Block& block) {
  if (!block.struct_type.is_array()) return BlockRequest{block.plc_tag_name, 1, 0};
  const uint32_t count = block.dimension.count();
  const bool omron = block.device && block.device->plc.family == device::PlcFamily::OmronNjNx;
  if (!omron) return BlockRequest{block.plc_tag_name, count, 0};
  const std::string& name = block.plc_tag_name;
  const bool indexed = !name.empty() && name.back() == ']' && name.rfind('[') != std::string::npos;
  if (indexed && count == 1) return BlockRequest{name, 1, 0};
  // Elements 0 to the last index; a library that forces one element returns the whole array.
  const uint64_t through_last = static_cast<uint64_t>(block.dimension.last_index) + 1;
  const uint32_t elements = static_cast<uint32_t>(std::min<uint64_t>(through_last, UINT32_MAX));
  std::string bare = indexed ? name.substr(0, name.rfind('[')) : name;
  return BlockRequest{std::move(bare), elements, block.dimension.first_index};
}

}  // namespace morvane::transport
