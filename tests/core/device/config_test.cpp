// Device, connection and byte-order records read from the node's values.
#include <gtest/gtest.h>

#include "config_values.hpp"
#include "device/config.hpp"

using namespace morvane;
using namespace morvane::test::config;


TEST(DeviceConfigReading, AcceptsAndRefusesValues) {
  auto cfg = device::visit_device_config(device_value());
  ASSERT_TRUE(cfg) << cfg.error().to_string();
  EXPECT_TRUE(cfg->enabled);
  EXPECT_EQ(cfg->connection.port, 44818);
  EXPECT_EQ(cfg->connection.path, std::optional<std::string>("1,0"));
  EXPECT_FALSE(cfg->byte_order);
  EXPECT_EQ(cfg->block_size, 100u);

  const std::string u32_err = "Deserialization error: Unable to cast value to u32";
  struct Case {
    std::string key;
    Value value;
    std::string expected;
  };
  const Case cases[] = {
      {"blockSize", Value(int8_t{100}), "ok"},
      {"blockSize", Value(100.0), "ok"},
      {"blockSize", Value(4294967294.0), "ok"},
      {"blockSize", Value(100.5), u32_err},
      {"blockSize", Value("100"), u32_err},
      {"blockSize", i32(-1), u32_err},
      {"blockSize", Value(4294967295.0), u32_err},
      {"enabled", i32(1), "Deserialization error: Unable to cast value to bool"},
      {"connection", connection(i32(65536)), "Deserialization error: Unable to cast value to u16"},
      {"connection", connection(i32(0)), "ok"},
      {"connection", without(connection(), "port"), "Deserialization error: missing field `port`"},
      {"connection", without(connection(), "path"), "ok"},
      {"connection", with(connection(), "ip", i32(1)), "Deserialization error: Unable to cast value to String"},
      {"byteOrder", i32(7), "Deserialization error: invalid type: integer `7`, expected struct ByteOrderConfig"},
      {"byteOrder", arr({"01", "0123", "01234567", "0123"}),
       "Deserialization error: invalid length 4, expected struct ByteOrderConfig with 5 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_error(with(device_value(), c.key, c.value)), c.expected) << c.key;

  EXPECT_EQ(device_error(without(without(device_value(), "timeout"), "blockSize")),
            "Deserialization error: missing field `blockSize`");
  EXPECT_EQ(device_error(arr({true, connection(), Value(), i32(1), i32(2)})),
            "Deserialization error: invalid length 5, expected struct DeviceConfig with 6 elements");
  EXPECT_EQ(device_error(arr({true, connection(), Value(), i32(1), i32(2), i32(3), "ignored"})), "ok");
  EXPECT_EQ(device_error(Value()), "Deserialization error: invalid type: Option value, expected struct DeviceConfig");
  EXPECT_EQ(device_error(Value(2.0)),
            "Deserialization error: invalid type: floating point `2.0`, expected struct DeviceConfig");
  EXPECT_EQ(device_error(Value("x")), "Deserialization error: invalid type: string \"x\", expected struct DeviceConfig");
}

TEST(DeviceConfigReading, DeviceMap) {
  auto m = device::device_map_from_value(obj({{"A", device_value()}, {"B", device_value()}}));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(device::device_map_from_value(obj({{"A", device_value()}, {"B", i32(1)}})).error().to_string(),
            "Deserialization error: invalid type: integer `1`, expected struct DeviceConfig");
  EXPECT_EQ(device::device_map_from_value(arr({})).error().to_string(),
            "Deserialization error: invalid type: sequence, expected a map");
  EXPECT_EQ(device::device_map_from_value(Value(true)).error().to_string(),
            "Deserialization error: invalid type: boolean `true`, expected a map");
}

TEST(DeviceFromConfig, AddressesKindsAndByteOrders) {
  for (const char* bad : {"192.168.1.256", "192.168.01.1", "192.168.1", " 192.168.1.1", "plc.local", "::1",
                          "1.2.3.4.5", "1.2.3.4 ", "1..2.3", "0000.0.0.0"}) {
    auto c = base_config();
    c.connection.ip = bad;
    EXPECT_EQ(from_config(c), "invalid IPv4 address syntax") << bad;
  }
  auto c = base_config();
  c.connection.ip = "0.0.0.0";
  EXPECT_EQ(from_config(c), "ok");

  c = base_config();
  c.connection.plc = "controllogix";
  EXPECT_EQ(from_config(c), "Unknown plc type controllogix");
  c.connection.ip = "300.1.1.1";
  EXPECT_EQ(from_config(c), "invalid IPv4 address syntax");

  c = base_config();
  c.byte_order = device::ByteOrderConfig{"012", "0123", "01234567", "0123", "01234567"};
  EXPECT_EQ(from_config(c), "ByteOrderConfig differs in size from expected.");
  c.connection.plc = "nope";
  EXPECT_EQ(from_config(c), "ByteOrderConfig differs in size from expected.");

  c = base_config();
  c.byte_order = device::ByteOrderConfig{"10", "abcd", "01234567", "3210", "76543210"};
  auto d = device::device_from_config("PLC1", c);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->byte_order.int32_byte_order, (std::array<uint8_t, 4>{'a', 'b', 'c', 'd'}));

  c = base_config();
  d = device::device_from_config("PLC1", c);
  EXPECT_EQ(d->byte_order.int64_byte_order, (std::array<uint8_t, 8>{'0', '1', '2', '3', '4', '5', '6', '7'}));
  EXPECT_EQ(d->plc.path, std::optional<std::string>("1,0"));
  EXPECT_EQ(d->addr.to_string(), "192.168.1.10:44818");

  c.connection.plc = "Micro800";
  d = device::device_from_config("PLC1", c);
  EXPECT_EQ(d->plc.family, device::PlcFamily::Micro800);
  EXPECT_FALSE(d->plc.path);

  c = base_config();
  c.connection.path = "";
  EXPECT_FALSE(device::device_from_config("PLC1", c)->plc.path);

  c = base_config();
  c.timeout = 1500;
  d = device::device_from_config("PLC1", c);
  EXPECT_EQ(d->timeout, (rt::Duration{1, 500'000'000}));
}

TEST(DeviceFromConfig, EqualityHashingAndDebug) {
  auto a = *device::device_from_config("PLC1", base_config());
  auto b = *device::device_from_config("PLC1", base_config());
  EXPECT_EQ(a, b);
  EXPECT_EQ(device::hash_device(a, 3), device::hash_device(b, 3));
  auto differs = [&](auto change) {
    auto x = a;
    change(x);
    return !(x == a);
  };
  EXPECT_TRUE(differs([](device::Device& d) { d.plc.path = "1,1"; }));
  EXPECT_TRUE(differs([](device::Device& d) { d.plc.path.reset(); }));
  EXPECT_TRUE(differs([](device::Device& d) { d.byte_order.int16_byte_order[0] = '1'; }));
  EXPECT_TRUE(differs([](device::Device& d) { d.timeout.nanos = 1; }));
  auto sa = std::make_shared<const device::Device>(a);
  EXPECT_TRUE(device::device_eq(sa, sa));
  EXPECT_TRUE(device::device_eq(sa, std::make_shared<const device::Device>(b)));
  EXPECT_EQ(device::plc_kind_name(a.plc), std::string("ControlLogix"));
  EXPECT_EQ(device::debug_device(a),
            "Device { enabled: true, name: \"PLC1\", plc: ControlLogix { path: Some(\"1,0\") }, addr: "
            "192.168.1.10:44818, byte_order: ByteOrder { int16_byte_order: [48, 49], int32_byte_order: [48, 49, 50, "
            "51], int64_byte_order: [48, 49, 50, 51, 52, 53, 54, 55], float32_byte_order: [48, 49, 50, 51], "
            "float64_byte_order: [48, 49, 50, 51, 52, 53, 54, 55] }, block_size: 100, timeout: 5s, retries: 3 }");
}
