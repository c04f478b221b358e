#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "write_request.hpp"

using namespace morvane;
using host::TagValue;
using tag::DataType;
using types::PlcValue;
using write_request::cast_write_value;

namespace {

struct CastCase {
  const char* name;
  DataType type;
  TagValue in;
  std::optional<PlcValue> out;  // none: refused
  std::string from = {};        // checked when refused and not empty
  std::string to = {};
};

}  // namespace

TEST(CastWriteValue, Table) {
  const std::vector<CastCase> cases = {
      {"float truncates toward zero", DataType::Int16, TagValue(3.7), PlcValue(int16_t{3})},
      {"negative fraction to unsigned", DataType::UInt8, TagValue(-0.5), std::nullopt, "Number(\"u8\", -0.5)", "u8"},
      {"upper bound included", DataType::UInt8, TagValue(255.0), PlcValue(uint8_t{255})},
      {"past the upper bound", DataType::UInt8, TagValue(256.0), std::nullopt, "Number(\"u8\", 256.0)", "u8"},
      {"text number", DataType::Int32, TagValue("42"), PlcValue(int32_t{42})},
      {"text that is no number", DataType::Int32, TagValue("4x"), std::nullopt, "String(\"i32\", \"4x\")", "i32"},
      {"bool to double", DataType::Double64, TagValue(true), PlcValue(1.0)},
      {"zero to bool", DataType::Boolean, TagValue(0.0), PlcValue(false)},
      {"capital TRUE", DataType::Boolean, TagValue("TRUE"), PlcValue(true)},
      {"u64 max from 2^64 saturates", DataType::UInt64, TagValue(18446744073709551616.0),
       PlcValue(std::numeric_limits<uint64_t>::max())},
      {"float32 rounds", DataType::Float32, TagValue(0.1), PlcValue(0.1f)},
      {"null string2 names its own word", DataType::String2, TagValue::null(), std::nullopt, "Null(\"string\")",
       "string2"},
      {"null bool", DataType::Boolean, TagValue::null(), std::nullopt, "Null(\"bool\")", "bool"},
      {"number to short string", DataType::ShortString, TagValue(1.5), PlcValue(std::string("1.5"))},
      {"bool to string", DataType::String, TagValue(false), PlcValue(std::string("false"))},
      {"integral float as plain text", DataType::String2, TagValue(1.0), PlcValue(std::string("1"))},
      {"large float without exponent", DataType::String, TagValue(1e20), PlcValue(std::string("100000000000000000000"))},
      {"small float without exponent", DataType::String, TagValue(1e-7), PlcValue(std::string("0.0000001"))},
      {"i64 from 2^63 saturates", DataType::Int64, TagValue(9223372036854775808.0),
       PlcValue(std::numeric_limits<int64_t>::max())},
      {"i64 lower bound", DataType::Int64, TagValue(-9223372036854775808.0), PlcValue(std::numeric_limits<int64_t>::min())},
      {"i64 past its range", DataType::Int64, TagValue(1e20), std::nullopt, "Number(\"i64\", 1e20)", "i64"},
      {"infinity to an integer", DataType::Int32, TagValue("-Infinity"), std::nullopt, "Number(\"i32\", -inf)", "i32"},
      {"text with blanks", DataType::Int32, TagValue(" 42"), std::nullopt, "String(\"i32\", \" 42\")", "i32"},
      {"text with exponent", DataType::UInt16, TagValue("1e3"), PlcValue(uint16_t{1000})},
      {"bool to integer", DataType::UInt8, TagValue(true), PlcValue(uint8_t{1})},
      {"text that is no bool", DataType::Boolean, TagValue("yes"), std::nullopt, "String(\"bool\", \"yes\")", "bool"},
      {"float32 overflows to infinity", DataType::Float32, TagValue(1e39),
       PlcValue(std::numeric_limits<float>::infinity())},
      {"null float32", DataType::Float32, TagValue::null(), std::nullopt, "Null(\"f32\")", "f32"},
      {"null short string", DataType::ShortString, TagValue::null(), std::nullopt, "Null(\"string\")", "short_string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = cast_write_value(c.type, c.in);
    if (c.out) {
      ASSERT_TRUE(r) << types::to_string(r.error());
      EXPECT_EQ(*r, *c.out) << types::debug_plc_value(*r);
    } else {
      ASSERT_FALSE(r) << types::debug_plc_value(*r);
      if (!c.from.empty()) EXPECT_EQ(r.error().from, c.from);
      EXPECT_EQ(r.error().to, c.to);
    }
  }
}

// A NaN must never become a write of 0 to an integer tag, whichever way it is spelt.
TEST(CastWriteValue, NaNRefusedByEveryIntegerType) {
  const std::vector<DataType> ints = {DataType::UInt8,  DataType::Int8,  DataType::UInt16, DataType::Int16,
                                      DataType::UInt32, DataType::Int32, DataType::UInt64, DataType::Int64};
  const std::vector<TagValue> nans = {TagValue(std::numeric_limits<double>::quiet_NaN()), TagValue("nan"),
                                      TagValue("NaN")};
  for (auto t : ints)
    for (const auto& v : nans) {
      SCOPED_TRACE(std::string(tag::debug_data_type(t)) + " " + host::debug_string(v));
      auto r = cast_write_value(t, v);
      ASSERT_FALSE(r) << types::debug_plc_value(*r);
      EXPECT_NE(r.error().from.find("NaN"), std::string::npos) << r.error().from;
    }
  // Floating-point tags take it as it is.
  auto f = cast_write_value(DataType::Double64, TagValue("nan"));
  ASSERT_TRUE(f);
  EXPECT_TRUE(std::isnan(std::get<double>(*f)));
}

TEST(WriteError, Texts) {
  using write_request::WriteError;
  EXPECT_EQ(WriteError::tag_not_found("Plant/A").to_string(), "Tag not found Plant/A");
  EXPECT_EQ(WriteError::from_block_manager(block_manager::BlockManagerError::timeout()).to_string(),
            "Block manager Timeout error");
  EXPECT_EQ(WriteError::from_block_manager(block_manager::BlockManagerError::not_found_block("Plant/A")).to_string(),
            "Block manager Bad config Plant/A");
  EXPECT_EQ(WriteError::from_cast(types::CastError{"Null(\"string\")", "string2"}).to_string(),
            "Cannot cast Null(\"string\") type to string2");
}
