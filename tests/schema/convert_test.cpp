#include "schema/convert.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace morvane::schema {
namespace {

using K = SchemaCodecError::Kind;

Value i8(std::int8_t v) { return Value(v); }
Value i16(std::int16_t v) { return Value(v); }
Value i32(std::int32_t v) { return Value(v); }

TEST(ValueSerializer, IntegersNarrowToSmallestValueInteger) {
  struct Case {
    const char* name;
    Value got;
    Value want;
  };
  const Case cases[] = {
      {"i16 100", value_from_i16(100), i8(100)},
      {"i16 -129", value_from_i16(-129), i16(-129)},
      {"i32 40000", value_from_i32(40000), i32(40000)},
      {"i32 127", value_from_i32(127), i8(127)},
      {"i32 32767", value_from_i32(32767), i16(32767)},
      {"i32 max", value_from_i32(2147483647), i32(2147483647)},
      {"i64 -129", value_from_i64(-129), i16(-129)},
      {"i64 3e9", value_from_i64(3000000000ll), Value(3e9)},
      {"i64 min", value_from_i64(INT64_MIN), Value(-9223372036854775808.0)},
      {"u8 126", value_from_u8(126), i8(126)},
      {"u8 127", value_from_u8(127), i16(127)},
      {"u8 255", value_from_u8(255), i16(255)},
      {"u16 32766", value_from_u16(32766), i16(32766)},
      {"u16 32767", value_from_u16(32767), i32(32767)},
      {"u32 2147483646", value_from_u32(2147483646u), i32(2147483646)},
      {"u32 2147483647", value_from_u32(2147483647u), Value(2147483647.0)},
      {"u64 max", value_from_u64(UINT64_MAX), Value(18446744073709551615.0)},
      {"f32", value_from_f32(1.5f), Value(1.5)},
      {"char", value_from_char(U'\u00E9'), Value("\xC3\xA9")},
      {"bad char", value_from_char(static_cast<char32_t>(0x110000)), Value("\xEF\xBF\xBD")},
      {"str", value_from_str("abc"), Value("abc")},
      {"none", value_none(), Value(Null{})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name << ": " << c.got;
}

TEST(ValueSerializer, MapKeysMustBecomeStrings) {
  auto m = begin_value_map(2);
  ASSERT_TRUE(m.entry(Value("a"), i8(1)));
  ASSERT_TRUE(m.entry(Value("a"), i8(2)));  // later entry replaces the earlier one
  auto bad = m.entry(i8(1), i8(3));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), K::InvalidKeyType);
  EXPECT_EQ(bad.error().to_string(), "Invalid object key type: i8, expected string");
  EXPECT_EQ(std::move(m).end_value_map(), Value(Object{{"a", i8(2)}}));

  std::map<int, int> int_keys{{1, 2}};
  auto r = to_value(int_keys);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid object key type: i8, expected string");
  for (auto [key, kind] : {std::pair{Value(Null{}), "null"}, {Value(1.0), "double"}, {Value(true), "bool"},
                           {Value(Array{}), "array"}, {Value(Object{}), "object"}, {i32(100000), "i32"}}) {
    auto e = begin_value_map(1).entry(key, Value(Null{}));
    EXPECT_EQ(e.error().text(), kind);
  }
}

TEST(ValueSerializer, GenericConversionOfContainers) {
  std::map<std::string, std::vector<std::optional<unsigned>>> data{{"x", {1u, std::nullopt, 40000u}}};
  auto v = to_value(data);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, Value(Object{{"x", Value(Array{i8(1), Value(Null{}), i32(40000)})}}));

  auto s = begin_value_struct(2);
  s.field("name", Value("n"));
  s.field("rate", value_from_u32(1000));
  EXPECT_EQ(std::move(s).end_value_struct(), Value(Object{{"name", Value("n")}, {"rate", i16(1000)}}));
  auto t = begin_value_tuple(2);
  t.push(Value(true));
  t.push(Value(Null{}));
  EXPECT_EQ(std::move(t).end(), Value(Array{Value(true), Value(Null{})}));
}

