#pragma once
// Device configuration as the node sends it, and the runtime Device every component shares.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "runtime/result.hpp"
#include "schema/error.hpp"
#include "schema/value.hpp"
#include "runtime/duration.hpp"

namespace morvane::device {

using schema::SchemaCodecError;
using schema::SchemaResult;
using schema::Value;

struct ByteOrderConfig {
  std::string int16;
  std::string int32;
  std::string int64;
  std::string float32;
  std::string float64;
  bool operator==(const ByteOrderConfig&) const = default;
};

struct ConnectionConfig {
  std::string plc;
  std::string ip;
  uint16_t port = 0;
  std::optional<std::string> path;
  bool operator==(const ConnectionConfig&) const = default;
};

struct DeviceConfig {
  bool enabled = false;
  ConnectionConfig connection;
  std::optional<ByteOrderConfig> byte_order;
  uint32_t block_size = 0;
  uint32_t timeout = 0;  // milliseconds
  uint32_t retries = 0;
  bool operator==(const DeviceConfig&) const = default;
};

using DeviceConfigMap = std::unordered_map<std::string, DeviceConfig>;

// Lenient record readers (Object by key, Array by position).
SchemaResult<DeviceConfig> visit_device_config(Value v);
SchemaResult<ConnectionConfig> visit_connection_config(Value v);
SchemaResult<ByteOrderConfig> visit_byte_order_config(Value v);
// The reply to the "config" request: device name -> configuration; the first bad entry fails.
SchemaResult<DeviceConfigMap> device_map_from_value(Value v);

enum class PlcFamily : uint8_t { ControlLogix, Plc5, Slc500, LogixPccc, Micro800, MicroLogix, OmronNjNx };

// The families libplctag reaches through PCCC data-table addresses (N7:10, F8:3, ST9:1).
inline bool is_pccc(PlcFamily f) {
  return f == PlcFamily::Plc5 || f == PlcFamily::Slc500 || f == PlcFamily::MicroLogix || f == PlcFamily::LogixPccc;
}

// The controller family with its routing path; a Micro800 never carries one.
struct PlcKind {
  PlcFamily family = PlcFamily::ControlLogix;
  std::optional<std::string> path;

  bool has_path_field() const { return family != PlcFamily::Micro800; }
  bool operator==(const PlcKind& o) const {
    return family == o.family && (!has_path_field() || path == o.path);
  }
};

// Configuration text ("ControlLogix", ...).
const char* plc_kind_name(const PlcKind& k);
const char* plc_family_name(PlcFamily f);

struct SocketAddrV4 {
  std::array<uint8_t, 4> ip{};
  uint16_t port = 0;
  bool operator==(const SocketAddrV4&) const = default;
  std::string ip_text() const;
  std::string to_string() const;  // "a.b.c.d:port"
};

// Held as the configured texts' bytes; nothing reorders data by them.
struct ByteOrder {
  std::array<uint8_t, 2> int16_byte_order{};
  std::array<uint8_t, 4> int32_byte_order{};
  std::array<uint8_t, 8> int64_byte_order{};
  std::array<uint8_t, 4> float32_byte_order{};
  std::array<uint8_t, 8> float64_byte_order{};
  bool operator==(const ByteOrder&) const = default;
};

struct Device {
  bool enabled = false;
  std::string name;
  PlcKind plc;
  SocketAddrV4 addr;
  ByteOrder byte_order;
  uint32_t block_size = 0;
  rt::Duration timeout;
  uint32_t retries = 0;

  bool operator==(const Device&) const = default;
};

using SharedDevice = std::shared_ptr<const Device>;

// Parses a dotted-decimal IPv4 address strictly (no leading zeros, no blanks).
std::optional<std::array<uint8_t, 4>> parse_ipv4(const std::string& text);

// Errors: "invalid IPv4 address syntax", "ByteOrderConfig differs in size from expected.",
// "Unknown plc type {}".
Result<Device, std::string> device_from_config(std::string name, const DeviceConfig& config);

// Same shared instance, or equal by value.
bool device_eq(const SharedDevice& a, const SharedDevice& b);
bool device_eq(const Device& a, const Device& b);

size_t hash_device(const Device& d, size_t seed = 0);

Device clone_device(const Device& d);

std::string debug_device(const Device& d);
std::string debug_plc_kind(const PlcKind& k);

// Seed mixing shared by the hashers of the module's records.
inline size_t hash_mix(size_t seed, size_t v) {
  return seed ^ (v + 0x9e3779b97f4a7c15ULL + (seed << 12) + (seed >> 4));
}
// A random seed, drawn per map so keys cannot be steered into collisions.
size_t random_hash_seed();

struct DeviceHash {
  size_t seed = random_hash_seed();
  size_t operator()(const Device& d) const { return hash_device(d, seed); }
};

}  // namespace morvane::device

template <>
struct fmt::formatter<morvane::device::Device> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const morvane::device::Device& d, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(morvane::device::debug_device(d), ctx);
  }
};
