#pragma once
// Device and tag configurations as the node sends them, for the configuration tests.
#include <string>

#include "device/config.hpp"
#include "schema/value.hpp"

namespace morvane::test::config {

using schema::Value;

inline Value obj(std::initializer_list<std::pair<const std::string, Value>> kv) { return Value(Value::Object(kv)); }
inline Value arr(std::initializer_list<Value> v) { return Value(Value::Array(v)); }
inline Value i32(int32_t v) { return Value(v); }

inline Value connection(Value port = i32(44818)) {
  return obj({{"plc", "ControlLogix"}, {"ip", "192.168.1.10"}, {"port", std::move(port)}, {"path", "1,0"}});
}

inline Value device_value() {
  return obj({{"enabled", true},
              {"connection", connection()},
              {"byteOrder", Value()},
              {"blockSize", i32(100)},
              {"timeout", i32(5000)},
              {"retries", i32(3)},
              {"extra", arr({i32(1)})}});
}

inline std::string device_error(Value v) {
  auto r = device::visit_device_config(std::move(v));
  return r ? "ok" : r.error().to_string();
}

inline Value with(Value base, const std::string& key, Value v) {
  base.get<Value::Object>()[key] = std::move(v);
  return base;
}
inline Value without(Value base, const std::string& key) {
  base.get<Value::Object>().erase(key);
  return base;
}

inline device::DeviceConfig base_config() { return *device::visit_device_config(device_value()); }

inline std::string from_config(const device::DeviceConfig& c) {
  auto d = device::device_from_config("PLC1", c);
  return d ? "ok" : d.error();
}


}  // namespace morvane::test::config
