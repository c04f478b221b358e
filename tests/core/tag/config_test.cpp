// Tag records read from the node's values, and the tags made from them.
#include <gtest/gtest.h>

#include "config_values.hpp"
#include "device/config.hpp"
#include "tag/config.hpp"

using namespace morvane;
using namespace morvane::test::config;

namespace {
Value tag_value() {
  return obj({{"device", "PLC1"},
              {"variableName", "Motors"},
              {"type", "float32"},
              {"rate", i32(1000)},
              {"structType", "array"},
              {"index", i32(10)}});
}
std::string tag_result(Value v) {
  auto c = tag::visit_tag_config(std::move(v));
  if (!c) return c.error().to_string();
  auto t = tag::tag_from_config("path/a", nullptr, *c);
  return t ? "ok" : t.error().to_string();
}
}  // namespace

TEST(TagConfigReading, ShapesTypesAndRates) {
  struct Case {
    Value v;
    std::string expected;
  };
  const Case cases[] = {
      {tag_value(), "ok"},
      {with(tag_value(), "index", i32(0)), "ok"},
      {with(tag_value(), "index", Value()), "Bad config: Unknown struct type array with index None"},
      {without(tag_value(), "index"), "Bad config: Unknown struct type array with index None"},
      {with(with(tag_value(), "structType", "single"), "index", i32(3)),
       "Bad config: Unknown struct type single with index Some(3)"},
      {without(with(tag_value(), "structType", "single"), "index"), "ok"},
      {without(with(tag_value(), "structType", "Single"), "index"),
       "Bad config: Unknown struct type Single with index None"},
      {with(tag_value(), "type", "Int16"), "Bad config: Unknown data type Int16"},
      {with(with(tag_value(), "type", "double"), "structType", "x"),
       "Bad config: Unknown struct type x with index Some(10)"},
      {with(tag_value(), "rate", Value(1000.0)), "ok"},
      {with(tag_value(), "rate", i32(0)), "Bad config: Rate 0 ms is not a polling rate"},
      {with(tag_value(), "rate", i32(1)), "ok"},
      {with(tag_value(), "rate", Value(1000.5)), "Deserialization error: Unable to cast value to u64"},
      {with(tag_value(), "rate", Value("1000")), "Deserialization error: Unable to cast value to u64"},
      {without(without(tag_value(), "rate"), "structType"), "Deserialization error: missing field `rate`"},
      {arr({"PLC1", "Motors", "float32", i32(1), "array"}),
       "Deserialization error: invalid length 5, expected struct TagConfig with 6 elements"},
      {arr({"PLC1", "Motors", "float32", i32(1), "array", i32(2)}), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(tag_result(c.v), c.expected);

  for (int i = 0; i < tag::kDataTypeCount; ++i) {
    auto t = static_cast<tag::DataType>(i);
    EXPECT_EQ(*tag::parse_data_type(tag::format_data_type(t)), t);
  }
  EXPECT_EQ(tag::element_size(tag::DataType::Double64), 8u);
  EXPECT_EQ(tag::element_size(tag::DataType::String2), 1u);

  auto cfg = *tag::visit_tag_config(with(tag_value(), "rate", i32(250)));
  auto t = *tag::tag_from_config("a", nullptr, cfg);
  EXPECT_EQ(t.rate, (rt::Duration{0, 250'000'000}));
}

TEST(TagConfigReading, TagIdentity) {
  auto dev = std::make_shared<const device::Device>(*device::device_from_config("PLC1", base_config()));
  auto twin = std::make_shared<const device::Device>(*dev);
  auto cfg = *tag::visit_tag_config(tag_value());
  auto a = *tag::tag_from_config("p", dev, cfg);
  auto b = *tag::tag_from_config("p", twin, cfg);
  EXPECT_EQ(a, b);
  EXPECT_EQ(tag::hash_tag(a, 9), tag::hash_tag(b, 9));
  auto c2 = cfg;
  c2.rate = 999;
  EXPECT_FALSE(a == *tag::tag_from_config("p", dev, c2));
  c2 = cfg;
  c2.index = 11;
  EXPECT_FALSE(a == *tag::tag_from_config("p", dev, c2));
  EXPECT_EQ(tag::debug_tag(a).rfind("Tag { id: \"p\", plc_tag_name: \"Motors\", struct_type: Array { index: 10 }, "
                                    "type: Float32, rate: 1s, device: Device {",
                                    0),
            0u);
}
