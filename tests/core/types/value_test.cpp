#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "types/value.hpp"

using namespace morvane::types;

namespace {

std::string cast_text(CastResult<int8_t> r) { return r ? std::to_string(*r) : to_string(r.error()); }

}  // namespace

TEST(PlcValueText, FormsOfEveryKind) {
  struct Case {
    PlcValue v;
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {PlcValue{true}, "Bool with value true", "Bool(true)"},
      {PlcValue{uint16_t{40000}}, "UInt16 with value 40000", "U16(40000)"},
      {PlcValue{int8_t{-3}}, "Int8 with value -3", "I8(-3)"},
      {PlcValue{uint8_t{200}}, "UInt8 with value 200", "U8(200)"},
      {PlcValue{std::numeric_limits<int64_t>::min()}, "Int64 with value -9223372036854775808",
       "I64(-9223372036854775808)"},
      {PlcValue{0.1f}, "Float32 with value 0.1", "F32(0.1)"},
      {PlcValue{2.0}, "Double64 with value 2", "F64(2)"},
      {PlcValue{1e20}, "Double64 with value 100000000000000000000", "F64(100000000000000000000)"},
      {PlcValue{std::nan("")}, "Double64 with value NaN", "F64(NaN)"},
      {PlcValue{-std::numeric_limits<float>::max()}, "Float32 with value -340282350000000000000000000000000000000",
       "F32(-340282350000000000000000000000000000000)"},
      {PlcValue{1e-7f}, "Float32 with value 0.0000001", "F32(0.0000001)"},
      {PlcValue{123.456}, "Double64 with value 123.456", "F64(123.456)"},
      {PlcValue{0.0}, "Double64 with value 0", "F64(0)"},
      {PlcValue{-std::numeric_limits<float>::infinity()}, "Float32 with value -inf", "F32(-inf)"},
      {PlcValue{std::string("a\"b")}, "String with value a\"b", "String(\"a\\\"b\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_plc_value(c.v), c.text);
    EXPECT_EQ(debug_plc_value(c.v), c.debug);
  }
}

TEST(PlcValueCast, BoundariesOfTheTable) {
  EXPECT_EQ(cast_text(plc_value_to_i8(uint8_t{127})), "127");
  EXPECT_EQ(cast_text(plc_value_to_i8(uint8_t{128})), "Cannot cast UInt8 with value 128 type to int8");
  EXPECT_EQ(cast_text(plc_value_to_i8(uint8_t{200})), "Cannot cast UInt8 with value 200 type to int8");
  EXPECT_EQ(*plc_value_to_i16(uint16_t{32767}), 32767);
  EXPECT_FALSE(plc_value_to_i16(uint16_t{32768}));
  EXPECT_EQ(*plc_value_to_i16(int8_t{-5}), -5);
  EXPECT_EQ(to_string(plc_value_to_u16(int16_t{5}).error()), "Cannot cast Int16 with value 5 type to uint16");
  EXPECT_FALSE(plc_value_to_u16(int8_t{5}));
  EXPECT_EQ(*plc_value_to_i32(uint32_t{2147483647u}), 2147483647);
  EXPECT_FALSE(plc_value_to_i32(uint32_t{2147483648u}));
  EXPECT_EQ(*plc_value_to_i64(uint64_t{9223372036854775807ull}), 9223372036854775807ll);
  EXPECT_FALSE(plc_value_to_i64(uint64_t{9223372036854775808ull}));
  EXPECT_EQ(*plc_value_to_i64(int8_t{-1}), -1);
  EXPECT_EQ(*plc_value_to_u64(uint32_t{4294967295u}), 4294967295ull);
  EXPECT_FALSE(plc_value_to_f32(uint32_t{1}));
  EXPECT_FALSE(plc_value_to_f32(1.0));
  EXPECT_EQ(*plc_value_to_f32(int16_t{-32768}), -32768.0f);
  EXPECT_EQ(*plc_value_to_f64(uint32_t{4294967295u}), 4294967295.0);
  EXPECT_EQ(*plc_value_to_f64(0.1f), static_cast<double>(0.1f));
  EXPECT_FALSE(plc_value_to_f64(int64_t{1}));
  EXPECT_EQ(to_string(plc_value_to_bool(uint8_t{1}).error()), "Cannot cast UInt8 with value 1 type to bool");
  EXPECT_FALSE(plc_value_to_u8(true));
  EXPECT_FALSE(plc_value_to_u8(int8_t{1}));
  EXPECT_EQ(*plc_value_to_string8(std::string("hi")), "hi");
  auto e = plc_value_to_string16(uint8_t{1});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().from, "UInt8 with value 1");
  EXPECT_FALSE(plc_value_to_short_string(std::string("x")).is_err());
}

#include "schema/value.hpp"

TEST(PlcValueSchema, NarrowsUnsignedOneBelowSignedMaxima) {
  using morvane::schema::Value;
  using morvane::schema::ValueKind;
  struct Case {
    PlcValue v;
    ValueKind kind;
    Value expected;
  };
  const Case cases[] = {
      {PlcValue{uint8_t{126}}, ValueKind::I8, Value(int8_t{126})},
      {PlcValue{uint8_t{127}}, ValueKind::I16, Value(int16_t{127})},
      {PlcValue{uint16_t{32767}}, ValueKind::I32, Value(int32_t{32767})},
      {PlcValue{uint32_t{32766}}, ValueKind::I16, Value(int16_t{32766})},
      {PlcValue{uint32_t{2147483646}}, ValueKind::I32, Value(int32_t{2147483646})},
      {PlcValue{uint32_t{2147483647}}, ValueKind::Double, Value(2147483647.0)},
      {PlcValue{uint64_t{18446744073709551615ull}}, ValueKind::Double, Value(18446744073709551616.0)},
      {PlcValue{int64_t{-129}}, ValueKind::I16, Value(int16_t{-129})},
      {PlcValue{int64_t{1} << 40}, ValueKind::Double, Value(1099511627776.0)},
      {PlcValue{int16_t{-5}}, ValueKind::I8, Value(int8_t{-5})},
      {PlcValue{0.1f}, ValueKind::Double, Value(static_cast<double>(0.1f))},
      {PlcValue{true}, ValueKind::Bool, Value(true)},
      {PlcValue{std::string("x")}, ValueKind::String, Value("x")},
  };
  for (const auto& c : cases) {
    auto v = schema_value_from_plc_value(c.v);
    EXPECT_EQ(v.kind(), c.kind) << debug_plc_value(c.v);
    EXPECT_EQ(v, c.expected) << debug_plc_value(c.v);
  }
}