TEST(ValueToUnsigned, AcceptsOnlyExactInRangeNumbers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  using O8 = std::optional<std::uint8_t>;
  using O16 = std::optional<std::uint16_t>;
  using O32 = std::optional<std::uint32_t>;
  using O64 = std::optional<std::uint64_t>;
  EXPECT_EQ(value_to_u8(i16(255)), O8(255));
  EXPECT_EQ(value_to_u8(i16(256)), std::nullopt);
  EXPECT_EQ(value_to_u8(i8(-1)), std::nullopt);
  EXPECT_EQ(value_to_u8(Value(255.0)), O8(255));
  EXPECT_EQ(value_to_u8(Value(255.5)), std::nullopt);
  EXPECT_EQ(value_to_u8(Value(256.0)), std::nullopt);
  EXPECT_EQ(value_to_u16(i32(65535)), O16(65535));
  EXPECT_EQ(value_to_u16(i32(65536)), std::nullopt);
  EXPECT_EQ(value_to_u16(Value(65535.0)), O16(65535));
  EXPECT_EQ(value_to_u16(Value(65536.0)), std::nullopt);
  EXPECT_EQ(value_to_u32(i32(2147483647)), O32(2147483647u));
  EXPECT_EQ(value_to_u32(i32(-1)), std::nullopt);
  EXPECT_EQ(value_to_u32(Value(4294967294.0)), O32(4294967294u));
  EXPECT_EQ(value_to_u32(Value(4294967295.0)), std::nullopt);
  EXPECT_EQ(value_to_u32(Value(-0.0)), O32(0));
  EXPECT_EQ(value_to_u64(Value(1e19)), O64(10000000000000000000ull));
  EXPECT_EQ(value_to_u64(Value(18446744073709549568.0)), O64(18446744073709549568ull));  // largest double < 2^64
  EXPECT_EQ(value_to_u64(Value(18446744073709551616.0)), std::nullopt);                 // 2^64
  EXPECT_EQ(value_to_u64(i8(0)), O64(0));
  // No cast of an out-of-range double ever happens (UBSan would flag it).
  for (double d : {nan, -nan, inf, -inf, -1.0, -0.5, 1e300, 0.5}) {
    EXPECT_EQ(value_to_u8(Value(d)), std::nullopt) << d;
    EXPECT_EQ(value_to_u16(Value(d)), std::nullopt) << d;
    EXPECT_EQ(value_to_u32(Value(d)), std::nullopt) << d;
    EXPECT_EQ(value_to_u64(Value(d)), std::nullopt) << d;
  }
  for (const Value& v : {Value(Null{}), Value("5"), Value(true), Value(Array{i8(1)}), Value(Object{})}) {
    EXPECT_EQ(value_to_u64(v), std::nullopt) << v;
    EXPECT_EQ(value_to_u8(v), std::nullopt) << v;
  }
}

TEST(LenientCasts, FailureTexts) {
  auto text = [](const auto& r) { return r ? std::string("ok") : r.error().to_string(); };
  EXPECT_EQ(text(bool_from_value(i8(1))), "Deserialization error: Unable to cast value to bool");
  EXPECT_EQ(*bool_from_value(Value(false)), false);
  EXPECT_EQ(text(u8_from_value(i16(256))), "Deserialization error: Unable to cast value to u8");
  EXPECT_EQ(text(u16_from_value(Value("1"))), "Deserialization error: Unable to cast value to u16");
  EXPECT_EQ(text(u32_from_value(Value(4294967295.0))), "Deserialization error: Unable to cast value to u32");
  EXPECT_EQ(text(u64_from_value(Value(std::nan("")))), "Deserialization error: Unable to cast value to u64");
  EXPECT_EQ(text(string_from_value(i8(1))), "Deserialization error: Unable to cast value to String");
  EXPECT_EQ(*string_from_value(Value("s")), "s");
  EXPECT_EQ(*optional_string_from_value(Value(Null{})), std::nullopt);
  EXPECT_EQ(*optional_string_from_value(Value("p")), std::optional<std::string>("p"));
  EXPECT_EQ(text(optional_string_from_value(i8(1))), "Deserialization error: Unable to cast value to String");
  EXPECT_EQ(*optional_u32_from_value(Value(Null{})), std::nullopt);
  EXPECT_EQ(*optional_u32_from_value(Value(5.0)), std::optional<std::uint32_t>(5));
  EXPECT_EQ(text(optional_u32_from_value(Value(-5.0))), "Deserialization error: Unable to cast value to u32");
}

