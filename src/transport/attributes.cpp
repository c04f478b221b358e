#include "transport/attributes.hpp"

#include <fmt/format.h>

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

}  // namespace morvane::transport
