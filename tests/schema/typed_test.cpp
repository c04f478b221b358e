#include "schema/typed.hpp"

#include <cstring>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "support/bytes.hpp"

namespace morvane::schema {
namespace {

using morvane::test::hex;
using morvane::test::to_hex;
using K = SchemaCodecError::Kind;

// Runs one write against a fresh buffer; returns the bytes, or the error text.
std::string written(const std::function<SchemaResult<void>(SchemaWriter&)>& op) {
  Bytes out;
  SchemaWriter w(out);
  auto r = op(w);
  if (!r) {
    EXPECT_TRUE(out.empty()) << "a refused write must append nothing";
    return "error: " + r.error().to_string();
  }
  return to_hex(out);
}

SchemaResult<void> done() { return ok(); }

TEST(SchemaWriter, FieldFormsGiveExactBytes) {
  struct Case {
    const char* name;
    std::function<SchemaResult<void>(SchemaWriter&)> op;
    const char* expected;
  };
  const std::string too_big = "error: Integer is too big, the maximum supported resolution is 6 bytes";
  const Case cases[] = {
      {"bool", [](SchemaWriter& w) { w.write_bool(true); w.write_bool(false); return done(); }, "01 00"},
      {"u8/i8", [](SchemaWriter& w) { w.write_u8(0xAB); w.write_i8(-1); return done(); }, "AB FF"},
      {"u16/i16", [](SchemaWriter& w) { w.write_u16(0x1234); w.write_i16(-2); return done(); }, "12 34 FF FE"},
      {"u32/i32", [](SchemaWriter& w) { w.write_u32(0x01020304); w.write_i32(-1); return done(); },
       "01 02 03 04 FF FF FF FF"},
      {"u64 0", [](SchemaWriter& w) { return w.write_u64(0); }, "00 00 00 00 00 00"},
      {"u64 max48", [](SchemaWriter& w) { return w.write_u64(281474976710655ull); }, "FF FF FF FF FF FF"},
      {"u64 2^48", [](SchemaWriter& w) { return w.write_u64(281474976710656ull); }, too_big.c_str()},
      {"u64 max", [](SchemaWriter& w) { return w.write_u64(UINT64_MAX); }, too_big.c_str()},
      {"i64 -1", [](SchemaWriter& w) { return w.write_i64(-1); }, "FF FF FF FF FF FF"},
      {"i64 max47", [](SchemaWriter& w) { return w.write_i64(140737488355327ll); }, "7F FF FF FF FF FF"},
      {"i64 -max47", [](SchemaWriter& w) { return w.write_i64(-140737488355327ll); }, "80 00 00 00 00 01"},
      {"i64 -2^47", [](SchemaWriter& w) { return w.write_i64(-140737488355328ll); }, too_big.c_str()},
      {"i64 2^47", [](SchemaWriter& w) { return w.write_i64(140737488355328ll); }, too_big.c_str()},
      {"i64 min", [](SchemaWriter& w) { return w.write_i64(INT64_MIN); }, too_big.c_str()},
      {"f32 1.5", [](SchemaWriter& w) { w.write_f32(1.5f); return done(); }, "3F F8 00 00 00 00 00 00"},
      {"f64 1.0", [](SchemaWriter& w) { w.write_f64(1.0); return done(); }, "3F F0 00 00 00 00 00 00"},
      {"char e-acute", [](SchemaWriter& w) { return w.write_char(U'\u00E9'); }, "00 00 00 02 C3 A9"},
      {"char ascii", [](SchemaWriter& w) { return w.write_char(U'A'); }, "00 00 00 01 41"},
      {"char 4 bytes", [](SchemaWriter& w) { return w.write_char(U'\U0001F600'); }, "00 00 00 04 F0 9F 98 80"},
      {"char surrogate", [](SchemaWriter& w) { return w.write_char(static_cast<char32_t>(0xD800)); },
       "error: Error during serialization: invalid character U+D800"},
      {"empty text", [](SchemaWriter& w) { return w.write_str(""); }, "00 00 00 00"},
      {"text", [](SchemaWriter& w) { return w.write_str("ab"); }, "00 00 00 02 61 62"},
      {"byte string", [](SchemaWriter& w) { const std::uint8_t b[] = {0, 0xFF}; return w.write_byte_string(b); },
       "00 00 00 02 00 FF"},
      {"none", [](SchemaWriter& w) { w.write_none(); return done(); }, "00"},
      {"some true", [](SchemaWriter& w) { w.write_some(); w.write_bool(true); return done(); }, "01 01"},
      {"unit variant 3", [](SchemaWriter& w) { return w.write_unit_variant(3); }, "03"},
      {"unit variant 255", [](SchemaWriter& w) { return w.write_unit_variant(255); }, "FF"},
      {"sequence", [](SchemaWriter& w) { return w.begin_sequence(2); }, "00 00 00 02"},
      {"map count", [](SchemaWriter& w) { return w.begin_counted_sequence(1); }, "00 00 00 01"},
      {"map unknown count", [](SchemaWriter& w) { return w.begin_counted_sequence(std::nullopt); },
       "error: Unknown sequence/map length"},
      {"int key", [](SchemaWriter& w) { return w.write_key(std::int64_t{-12}); }, "00 00 00 03 2D 31 32"},
      {"uint key", [](SchemaWriter& w) { return w.write_key(std::uint64_t{7}); }, "00 00 00 01 37"},
      {"char key", [](SchemaWriter& w) { return w.write_key_char(U'\u00E9'); }, "00 00 00 02 C3 A9"},
      {"value", [](SchemaWriter& w) { return w.write_value(Value(std::int32_t{1})); }, "05 00 00 00 01"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.op), c.expected) << c.name;
}

TEST(SchemaWriter, VariantIndexAbove255IsRefusedForEveryKind) {
  const std::string msg = "error: Enum has too many variants, only 256 variants are supported";
  EXPECT_EQ(written([](SchemaWriter& w) { return w.write_unit_variant(256); }), msg);
  EXPECT_EQ(written([](SchemaWriter& w) { return w.begin_newtype_variant(256); }), msg);
  EXPECT_EQ(written([](SchemaWriter& w) { return w.begin_variant(256); }), msg);
  EXPECT_EQ(written([](SchemaWriter& w) { return w.begin_newtype_variant(0x10001); }), msg) << "not truncated to 1";
  EXPECT_EQ(written([](SchemaWriter& w) { return w.begin_newtype_variant(255); }), "FF");
}

// A sequence must announce its count: the uncounted form cannot be read back.
template <class W>
concept WritesUncountedSequence =
    requires(W& w) { w.begin_sequence(std::nullopt); } || requires(W& w) { w.begin_sequence(); };
static_assert(!WritesUncountedSequence<SchemaWriter>);

TEST(SchemaWriter, FailedRecordLeavesBufferAsItWas) {
  Bytes out = hex("AA");
  SchemaWriter w(out);
  auto r = w.write_all([](SchemaWriter& w) -> SchemaResult<void> {
    w.write_u32(7);
    if (auto r = w.write_str("name"); !r) return r;
    return w.write_u64(UINT64_MAX);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::IntegerTooBig);
  EXPECT_EQ(out, hex("AA"));

  const std::vector<std::uint64_t> items{1, 2, 1ull << 50};
  auto s = w.write_seq(items, [](SchemaWriter& w, std::uint64_t v) { return w.write_u64(v); });
  ASSERT_FALSE(s);
  EXPECT_EQ(out, hex("AA"));

  ASSERT_TRUE(w.write_seq(std::vector<std::uint64_t>{1}, [](SchemaWriter& w, std::uint64_t v) { return w.write_u64(v); }));
  EXPECT_EQ(out, hex("AA 00 00 00 01 00 00 00 00 00 01"));
}

TEST(SchemaReader, FieldFormsReadBack) {
  Bytes in = hex(
      "01 AB FF 12 34 FF FE 01 02 03 04 FF FF FF FF"  // bool u8 i8 u16 i16 u32 i32
      " FF FF FF FF FF FF"                           // u64
      " FF FF FF FF FF FE"                           // i64 -2
      " 80 00 00 00 00 01"                           // i64 -(2^47-1)
      " 3F F8 00 00 00 00 00 00"                     // f32 1.5
      " 3F F0 00 00 00 00 00 00"                     // f64
      " 00 00 00 02 C3 A9"                           // char
      " 00 00 00 02 61 62"                           // str
      " 00 00 00 01 00"                              // bytes
      " 00 01 05"                                    // none, some + u8
      " 02"                                          // variant 2 of 3
      " 0B 06 01 61 0D 0C"                           // Value
      " EE");
  ByteCursor cur = in;
  SchemaReader r(cur);
  EXPECT_EQ(*r.read_bool(), true);
  EXPECT_EQ(*r.read_u8(), 0xAB);
  EXPECT_EQ(*r.read_i8(), -1);
  EXPECT_EQ(*r.read_u16(), 0x1234);
  EXPECT_EQ(*r.read_i16(), -2);
  EXPECT_EQ(*r.read_u32(), 0x01020304u);
  EXPECT_EQ(*r.read_i32(), -1);
  EXPECT_EQ(*r.read_u64(), 281474976710655ull);
  EXPECT_EQ(*r.read_i64(), -2);
  EXPECT_EQ(*r.read_i64(), -140737488355327ll);
  EXPECT_EQ(*r.read_f32(), 1.5f);
  EXPECT_EQ(*r.read_f64(), 1.0);
  EXPECT_EQ(*r.read_char(), U'\u00E9');
  EXPECT_EQ(*r.read_str(), "ab");
  EXPECT_EQ(*r.read_byte_string(), hex("00"));
  EXPECT_EQ(*r.read_option([](SchemaReader& r) { return r.read_u8(); }), std::nullopt);
  EXPECT_EQ(*r.read_option([](SchemaReader& r) { return r.read_u8(); }), std::optional<std::uint8_t>(5));
  EXPECT_EQ(*r.read_variant_index(3), 2);
  EXPECT_EQ(*r.read_value(), Value(Object{{"a", Value(Null{})}}));
  EXPECT_EQ(cur.size(), 1u);
  EXPECT_EQ(r.read_any().error().kind(), K::UnknownSchema);
}

TEST(SchemaReader, InvalidBytesGiveErrorTexts) {
  struct Case {
    const char* bytes;
    std::function<SchemaResult<int>(SchemaReader&)> op;
    const char* text;
  };
  auto as_int = [](auto r) -> SchemaResult<int> {
    if (!r) return Err{r.error()};
    return 0;
  };
  const Case cases[] = {
      {"02", [&](SchemaReader& r) { return as_int(r.read_bool()); },
       "Deserialization error: invalid value: integer `2`, expected a value of 0 or 1"},
      {"02", [&](SchemaReader& r) { return as_int(r.read_option_marker()); },
       "Deserialization error: invalid value: integer `2`, expected a value of 0 or 1"},
      {"04", [&](SchemaReader& r) { return as_int(r.read_variant_index(4)); },
       "Deserialization error: invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"0A", [&](SchemaReader& r) { return as_int(r.read_variant_index(10)); },
       "Deserialization error: invalid value: integer `10`, expected variant index 0 <= i < 10"},
      {"00 00 00 05 61", [&](SchemaReader& r) { return as_int(r.read_char()); },
       "Deserialization error: invalid value: integer `5`, expected a character length of 1 to 4"},
      {"00 00 00 02 C3 28", [&](SchemaReader& r) { return as_int(r.read_char()); },
       "Deserialization error: invalid value: bytes, expected a UTF-8 character"},
      {"48 07 82 87 F4 9C 4A 1D", [&](SchemaReader& r) { return as_int(r.read_f32()); },
       "Deserialization error: invalid value: floating point `1000000000000000000000000000000000000000.0`, expected f32"},
      {"0B 0A", [&](SchemaReader& r) { return as_int(r.read_value()); },
       "Unmatched sequence OpCode (ArrayEnd) when trying to deserialize a Value"},
  };
  for (const auto& c : cases) {
    Bytes in = hex(c.bytes);
    ByteCursor cur = in;
    SchemaReader r(cur);
    auto res = c.op(r);
    ASSERT_FALSE(res) << c.bytes;
    EXPECT_EQ(res.error().to_string(), c.text) << c.bytes;
  }
}

// Every reader, fed every proper prefix of its own complete input, fails cleanly.
TEST(SchemaReader, TruncatedInputFailsAtEveryLength) {
  struct Case {
    const char* name;
    const char* full;
    std::function<bool(SchemaReader&)> read;
  };
  auto okay = [](const auto& r) { return r.has_value(); };
  const Case cases[] = {
      {"bool", "01", [&](SchemaReader& r) { return okay(r.read_bool()); }},
      {"variant", "01", [&](SchemaReader& r) { return okay(r.read_variant_index(2)); }},
      {"u16", "00 01", [&](SchemaReader& r) { return okay(r.read_u16()); }},
      {"i16", "FF FE", [&](SchemaReader& r) { return okay(r.read_i16()); }},
      {"u32", "00 00 00 01", [&](SchemaReader& r) { return okay(r.read_u32()); }},
      {"i32", "FF FF FF FE", [&](SchemaReader& r) { return okay(r.read_i32()); }},
      {"f32", "3F F8 00 00 00 00 00 00", [&](SchemaReader& r) { return okay(r.read_f32()); }},
      {"u64", "00 00 00 00 00 01", [&](SchemaReader& r) { return okay(r.read_u64()); }},
      {"i64", "00 00 00 00 00 01", [&](SchemaReader& r) { return okay(r.read_i64()); }},
      {"f64", "3F F0 00 00 00 00 00 00", [&](SchemaReader& r) { return okay(r.read_f64()); }},
      {"char", "00 00 00 02 C3 A9", [&](SchemaReader& r) { return okay(r.read_char()); }},
      {"str", "00 00 00 03 61 62 63", [&](SchemaReader& r) { return okay(r.read_str()); }},
      {"bytes", "00 00 00 03 61 62 63", [&](SchemaReader& r) { return okay(r.read_byte_string()); }},
      {"option", "01 00 00 00 01", [&](SchemaReader& r) { return okay(r.read_option([](SchemaReader& r) { return r.read_u32(); })); }},
      {"seq", "00 00 00 02 00 00 00 00 00 01 00 00 00 00 00 02",
       [&](SchemaReader& r) { return okay(r.read_seq([](SchemaReader& r) { return r.read_u64(); })); }},
      {"pairs", "00 00 00 01 00 00 00 01 6B 0D",
       [&](SchemaReader& r) {
         return okay(r.read_pairs([](SchemaReader& r) { return r.read_str(); }, [](SchemaReader& r) { return r.read_value(); }));
       }},
  };
  for (const auto& c : cases) {
    Bytes full = hex(c.full);
    for (std::size_t n = 0; n <= full.size(); ++n) {
      Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      ByteCursor cur = cut;
      SchemaReader r(cur);
      EXPECT_EQ(c.read(r), n == full.size()) << c.name << " with " << n << " bytes";
    }
  }
  Bytes in = hex("00 00 00 05 61");
  ByteCursor cur = in;
  SchemaReader r(cur);
  EXPECT_EQ(r.read_str().error().to_string(), "Deserialization error: unexpected end of input");
}

TEST(SchemaReader, HugeCountReservesAtMostOneMiB) {
  EXPECT_LE(prealloc_count<std::uint64_t>(0xFFFFFFFFu) * sizeof(std::uint64_t), kMaxPreallocBytes);
  using Pair = std::pair<std::string, Value>;
  EXPECT_LE(prealloc_count<Pair>(0xFFFFFFFFu) * sizeof(Pair), kMaxPreallocBytes);
  EXPECT_EQ(prealloc_count<std::uint64_t>(3), 3u);

  // A count of 2^32-1 with no data behind it: a clean error, no giant allocation.
  const Bytes in = hex("FF FF FF FF");
  {
    ByteCursor cur = in;
    SchemaReader r(cur);
    EXPECT_FALSE(r.read_seq([](SchemaReader& r) { return r.read_u64(); }));
  }
  {
    ByteCursor cur = in;
    SchemaReader r(cur);
    EXPECT_FALSE(r.read_pairs([](SchemaReader& r) { return r.read_str(); }, [](SchemaReader& r) { return r.read_value(); }));
  }
  {
    ByteCursor cur = in;
    SchemaReader r(cur);
    EXPECT_FALSE(r.read_byte_string());
    ByteCursor cur2 = in;
    SchemaReader r2(cur2);
    EXPECT_FALSE(r2.read_str());
  }
}

TEST(SchemaReader, FirstFailingElementEndsTheList) {
  Bytes in = hex("00 00 00 03 01 00 07 01");
  ByteCursor cur = in;
  SchemaReader r(cur);
  auto list = r.read_seq([](SchemaReader& r) { return r.read_bool(); });
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().to_string(), "Deserialization error: invalid value: integer `7`, expected a value of 0 or 1");
}

TEST(SchemaTyped, RecordRoundTrip) {
  struct Rec {
    std::uint32_t id;
    std::string name;
    std::optional<std::int64_t> delta;
    std::vector<Value> values;
  };
  const Rec rec{42, "tag/path", -1234567890123ll, {Value(true), Value("x"), Value(Array{})}};
  Bytes out;
  SchemaWriter w(out);
  ASSERT_TRUE(w.write_all([&](SchemaWriter& w) -> SchemaResult<void> {
    w.write_u32(rec.id);
    if (auto r = w.write_str(rec.name); !r) return r;
    w.write_some();
    if (auto r = w.write_i64(*rec.delta); !r) return r;
    return w.write_seq(rec.values, [](SchemaWriter& w, const Value& v) { return w.write_value(v); });
  }));
  ByteCursor cur = out;
  SchemaReader r(cur);
  EXPECT_EQ(*r.read_u32(), rec.id);
  EXPECT_EQ(*r.read_str(), rec.name);
  EXPECT_EQ(*r.read_option([](SchemaReader& r) { return r.read_i64(); }), rec.delta);
  EXPECT_EQ(*r.read_seq([](SchemaReader& r) { return r.read_value(); }), rec.values);
  EXPECT_TRUE(r.at_end());
}

}  // namespace
}  // namespace morvane::schema