TEST(InvalidType, DescribesWhatCame) {
  struct Case {
    Value v;
    const char* text;
  };
  const Case cases[] = {
      {Value(Null{}), "invalid type: Option value, expected X"},
      {i8(-3), "invalid type: integer `-3`, expected X"},
      {i32(70000), "invalid type: integer `70000`, expected X"},
      {Value(2.0), "invalid type: floating point `2.0`, expected X"},
      {Value(0.25), "invalid type: floating point `0.25`, expected X"},
      {Value(1e20), "invalid type: floating point `100000000000000000000.0`, expected X"},
      {Value("a\"b\n"), "invalid type: string \"a\\\"b\\n\", expected X"},
      {Value(true), "invalid type: boolean `true`, expected X"},
      {Value(Array{}), "invalid type: sequence, expected X"},
      {Value(Object{}), "invalid type: map, expected X"},
  };
  for (const auto& c : cases) {
    auto e = invalid_type(c.v, "X");
    EXPECT_EQ(e.kind(), K::DeserializationError);
    EXPECT_EQ(e.text(), c.text);
  }
}

// A three-field record in the shape of the configuration records.
struct Conn {
  std::string plc;
  std::uint16_t port = 0;
  std::optional<std::string> path;
};
constexpr RecordField kConnFields[] = {{"plc"}, {"port"}, {"path", false}};

SchemaResult<Conn> read_conn(Value v) {
  Conn c;
  auto r = read_record(std::move(v), "Conn", kConnFields, [&](std::size_t i, Value f) -> SchemaResult<void> {
    switch (i) {
      case 0: {
        auto s = string_from_value(std::move(f));
        if (!s) return Err{s.error()};
        c.plc = *s;
        return ok();
      }
      case 1: {
        auto p = u16_from_value(std::move(f));
        if (!p) return Err{p.error()};
        c.port = *p;
        return ok();
      }
      default: {
        auto p = optional_string_from_value(std::move(f));
        if (!p) return Err{p.error()};
        c.path = *p;
        return ok();
      }
    }
  });
  if (!r) return Err{r.error()};
  return c;
}

TEST(ReadRecord, ObjectArrayAndOtherKinds) {
  auto conn = read_conn(Value(Object{{"plc", Value("Plc5")}, {"port", Value(44818.0)}, {"extra", Value(Array{Value(Array{})})}}));
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_EQ(conn->plc, "Plc5");
  EXPECT_EQ(conn->port, 44818);
  EXPECT_EQ(conn->path, std::nullopt);

  auto by_pos = read_conn(Value(Array{Value("ControlLogix"), i16(102), Value("1,0"), Value("ignored")}));
  ASSERT_TRUE(by_pos) << by_pos.error();
  EXPECT_EQ(by_pos->path, std::optional<std::string>("1,0"));

  struct Case {
    Value v;
    const char* text;
  };
  const Case failures[] = {
      {Value(Object{{"path", Value("x")}}), "Deserialization error: missing field `plc`"},
      {Value(Object{{"plc", Value("x")}}), "Deserialization error: missing field `port`"},
      {Value(Object{{"plc", Value("x")}, {"port", Value(70000.0)}}), "Deserialization error: Unable to cast value to u16"},
      {Value(Array{Value("x"), i8(1)}), "Deserialization error: invalid length 2, expected struct Conn with 3 elements"},
      {Value(Array{}), "Deserialization error: invalid length 0, expected struct Conn with 3 elements"},
      {Value(Array{i8(1)}), "Deserialization error: Unable to cast value to String"},
      {Value(Null{}), "Deserialization error: invalid type: Option value, expected struct Conn"},
      {Value(1.0), "Deserialization error: invalid type: floating point `1.0`, expected struct Conn"},
      {Value("s"), "Deserialization error: invalid type: string \"s\", expected struct Conn"},
  };
  for (const auto& c : failures) {
    auto r = read_conn(c.v);
    ASSERT_FALSE(r) << c.v;
    EXPECT_EQ(r.error().to_string(), c.text) << c.v;
  }
}

