#include "schema/value_codec.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/bytes.hpp"

namespace morvane::schema {
namespace {

using morvane::test::hex;
using morvane::test::to_hex;

Bytes encode(const Value& v) {
  Bytes out;
  auto r = write_value(v, out);
  EXPECT_TRUE(r) << r.error();
  return out;
}

std::string str_of(std::size_t n) { return std::string(n, 'x'); }

// Byte prefix of a string form followed by n 'x' bytes.
Bytes string_bytes(std::string_view prefix, std::size_t n) {
  Bytes b = hex(prefix);
  b.insert(b.end(), n, 'x');
  return b;
}

TEST(ValueWrite, ScalarsAndContainersGiveExactBytes) {
  struct Case {
    const char* name;
    Value v;
    const char* bytes;
  };
  const Case cases[] = {
      {"null", Value(Null{}), "0D"},
      {"false", Value(false), "00"},
      {"true", Value(true), "01"},
      {"i8", Value(std::int8_t{-5}), "03 FB"},
      {"i16 -2", Value(std::int16_t{-2}), "04 FF FE"},
      {"i32 1", Value(std::int32_t{1}), "05 00 00 00 01"},
      {"double 1.0", Value(1.0), "02 3F F0 00 00 00 00 00 00"},
      {"double -0.0", Value(-0.0), "02 80 00 00 00 00 00 00 00"},
      {"empty string", Value(""), "06 00"},
      {"empty array", Value(Array{}), "09 0A"},
      {"empty object", Value(Object{}), "0B 0C"},
      {"object a=1", Value(Object{{"a", Value(std::int8_t{1})}}), "0B 06 01 61 03 01 0C"},
      {"nested array", Value(Array{Value(Null{}), Value(Array{Value(true)})}), "09 0D 09 01 0A 0A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(encode(c.v)), to_hex(hex(c.bytes))) << c.name;
  }
}

TEST(ValueWrite, StringFormFollowsByteLength) {
  struct Case {
    std::size_t n;
    const char* prefix;
  };
  const Case cases[] = {
      {254, "06 FE"}, {255, "07 00 FF"}, {65534, "07 FF FE"}, {65535, "08 00 00 FF FF"}, {70000, "08 00 01 11 70"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(Value(str_of(c.n))), string_bytes(c.prefix, c.n)) << c.n;
  }
}

TEST(ValueWrite, StringFormLimits) {
  EXPECT_EQ(string_opcode_for_length(0), opcode::StringShort);
  EXPECT_EQ(string_opcode_for_length(254), opcode::StringShort);
  EXPECT_EQ(string_opcode_for_length(255), opcode::StringMedium);
  EXPECT_EQ(string_opcode_for_length(65535), opcode::StringLong);
  EXPECT_EQ(string_opcode_for_length(536870887), opcode::StringLong);
  EXPECT_EQ(string_opcode_for_length(536870888), std::nullopt);
}

TEST(ValueWrite, TooLongStringFailsAndLeavesBufferAsItWas) {
  // A failing element deep inside an array must not leave the array's start behind.
  Object obj;
  obj.emplace("k", Value(std::string(kMaxValueStringLen, 'y')));
  Array arr;
  arr.emplace_back(std::int8_t{1});
  arr.emplace_back(std::move(obj));
  Value v(std::move(arr));
  Bytes out = hex("AA BB");
  auto r = write_value(v, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SchemaCodecError::Kind::SliceTooLong);
  EXPECT_EQ(r.error().to_string(), "Slice is too long, the max slice length is 4 bytes");
  EXPECT_EQ(out, hex("AA BB"));
}

TEST(ValueRead, BytesGiveValues) {
  struct Case {
    const char* bytes;
    Value expected;
  };
  const Case cases[] = {
      {"08 00 00 00 01 7A", Value("z")},
      {"06 01 7A", Value("z")},
      {"07 00 01 7A", Value("z")},
      {"0B 06 01 61 0D 06 01 61 03 07 0C", Value(Object{{"a", Value(std::int8_t{7})}})},
      {"04 FF FE", Value(std::int16_t{-2})},
      {"05 80 00 00 00", Value(std::int32_t{INT32_MIN})},
      {"03 80", Value(std::int8_t{-128})},
      {"02 3F F0 00 00 00 00 00 00", Value(1.0)},
      {"09 09 0A 0B 0C 0A", Value(Array{Value(Array{}), Value(Object{})})},
      {"06 02 FF FE", Value(std::string("\xFF\xFE"))},  // not checked to be UTF-8
  };
  for (const auto& c : cases) {
    Bytes in = hex(c.bytes);
    ByteCursor cur = in;
    auto v = read_value(cur);
    ASSERT_TRUE(v) << c.bytes << ": " << v.error();
    EXPECT_EQ(*v, c.expected) << c.bytes;
    EXPECT_TRUE(cur.empty()) << c.bytes;
  }
}

TEST(ValueRead, BadBytesGiveErrors) {
  struct Case {
    const char* bytes;
    SchemaCodecError::Kind kind;
    const char* text;
  };
  using K = SchemaCodecError::Kind;
  const Case cases[] = {
      {"0B 03 05 03 06 0C", K::DeserializationError, "Deserialization error: Expected Value::String, found I8"},
      {"0B 0D 0D 0C", K::DeserializationError, "Deserialization error: Expected Value::String, found Null"},
      {"0B 09 0A 0D 0C", K::DeserializationError, "Deserialization error: Expected Value::String, found Array"},
      {"09 0C", K::UnmatchedSequenceOpCode, "Unmatched sequence OpCode (ObjectEnd) when trying to deserialize a Value"},
      {"0B 06 01 61 0C", K::UnmatchedSequenceOpCode,
       "Unmatched sequence OpCode (ObjectEnd) when trying to deserialize a Value"},
      {"0B 0A", K::UnmatchedSequenceOpCode, "Unmatched sequence OpCode (ArrayEnd) when trying to deserialize a Value"},
      {"0A", K::UnmatchedSequenceOpCode, "Unmatched sequence OpCode (ArrayEnd) when trying to deserialize a Value"},
      {"0E", K::UnknownOpcode, "Unknown opcode (14) when trying to deserialize a Value"},
      {"FF", K::UnknownOpcode, "Unknown opcode (255) when trying to deserialize a Value"},
  };
  for (const auto& c : cases) {
    Bytes in = hex(c.bytes);
    ByteCursor cur = in;
    auto v = read_value(cur);
    ASSERT_FALSE(v) << c.bytes;
    EXPECT_EQ(v.error().kind(), c.kind) << c.bytes;
    EXPECT_EQ(v.error().to_string(), c.text) << c.bytes;
  }
  Bytes in = hex("0B 03 05 03 06 0C");
  ByteCursor cur = in;
  ASSERT_FALSE(read_value(cur));
  EXPECT_EQ(cur.size(), 1u) << "key and value are both consumed before the key is checked";
}

TEST(ValueRead, LeavesFollowingBytesInCursor) {
  Bytes in = hex("05 00 00 00 01 0D 01");
  ByteCursor cur = in;
  ASSERT_EQ(*read_value(cur), Value(std::int32_t{1}));
  ASSERT_EQ(*read_value(cur), Value(Null{}));
  ASSERT_EQ(*read_value(cur), Value(true));
  EXPECT_TRUE(cur.empty());
  EXPECT_FALSE(decode_value(hex("0D 0D")));
  EXPECT_TRUE(decode_value(hex("0D")));
}

Value sample_tree() {
  Object inner{{"d", Value(-2.5)}, {"n", Value(Null{})}, {"s", Value(str_of(300))}};
  return Value(Object{
      {"a", Value(Array{Value(std::int8_t{1}), Value(std::int16_t{-300}), Value(std::int32_t{70000}), Value(true)})},
      {"b", Value(std::move(inner))},
      {"", Value(false)},
      {"medium", Value(str_of(260))},
  });
}

TEST(ValueRead, TruncatedInputFailsAtEveryLength) {
  Bytes full = encode(sample_tree());
  for (std::size_t n = 0; n < full.size(); ++n) {
    // A copy of exactly n bytes, so ASan flags any read past the end.
    Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    ByteCursor cur = cut;
    auto v = read_value(cur);
    ASSERT_FALSE(v) << "prefix of " << n << " bytes";
    EXPECT_EQ(v.error().kind(), SchemaCodecError::Kind::DeserializationError) << n;
  }
  ByteCursor cur = full;
  EXPECT_EQ(*read_value(cur), sample_tree());
}

TEST(ValueRead, TruncationErrorText) {
  for (const char* bytes : {"", "02 3F F0", "06 05 61", "08 00 00", "09", "0B 06 01 61"}) {
    auto v = decode_value(hex(bytes));
    ASSERT_FALSE(v) << bytes;
    EXPECT_EQ(v.error().to_string(), "Deserialization error: unexpected end of input") << bytes;
  }
}

Bytes nested(std::size_t depth, std::uint8_t open, std::uint8_t close) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < depth; ++i) {
    b.push_back(open);
    // Objects: each level holds the next one under the key "k".
    if (open == opcode::ObjectStart) b.insert(b.end(), {0x06, 0x01, 'k'});
  }
  b.push_back(open);
  b.insert(b.end(), depth, close);
  return b;
}

TEST(ValueRead, NestingDepthIsBounded) {
  for (auto [open, close] : {std::pair{opcode::ArrayStart, opcode::ArrayEnd}, {opcode::ObjectStart, opcode::ObjectEnd}}) {
    auto at_limit = decode_value(nested(kMaxValueDepth, open, close));
    EXPECT_TRUE(at_limit) << at_limit.error();
    auto over = decode_value(nested(kMaxValueDepth + 1, open, close));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().to_string(), "Deserialization error: nesting deeper than 128 levels");
  }
  // Hostile input far past the limit: refused without exhausting the stack.
  Bytes deep(1'000'000, opcode::ArrayStart);
  EXPECT_FALSE(decode_value(deep));
}

