#include "device/config.hpp"

#include <fmt/format.h>

#include <functional>
#include <random>

#include "device/record_reader.hpp"
#include "runtime/debug.hpp"
#include "schema/value.hpp"

namespace morvane::device {

namespace r = reader;

SchemaResult<ByteOrderConfig> visit_byte_order_config(Value v) {
  using B = ByteOrderConfig;
  static const std::vector<r::FieldRule<B>> rules = {
      r::rule("int16", true, &B::int16, schema::string_from_value),   r::rule("int32", true, &B::int32, schema::string_from_value),
      r::rule("int64", true, &B::int64, schema::string_from_value),   r::rule("float32", true, &B::float32, schema::string_from_value),
      r::rule("float64", true, &B::float64, schema::string_from_value),
  };
  return r::read_record<B>(std::move(v), "ByteOrderConfig", rules);
}

SchemaResult<ConnectionConfig> visit_connection_config(Value v) {
  using C = ConnectionConfig;
  static const std::vector<r::FieldRule<C>> rules = {
      r::rule("plc", true, &C::plc, schema::string_from_value),
      r::rule("ip", true, &C::ip, schema::string_from_value),
      r::rule("port", true, &C::port, schema::u16_from_value),
      r::rule("path", false, &C::path, schema::optional_string_from_value),
  };
  return r::read_record<C>(std::move(v), "ConnectionConfig", rules);
}

namespace {
SchemaResult<std::optional<ByteOrderConfig>> to_opt_byte_order(Value v) {
  return schema::optional_from_value(std::move(v), visit_byte_order_config);
}
}  // namespace

SchemaResult<DeviceConfig> visit_device_config(Value v) {
  using D = DeviceConfig;
  static const std::vector<r::FieldRule<D>> rules = {
      r::rule("enabled", true, &D::enabled, schema::bool_from_value),
      r::rule("connection", true, &D::connection, visit_connection_config),
      r::rule("byteOrder", false, &D::byte_order, to_opt_byte_order),
      r::rule("blockSize", true, &D::block_size, schema::u32_from_value),
      r::rule("timeout", true, &D::timeout, schema::u32_from_value),
      r::rule("retries", true, &D::retries, schema::u32_from_value),
  };
  return r::read_record<D>(std::move(v), "DeviceConfig", rules);
}

SchemaResult<DeviceConfigMap> device_map_from_value(Value v) {
  return schema::device_map_from_value(std::move(v), visit_device_config);
}

const char* plc_family_name(PlcFamily f) {
  switch (f) {
    case PlcFamily::ControlLogix: return "ControlLogix";
    case PlcFamily::Plc5: return "Plc5";
    case PlcFamily::Slc500: return "Slc500";
    case PlcFamily::LogixPccc: return "LogixPccc";
    case PlcFamily::Micro800: return "Micro800";
    case PlcFamily::MicroLogix: return "MicroLogix";
    case PlcFamily::OmronNjNx: return "OmronNjNx";
  }
  return "ControlLogix";
}

const char* plc_kind_name(const PlcKind& k) { return plc_family_name(k.family); }

std::string SocketAddrV4::ip_text() const { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }
std::string SocketAddrV4::to_string() const { return fmt::format("{}:{}", ip_text(), port); }

std::optional<std::array<uint8_t, 4>> parse_ipv4(const std::string& text) {
  if (text.size() > 15) return std::nullopt;
  std::array<uint8_t, 4> out{};
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const size_t digits = pos - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    out[static_cast<size_t>(part)] = static_cast<uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

namespace {
template <size_t N>
bool take_bytes(const std::string& text, std::array<uint8_t, N>& out) {
  if (text.size() != N) return false;
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(text[i]);
  return true;
}

std::optional<PlcFamily> family_from_text(const std::string& s) {
  static const std::pair<const char*, PlcFamily> kNames[] = {
      {"ControlLogix", PlcFamily::ControlLogix}, {"Plc5", PlcFamily::Plc5},
      {"Slc500", PlcFamily::Slc500},             {"LogixPccc", PlcFamily::LogixPccc},
      {"Micro800", PlcFamily::Micro800},         {"MicroLogix", PlcFamily::MicroLogix},
      {"OmronNjNx", PlcFamily::OmronNjNx}};
  for (auto& [name, f] : kNames)
    if (s == name) return f;
  return std::nullopt;
}
}  // namespace

Result<Device, std::string> device_from_config(std::string name, const DeviceConfig& config) {
  auto ip = parse_ipv4(config.connection.ip);
  if (!ip) return Err{std::string("invalid IPv4 address syntax")};

  ByteOrder order;
  const ByteOrderConfig defaults{"01", "0123", "01234567", "0123", "01234567"};
  const ByteOrderConfig& bo = config.byte_order ? *config.byte_order : defaults;
  if (!take_bytes(bo.int16, order.int16_byte_order) || !take_bytes(bo.int32, order.int32_byte_order) ||
      !take_bytes(bo.int64, order.int64_byte_order) || !take_bytes(bo.float32, order.float32_byte_order) ||
      !take_bytes(bo.float64, order.float64_byte_order))
    return Err{std::string("ByteOrderConfig differs in size from expected.")};

  std::optional<std::string> path = config.connection.path;
  if (path && path->empty()) path.reset();

  auto family = family_from_text(config.connection.plc);
  if (!family) return Err{fmt::format("Unknown plc type {}", config.connection.plc)};
  if (*family == PlcFamily::Micro800) path.reset();

  Device d;
  d.enabled = config.enabled;
  d.name = std::move(name);
  d.plc = PlcKind{*family, std::move(path)};
  d.addr = SocketAddrV4{*ip, config.connection.port};
  d.byte_order = order;
  d.block_size = config.block_size;
  d.timeout = rt::Duration::from_millis(config.timeout);
  d.retries = config.retries;
  return d;
}

bool device_eq(const Device& a, const Device& b) { return a == b; }

bool device_eq(const SharedDevice& a, const SharedDevice& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

size_t hash_device(const Device& d, size_t seed) {
  std::hash<std::string> hs;
  size_t h = hash_mix(seed, d.enabled);
  h = hash_mix(h, hs(d.name));
  h = hash_mix(h, static_cast<size_t>(d.plc.family));
  if (d.plc.has_path_field()) h = hash_mix(h, d.plc.path ? hs(*d.plc.path) + 1 : 0);
  for (auto b : d.addr.ip) h = hash_mix(h, b);
  h = hash_mix(h, d.addr.port);
  auto bytes = [&h](const auto& arr) {
    for (auto b : arr) h = hash_mix(h, b);
  };
  bytes(d.byte_order.int16_byte_order);
  bytes(d.byte_order.int32_byte_order);
  bytes(d.byte_order.int64_byte_order);
  bytes(d.byte_order.float32_byte_order);
  bytes(d.byte_order.float64_byte_order);
  h = hash_mix(h, d.block_size);
  h = hash_mix(h, d.timeout.secs);
  h = hash_mix(h, d.timeout.nanos);
  h = hash_mix(h, d.retries);
  return h;
}

Device clone_device(const Device& d) { return d; }

std::string debug_plc_kind(const PlcKind& k) {
  if (!k.has_path_field()) return plc_kind_name(k);
  return fmt::format("{} {{ path: {} }}", plc_kind_name(k),
                     rt::debug_optional(k.path, schema::quote_text));
}

namespace {
template <size_t N>
std::string byte_list(const std::array<uint8_t, N>& a) {
  return fmt::format("[{}]", fmt::join(a, ", "));
}
}  // namespace

std::string debug_device(const Device& d) {
  const auto& b = d.byte_order;
  return fmt::format(
      "Device {{ enabled: {}, name: {}, plc: {}, addr: {}, byte_order: ByteOrder {{ int16_byte_order: {}, "
      "int32_byte_order: {}, int64_byte_order: {}, float32_byte_order: {}, float64_byte_order: {} }}, "
      "block_size: {}, timeout: {}, retries: {} }}",
      d.enabled, schema::quote_text(d.name), debug_plc_kind(d.plc), d.addr.to_string(),
      byte_list(b.int16_byte_order), byte_list(b.int32_byte_order), byte_list(b.int64_byte_order),
      byte_list(b.float32_byte_order), byte_list(b.float64_byte_order), d.block_size,
      rt::debug_duration(d.timeout), d.retries);
}

size_t random_hash_seed() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return static_cast<size_t>(gen());
}

}  // namespace morvane::device