TEST(DeviceMap, DecodesEveryEntryOrFailsWhole) {
  auto visit = [](Value v) { return read_conn(std::move(v)); };
  auto empty = device_map_from_value(Value(Object{}), visit);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto two = device_map_from_value(
      Value(Object{{"a", Value(Array{Value("Plc5"), i8(1), Value(Null{})})},
                   {"b", Value(Object{{"plc", Value("Slc500")}, {"port", i8(2)}})}}),
      visit);
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(two->at("b").plc, "Slc500");

  auto bad_entry = device_map_from_value(Value(Object{{"a", Value(Array{Value("Plc5"), i8(1), Value(Null{})})},
                                                      {"b", Value(Object{{"plc", Value("Slc500")}})}}),
                                         visit);
  ASSERT_FALSE(bad_entry);
  EXPECT_EQ(bad_entry.error().to_string(), "Deserialization error: missing field `port`");

  EXPECT_EQ(device_map_from_value(Value(Array{}), visit).error().to_string(),
            "Deserialization error: invalid type: sequence, expected a map");
  EXPECT_EQ(device_map_from_value(Value(Null{}), visit).error().to_string(),
            "Deserialization error: invalid type: Option value, expected a map");
}

TEST(ValueDeserializer, HandsOverAndChecksKinds) {
  EXPECT_EQ(ValueDeserializer(i16(5)).deserialize_any(), i16(5));
  EXPECT_EQ(*ValueDeserializer(i32(-7)).deserialize_i64(), -7);
  EXPECT_EQ(*ValueDeserializer(i8(2)).deserialize_f64(), 2.0);
  EXPECT_EQ(ValueDeserializer(Value(Null{})).deserialize_option(), std::nullopt);
  EXPECT_EQ(ValueDeserializer(Value("x")).deserialize_bool().error().text(), "invalid type: string \"x\", expected a boolean");
  EXPECT_EQ(ValueDeserializer(Value(Array{})).deserialize_map().error().text(), "invalid type: sequence, expected a map");
  EXPECT_TRUE(ValueDeserializer(Value(Array{i8(1)})).deserialize_seq());
}

TEST(SkipValue, ConsumesDeepTrees) {
  Value deep(Null{});
  for (int i = 0; i < 1000; ++i) {
    Object o;
    o.emplace("k", std::move(deep));
    Array a;
    a.emplace_back(std::move(o));
    deep = Value(std::move(a));
  }
  skip_value(std::move(deep));
  SUCCEED();
}

TEST(JsonToValue, FollowsTheNumberRules) {
  struct Case {
    const char* json;
    Value want;
  };
  const Case cases[] = {
      {"127", i16(127)},
      {"126", i8(126)},
      {"-128", i8(-128)},
      {"-129", i16(-129)},
      {"32767", i32(32767)},
      {"2147483647", Value(2147483647.0)},
      {"-2147483648", i32(INT32_MIN)},
      {"-2147483649", Value(-2147483649.0)},
      {"1.0", Value(1.0)},
      {"18446744073709551615", Value(18446744073709551615.0)},
      {"null", Value(Null{})},
      {"true", Value(true)},
      {"\"s\"", Value("s")},
      {"[1, [], {}]", Value(Array{i8(1), Value(Array{}), Value(Object{})})},
      {"{\"a\": {\"b\": -1}}", Value(Object{{"a", Value(Object{{"b", i8(-1)}})}})},
  };
  for (const auto& c : cases) EXPECT_EQ(json_to_value(nlohmann::json::parse(c.json)), c.want) << c.json;
  // Built in code rather than parsed: a non-negative signed JSON integer takes the unsigned rule.
  EXPECT_EQ(json_to_value(nlohmann::json(127)), i16(127));
  EXPECT_EQ(json_to_value(nlohmann::json(-5)), i8(-5));
}