// Skipping lands where reading would, at any depth, and fails where reading fails.
TEST(ValueSkip, StepsOverOneValueAtAnyDepth) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::size_t left;  // bytes after the value
  } good[] = {
      {"scalars and texts", hex("06 02 61 62 FF"), 1},
      {"an object of mixed members", hex("0B 06 01 61 09 03 01 02 00 00 00 00 00 00 00 00 0A 06 01 62 0D 0C 07"), 1},
      {"a long text form", hex("08 00 00 00 02 0A 0C 0D"), 1},
      {"arrays far past the read limit", nested(100'000, opcode::ArrayStart, opcode::ArrayEnd), 0},
      {"objects far past the read limit", nested(5'000, opcode::ObjectStart, opcode::ObjectEnd), 0},
  };
  for (auto& c : good) {
    SCOPED_TRACE(c.what);
    c.bytes.push_back(0x0D);
    ++c.left;
    ByteCursor in = c.bytes;
    auto r = skip_value(in);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(in.size(), c.left);
  }
  for (const char* bad : {"", "0A", "0C", "09", "0B 06 01 61 0C", "09 0C", "0E", "06 05 61", "02 00 00", "09 09 0A"}) {
    SCOPED_TRACE(bad);
    const Bytes b = hex(bad);
    ByteCursor in = b;
    EXPECT_FALSE(skip_value(in));
    ByteCursor again = b;
    EXPECT_FALSE(read_value(again));
  }
  EXPECT_TRUE(is_too_deep(decode_value(nested(kMaxValueDepth + 1, opcode::ArrayStart, opcode::ArrayEnd)).error()));
  EXPECT_FALSE(is_too_deep(decode_value(hex("0E")).error()));
}

TEST(ValueRoundTrip, WrittenValueReadsBackEqual) {
  const Value values[] = {
      sample_tree(),
      Value(std::nan("")),
      Value(-std::numeric_limits<double>::infinity()),
      Value(std::int32_t{INT32_MIN}),
      Value(std::string("a\0b", 3)),
  };
  for (const auto& v : values) {
    Bytes b = encode(v);
    auto back = decode_value(b);
    ASSERT_TRUE(back) << back.error();
    if (auto* d = v.get_if<double>(); d && std::isnan(*d)) {
      std::uint64_t x, y;
      std::memcpy(&x, d, 8);
      std::memcpy(&y, &back->get<double>(), 8);
      EXPECT_EQ(x, y) << "NaN payload passes unchanged";
    } else {
      EXPECT_EQ(*back, v);
    }
  }
}

TEST(ValueWrite, AppendsToExistingBuffer) {
  Bytes out = hex("FF");
  ASSERT_TRUE(write_value(Value(true), out));
  ASSERT_TRUE(write_value_string("ab", out));
  EXPECT_EQ(out, hex("FF 01 06 02 61 62"));
}

TEST(FloatText, ShortestDigitsWithoutExponent) {
  struct Case {
    double x;
    const char* plain;
    const char* text;
  };
  const Case cases[] = {{1.0, "1", "1.0"},
                        {-0.0, "-0", "-0.0"},
                        {1.5, "1.5", "1.5"},
                        {0.1, "0.1", "0.1"},
                        {1e20, "100000000000000000000", "100000000000000000000.0"},
                        {1.25e-7, "0.000000125", "0.000000125"},
                        {-123456.789, "-123456.789", "-123456.789"},
                        {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
                        {std::numeric_limits<double>::infinity(), "inf", "inf"},
                        {-std::numeric_limits<double>::infinity(), "-inf", "-inf"}};
  for (const auto& c : cases) {
    EXPECT_EQ(plain_float_text(c.x), c.plain);
    EXPECT_EQ(float_text(c.x), c.text);
  }
  EXPECT_EQ(plain_float_text(5e-324), "0." + std::string(323, '0') + "5");
  // A float keeps its own shortest digits, not those of the double it widens to.
  EXPECT_EQ(plain_float_text(0.1f), "0.1");
  EXPECT_EQ(plain_float_text(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(plain_float_text(3.4028235e38f), "340282350000000000000000000000000000000");
  EXPECT_EQ(plain_float_text(-1.0e-10f), "-0.0000000001");
}

}  // namespace
}  // namespace morvane::schema
