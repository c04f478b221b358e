#pragma once
// libplctag attribute strings of block and value tags.
#include <cstdint>
#include <optional>
#include <string>

#include "device/config.hpp"
#include "runtime/result.hpp"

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

}  // namespace morvane::transport