TEST(NamedConversions, ListsTreesAndLogEvents) {
  const std::vector<std::string> names{"Program:Main", "MainProgram"};
  EXPECT_EQ(string_list_to_value(names), Value(Array{Value("Program:Main"), Value("MainProgram")}));
  const std::vector<nlohmann::json> tree{nlohmann::json::parse(R"({"name": "scope", "tags": [{"dim": 127}]})")};
  EXPECT_EQ(tag_tree_to_value(tree),
            Value(Array{Value(Object{{"name", Value("scope")}, {"tags", Value(Array{Value(Object{{"dim", i16(127)}})})}})}));
  EXPECT_EQ(log_event_to_value(Value(Object{{"msg", Value("m")}})), Value(Array{Value(Object{{"msg", Value("m")}})}));
  EXPECT_EQ(value_to_json(Value(Object{{"a", Value(Array{i8(1), Value(std::nan(""))})}})),
            nlohmann::json::parse(R"({"a": [1, null]})"));
}

TEST(SchemaCodecError, DisplayAndDebugForms) {
  struct Case {
    SchemaCodecError e;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {SchemaCodecError::unsupported_type("u128"), "Unsupported type: u128", "UnsupportedType(\"u128\")"},
      {SchemaCodecError::unsupported_value_type("f16"), "Unsupported type: f16", "UnsupportedValueType(\"f16\")"},
      {SchemaCodecError::integer_too_big(), "Integer is too big, the maximum supported resolution is 6 bytes",
       "IntegerTooBig"},
      {SchemaCodecError::slice_too_long(), "Slice is too long, the max slice length is 4 bytes", "SliceTooLong"},
      {SchemaCodecError::serialization("bad"), "Error during serialization: bad", "SerializationError(\"bad\")"},
      {SchemaCodecError::too_many_variants(), "Enum has too many variants, only 256 variants are supported",
       "TooManyVariants"},
      {SchemaCodecError::unknown_length(), "Unknown sequence/map length", "UnknownLength"},
      {SchemaCodecError::invalid_key_type("i8"), "Invalid object key type: i8, expected string",
       "InvalidKeyType(\"i8\")"},
      {SchemaCodecError::deserialization("m"), "Deserialization error: m", "DeserializationError(\"m\")"},
      {SchemaCodecError::unknown_opcode(14), "Unknown opcode (14) when trying to deserialize a Value",
       "UnknownOpcode(14)"},
      {SchemaCodecError::unmatched_sequence_opcode("ArrayEnd"),
       "Unmatched sequence OpCode (ArrayEnd) when trying to deserialize a Value", "UnmatchedSequenceOpCode(\"ArrayEnd\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.to_string(), c.display);
    EXPECT_EQ(c.e.debug_string(), c.debug);
    EXPECT_EQ(fmt::format("{}", c.e), c.display);
  }
  EXPECT_EQ(SchemaCodecError::unknown_schema().debug_string(), "UnknownSchema");
}

// Only exact alternatives convert: no integer or pointer silently picks a variant.
static_assert(std::is_constructible_v<Value, std::int8_t> && std::is_constructible_v<Value, std::int32_t>);
static_assert(!std::is_constructible_v<Value, long> && !std::is_constructible_v<Value, unsigned>);
static_assert(!std::is_constructible_v<Value, std::uint8_t> && !std::is_constructible_v<Value, std::size_t>);
static_assert(!std::is_constructible_v<Value, char> && !std::is_constructible_v<Value, float>);
static_assert(!std::is_constructible_v<Value, std::nullptr_t>);
static_assert(std::is_same_v<decltype(Value("t").kind()), ValueKind>);

TEST(ValueDebugForm, NamesAndPayloads) {
  EXPECT_EQ(debug_string(Value(Null{})), "Null");
  EXPECT_EQ(debug_string(i8(5)), "I8(5)");
  EXPECT_EQ(debug_string(Value(true)), "Bool(true)");
  EXPECT_EQ(debug_string(Value(1.0)), "Double(1.0)");
  EXPECT_EQ(debug_string(Value("q\"")), "String(\"q\\\"\")");
  EXPECT_EQ(debug_string(Value(Array{i16(-1), Value(Null{})})), "Array([I16(-1), Null])");
  EXPECT_EQ(debug_string(Value(Object{{"a", i32(1)}})), "Object({\"a\": I32(1)})");
  EXPECT_EQ(fmt::format("{}", Value(Array{})), "Array([])");
}

}  // namespace
}  // namespace morvane::schema
