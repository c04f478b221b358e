#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host_link/value/tag_value.hpp"
#include "host_link/value/tag_wire.hpp"
#include "support/bytes.hpp"

using namespace morvane;
using namespace morvane::host;
using namespace morvane::test;

TEST(TagValueText, QualityValueAndTimestampTexts) {
  EXPECT_EQ(quality_code_text(TagQuality{216}), "GOOD_LOCAL_OVERRIDE (216)");
  EXPECT_EQ(quality_code_text(TagQuality{192}), "GOOD_NON_SPECIFIC (192)");
  EXPECT_EQ(quality_code_text(TagQuality{0}), "BAD_NON_SPECIFIC (0)");
  for (int c : {1, 2, 36, 100, 255}) EXPECT_EQ(quality_code_text(TagQuality{std::uint8_t(c)}), fmt::format("Unknown ({})\n", c));

  struct Case {
    TagValue v;
    const char* text;
  };
  for (const auto& c : {Case{TagValue(), "null"}, Case{1.5, "1.5"}, Case{2.0, "2"}, Case{1e20, "100000000000000000000"},
                        Case{-0.0, "-0"}, Case{1e-7, "0.0000001"}, Case{std::nan(""), "NaN"},
                        Case{-std::numeric_limits<double>::infinity(), "-inf"}, Case{TagValue(true), "true"},
                        Case{TagValue("abc"), "abc"}})
    EXPECT_EQ(tag_value_text(c.v), c.text);
  EXPECT_EQ(debug_string(TagValue("a\"b")), "String(\"a\\\"b\")");
  EXPECT_EQ(debug_string(TagValue(std::string("a\0b\x01", 4))), "String(\"a\\0b\\u{1}\")");
  for (const auto& [x, text] : {std::pair{300.0, "Float(300.0)"}, {1.5, "Float(1.5)"}, {1e20, "Float(1e20)"},
                                 {1e-7, "Float(1e-7)"}, {1.5e-300, "Float(1.5e-300)"}, {-2.5e16, "Float(-2.5e16)"},
                                 {1e15, "Float(1000000000000000.0)"}, {-std::numeric_limits<double>::infinity(), "Float(-inf)"}})
    EXPECT_EQ(debug_string(TagValue(x)), text);

  EXPECT_EQ(timestamp_text(TagTimestamp::from_millis(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(timestamp_text(TagTimestamp::from_millis(1500)), "1970-01-01T00:00:01.500Z");
  EXPECT_EQ(timestamp_text(TagTimestamp::from_millis(-1)), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(timestamp_text(TagTimestamp::from_millis(TagTimestamp::kMaxWireMillis)), "+10889-08-02T05:31:50.655Z");
  EXPECT_EQ(timestamp_text(TagTimestamp{0, 1000}), "1970-01-01T00:00:00.000001Z");
  EXPECT_EQ(tag_data_text(TagData{TagValue(1.0), TagQuality{24}, TagTimestamp::from_millis(1000)}),
            "{value: 1, quality: BAD_COMM_FAILURE (24), ts: 1970-01-01T00:00:01Z}");
  EXPECT_EQ(tag_status_text(TagStatus{RemoteStatus::Offline, TagTimestamp::from_millis(0)}),
            "{value: Offline, ts: 1970-01-01T00:00:00Z}");
}

TEST(TagValueWire, Examples) {
  schema::Bytes out;
  schema::SchemaWriter w(out);
  ASSERT_TRUE(write_tag_update_data(w, TagUpdateData{TagValue(1.5), std::nullopt, TagTimestamp::from_millis(1000)}));
  EXPECT_EQ(out, hex("01 01 3F F8 00 00 00 00 00 00 00 01 00 00 00 00 03 E8"));

  // Sub-millisecond part is cut; out-of-range dates are refused and write nothing.
  out.clear();
  ASSERT_TRUE(write_timestamp(w, TagTimestamp{1, 1'500'000}));
  EXPECT_EQ(out, hex("00 00 00 00 03 E9"));
  out.clear();
  EXPECT_EQ(write_timestamp(w, TagTimestamp{-1, 999'000'000}).error().kind(), schema::SchemaCodecError::Kind::IntegerTooBig);
  EXPECT_EQ(write_timestamp(w, TagTimestamp::from_millis(TagTimestamp::kMaxWireMillis + 1)).error().kind(),
            schema::SchemaCodecError::Kind::IntegerTooBig);
  EXPECT_EQ(write_timestamp(w, TagTimestamp{std::numeric_limits<std::int64_t>::max(), 0}).error().kind(),
            schema::SchemaCodecError::Kind::IntegerTooBig);
  EXPECT_TRUE(out.empty());

  auto read = [](const std::string& h) {
    auto bytes = hex(h);
    schema::ByteCursor cur(bytes);
    schema::SchemaReader r(cur);
    return read_tag_value(r);
  };
  EXPECT_EQ(*read("02 00 00 00 01 7A"), TagValue("z"));
  EXPECT_EQ(read("04").error().to_string(), "Deserialization error: invalid value: integer `4`, expected variant index 0 <= i < 4");
  EXPECT_EQ(read("03 02").error().to_string(), "Deserialization error: invalid value: integer `2`, expected a value of 0 or 1");
  EXPECT_FALSE(read("01 3F F8"));

  auto ts_bytes = hex("FF FF FF FF FF FF");
  schema::ByteCursor cur(ts_bytes);
  schema::SchemaReader r(cur);
  EXPECT_EQ(read_timestamp(r)->millis(), TagTimestamp::kMaxWireMillis);
}

TEST(TagValueCasts, IntegerBoundsAndNaN) {
  EXPECT_EQ(*tag_value_to_u8(254.9), 254);
  EXPECT_EQ(*tag_value_to_u8(TagValue(true)), 1);
  EXPECT_EQ(*tag_value_to_i8(-0.5), 0);
  EXPECT_EQ(*tag_value_to_u64(18446744073709551616.0), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(tag_value_to_u64(std::nextafter(18446744073709551616.0, 1e30)));
  EXPECT_EQ(*tag_value_to_i64(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*tag_value_to_i64(9223372036854775808.0), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(*tag_value_to_u32(TagValue("4294967295")), 4294967295u);

  struct Refused {
    TagValue v;
    const char* text;
  };
  for (const auto& c : {Refused{255.5, "invalid cast: 255.5 to u8"}, Refused{-0.5, "invalid cast: -0.5 to u8"},
                        Refused{TagValue("300"), "invalid cast: 300 to u8"}, Refused{TagValue(), "invalid cast: null to u8"},
                        Refused{TagValue("inf"), "invalid cast: inf to u8"}, Refused{TagValue("x"), "invalid cast: x to u8"},
                        // NaN is refused, never written as 0.
                        Refused{std::nan(""), "invalid cast: NaN to u8"}, Refused{TagValue("nan"), "invalid cast: NaN to u8"}}) {
    auto r = tag_value_to_u8(c.v);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 1e300, -1e300}) {
    EXPECT_FALSE(tag_value_to_i8(bad));
    EXPECT_FALSE(tag_value_to_i16(bad));
    EXPECT_FALSE(tag_value_to_i32(bad));
    EXPECT_FALSE(tag_value_to_i64(bad));
    EXPECT_FALSE(tag_value_to_u16(bad));
    EXPECT_FALSE(tag_value_to_u32(bad));
    EXPECT_FALSE(tag_value_to_u64(bad));
    EXPECT_FALSE(tag_value_to_int_saturating<std::int32_t>(TagValue(std::nan(""))));
  }
  EXPECT_FALSE(tag_value_to_i8(-128.9));
  EXPECT_EQ(tag_value_to_u8(300.0).error().debug_string(), "Number(\"u8\", 300.0)");
  EXPECT_EQ(*tag_value_to_int_saturating<std::uint8_t>(TagValue(300.0)), 255);
  EXPECT_EQ(*tag_value_to_int_saturating<std::int8_t>(TagValue(-1e300)), -128);
  EXPECT_EQ(tag_value_exact_int<std::int16_t>(TagValue(7.0)), std::optional<std::int16_t>(7));
  EXPECT_FALSE(tag_value_exact_int<std::int16_t>(TagValue(7.5)));
}

TEST(TagValueCasts, OtherTargetsAndNumberText) {
  EXPECT_EQ(*tag_value_to_bool(TagValue("TRUE")), true);
  EXPECT_EQ(*tag_value_to_bool(TagValue("False")), false);
  EXPECT_EQ(*tag_value_to_bool(std::nan("")), true);
  EXPECT_EQ(*tag_value_to_bool(-0.0), false);
  EXPECT_EQ(tag_value_to_bool(TagValue("yes")).error().to_string(), "invalid cast: yes to bool");
  EXPECT_EQ(*tag_value_to_string(2.0), "2");
  EXPECT_EQ(tag_value_to_string(TagValue()).error().to_string(), "invalid cast: null to string");
  EXPECT_TRUE(std::isinf(*tag_value_to_f32(1e300)));
  EXPECT_EQ(*tag_value_to_f32(TagValue(3.4028235e38)), std::numeric_limits<float>::max());
  EXPECT_EQ(tag_value_to_f64(TagValue()).error().to_string(), "invalid cast: null to f64");

  for (const char* good : {"1e3", "+.5", "1.", "NaN", "-Infinity", "0", "1E-2"})
    EXPECT_TRUE(parse_decimal_number(good)) << good;
  for (const char* bad : {"", " 1", "0x10", "1_000", "1e", "+", ".", "nan(1)", "1 ", "--1"})
    EXPECT_FALSE(parse_decimal_number(bad)) << bad;
  EXPECT_EQ(*parse_decimal_number("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(*parse_decimal_number("1e-400"), 0.0);
}

TEST(TagValueJson, FromSchemaValues) {
  auto d = tag_data_from_json({schema::Value(std::int16_t{5}), 192, -1});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->value, TagValue(5.0));
  EXPECT_EQ(timestamp_text(d->ts), "1969-12-31T23:59:59.999Z");
  EXPECT_FALSE(tag_data_from_json({schema::Value(schema::Array{}), 0, 0}));
}
