#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "fake_plctag/fake_plctag.hpp"
#include "support/bytes.hpp"
#include "transport/decode.hpp"

using namespace morvane;
using namespace morvane::transport;
using morvane::testkit::FakePlctag;
using morvane::testkit::FakeTagScript;
using tag::DataType;
using test::counted_texts;
using test::le;

namespace {

void ignore_event(int32_t, int, int, void*) {}

class Buffers : public ::testing::Test {
 protected:
  void SetUp() override { fake().reset(); }
  void TearDown() override { fake().reset(); }
  static FakePlctag& fake() { return FakePlctag::instance(); }
  const PlcTagApi& api() const { return FakePlctag::api(); }

  // A created handle whose buffer holds `bytes`.
  int32_t handle(std::vector<uint8_t> bytes, FakeTagScript script = {}) {
    const std::string name = "T" + std::to_string(++count_);
    fake().set_data(name, std::move(bytes));
    fake().set_script(name, script);
    const int32_t id = api().create_ex(("protocol=ab-eip&name=" + name).c_str(), ignore_event, nullptr, 0);
    EXPECT_GT(id, 0);
    EXPECT_TRUE(fake().wait_for([&] { return api().status(id) != PLCTAG_STATUS_PENDING; }));
    return id;
  }

  // The decoded block as debug forms joined by " ", or the error's display.
  std::string block(DataType type, std::vector<uint8_t> bytes, uint32_t count, FakeTagScript script = {}) {
    auto r = read_elements(api(), handle(std::move(bytes), script), type, count);
    if (!r) return r.error().to_string();
    std::string out;
    for (const auto& v : *r) out += (out.empty() ? "" : " ") + types::debug_plc_value(v);
    return out;
  }

  int count_ = 0;
};

FakeTagScript failing_getters(int from, int status) {
  FakeTagScript s;
  s.fail_getters_from = from;
  s.getter_fail_status = status;
  return s;
}

const std::string kOutOfBounds = "Codec error TagError - PLCTAG_ERR_OUT_OF_BOUNDS";

}  // namespace

TEST_F(Buffers, IntegersAndMarkers) {
  EXPECT_EQ(block(DataType::Boolean, {0, 1, 2}, 3), "Bool(false) Bool(true) Bool(true)");
  EXPECT_EQ(block(DataType::Boolean, {0xFF}, 1), "Bool(true)");
  EXPECT_EQ(block(DataType::UInt8, {0xFF, 7}, 2), "U8(255) U8(7)");
  EXPECT_EQ(block(DataType::Int8, {0x80}, 1), "I8(-128)");
  EXPECT_EQ(block(DataType::UInt16, le<uint16_t>({65535, 1}), 2), "U16(65535) U16(1)");
  EXPECT_EQ(block(DataType::UInt16, le<uint16_t>({65535}), 2), kOutOfBounds);
  EXPECT_EQ(block(DataType::Int16, le<int16_t>({-32768}), 1), "I16(-32768)");
  EXPECT_EQ(block(DataType::UInt32, le<uint32_t>({UINT32_MAX}), 1), "U32(4294967295)");
  EXPECT_EQ(block(DataType::Int32, le<int32_t>({INT32_MIN, 5}), 2), "I32(-2147483648) I32(5)");
  EXPECT_EQ(block(DataType::UInt64, le<uint64_t>({UINT64_MAX}), 1), "U64(18446744073709551615)");
  EXPECT_EQ(block(DataType::Int64, le<int64_t>({INT64_MIN}), 1), "I64(-9223372036854775808)");
  // A block of 10 whose buffer holds 3 fails at the first element past the end.
  EXPECT_EQ(block(DataType::Int32, le<int32_t>({1, 2, 3}), 10), kOutOfBounds);
  EXPECT_EQ(block(DataType::Int32, {}, 0), "");
  // The third element fails: no partial list.
  EXPECT_EQ(block(DataType::Int16, le<int16_t>({1, 2, 3}), 3, failing_getters(4, PLCTAG_ERR_BAD_DATA)),
            "Codec error TagError - PLCTAG_ERR_BAD_DATA");
  EXPECT_EQ(block(DataType::Int16, le<int16_t>({1}), 1, failing_getters(0, PLCTAG_ERR_TIMEOUT)), "Timeout error");
  EXPECT_EQ(block(DataType::Int16, le<int16_t>({1}), 1, failing_getters(0, PLCTAG_STATUS_PENDING)),
            "Codec error TagError - PLCTAG_STATUS_PENDING");
}

TEST_F(Buffers, FloatsNeverPublishAFailedGetter) {
  const float fneg = -FLT_MAX;
  EXPECT_EQ(block(DataType::Float32, le<float>({fneg, 1.5f}), 2), "F32(-340282350000000000000000000000000000000) F32(1.5)");
  // The library's own failure value may be a genuine element; only the status tells.
  EXPECT_EQ(block(DataType::Float32, le<float>({FLT_MIN}), 1).substr(0, 6), "F32(0.");
  EXPECT_EQ(block(DataType::Float32, le<float>({NAN}), 1), "F32(NaN)");
  EXPECT_EQ(block(DataType::Float32, le<float>({1.0f}), 2), kOutOfBounds);
  EXPECT_EQ(block(DataType::Float32, le<float>({1.0f}), 1, failing_getters(0, PLCTAG_ERR_TIMEOUT)), "Timeout error");
  EXPECT_EQ(block(DataType::Double64, le<double>({-DBL_MAX, 0.25}), 2).substr(0, 5), "F64(-");
  EXPECT_EQ(block(DataType::Double64, le<double>({0.25}), 2), kOutOfBounds);
  EXPECT_EQ(block(DataType::Double64, le<double>({INFINITY}), 1), "F64(inf)");
}

TEST_F(Buffers, StringLayouts) {
  using B = std::vector<uint8_t>;
  EXPECT_EQ(block(DataType::ShortString, B{3, 'a', 'b', 'c', 2, 'x', 'y'}, 2), "String(\"abc\") String(\"xy\")");
  EXPECT_EQ(block(DataType::ShortString, B{0, 1, 'z'}, 2), "String(\"\") String(\"z\")");
  B long_short(256, 'q');
  long_short[0] = 255;
  EXPECT_EQ(block(DataType::ShortString, long_short, 1), "String(\"" + std::string(255, 'q') + "\")");
  EXPECT_EQ(block(DataType::String, B{4, 0, 0x43, 0x61, 0x66, 0xE9, 1, 0, '!'}, 2),
            "String(\"Caf\xC3\xA9\") String(\"!\")");
  // Clipped by the end of the buffer: completed with NUL characters.
  EXPECT_EQ(block(DataType::String, B{5, 0, 'a', 'b'}, 1), "String(\"ab\\0\\0\\0\")");
  EXPECT_EQ(block(DataType::String, B{2, 0}, 1), "String(\"\\0\\0\")");
  EXPECT_EQ(block(DataType::String, B{0, 0, 0, 0}, 2), "String(\"\") String(\"\")");
  EXPECT_EQ(block(DataType::String2, B{4, 0, 'A', 0, 0xAC, 0x20}, 1), "String(\"A\xE2\x82\xAC\")");
  EXPECT_EQ(block(DataType::String2, B{3, 0, 'A', 0, 'B'}, 1), kOutOfBounds);
  EXPECT_EQ(block(DataType::String2, B{4, 0, 0x3D, 0xD8, 0x00, 0xDE}, 1),
            "Codec error TagError - PLCTAG_ERR_BAD_DATA");
  EXPECT_EQ(block(DataType::String, B{1}, 1), kOutOfBounds);
  EXPECT_EQ(block(DataType::String, B{1, 0, 'a'}, 1, failing_getters(0, PLCTAG_STATUS_PENDING)),
            "Codec error TagError - PLCTAG_STATUS_PENDING");
}

namespace {
// PCCC ST elements as the wire (and the library's buffer) holds them: a count, then the
// characters in 16-bit words, the earlier one in the second byte.
std::vector<uint8_t> st(std::initializer_list<std::string> texts, std::optional<uint16_t> count = std::nullopt) {
  std::vector<uint8_t> out;
  for (const std::string& t : texts) {
    std::vector<uint8_t> e(84, 0);
    const uint16_t n = count ? *count : static_cast<uint16_t>(t.size());
    e[0] = static_cast<uint8_t>(n);
    e[1] = static_cast<uint8_t>(n >> 8);
    for (size_t i = 0; i < t.size() && i < 82; ++i) e[2 + (i ^ 1)] = static_cast<uint8_t>(t[i]);
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}
}  // namespace

TEST_F(Buffers, PcccStringElements) {
  using B = std::vector<uint8_t>;
  // The layout the library documents for "hello".
  const B hello = st({"hello"});
  ASSERT_EQ(B(hello.begin(), hello.begin() + 9), (B{5, 0, 'e', 'h', 'l', 'l', 0, 'o', 0}));
  struct Case {
    const char* what;
    DataType type;
    B bytes;
    uint32_t count;
    std::string shown;
  };
  const std::string x82(82, 'x');
  const std::vector<Case> cases = {
      {"one", DataType::String, st({"hello"}), 1, "String(\"hello\")"},
      {"the second starts 84 bytes on", DataType::String, st({"hello", "Caf\xE9"}), 2,
       "String(\"hello\") String(\"Caf\xC3\xA9\")"},
      {"empty and full", DataType::String, st({"", x82}), 2, "String(\"\") String(\"" + x82 + "\")"},
      {"a count past 82 is cut to it", DataType::String, st({x82}, 300), 1, "String(\"" + x82 + "\")"},
      {"short string and string2 read the same element", DataType::ShortString, st({"ab", "c"}), 2,
       "String(\"ab\") String(\"c\")"},
      {"string2", DataType::String2, st({"abc"}), 1, "String(\"abc\")"},
      {"a buffer cut short completes with NULs", DataType::String, B{5, 0, 'e', 'h'}, 1,
       "String(\"he\\0\\0\\0\")"},
      {"an element past the buffer fails", DataType::String, st({"a"}), 2, kOutOfBounds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read_elements(api(), handle(c.bytes), c.type, c.count, TextLayout::PcccString);
    std::string out;
    if (!r) out = r.error().to_string();
    else
      for (const auto& v : *r) out += (out.empty() ? "" : " ") + types::debug_plc_value(v);
    EXPECT_EQ(out, c.shown);
  }
  auto failing = read_elements(api(), handle(st({"a"}), failing_getters(0, PLCTAG_ERR_TIMEOUT)), DataType::String, 1,
                               TextLayout::PcccString);
  EXPECT_EQ(failing.error().to_string(), "Timeout error");
  auto one = decode_single_value(api(), handle(st({"ok", "no"})), DataType::String, TextLayout::PcccString);
  EXPECT_EQ(types::debug_plc_value(*one), "String(\"ok\")");
  EXPECT_EQ(text_layout(device::PlcFamily::Plc5), TextLayout::PcccString);
  EXPECT_EQ(text_layout(device::PlcFamily::LogixPccc), TextLayout::PcccString);
  EXPECT_EQ(text_layout(device::PlcFamily::OmronNjNx), TextLayout::Native);
}

TEST_F(Buffers, SingleValueNeverTimesOutFromDecoding) {
  auto id = handle(le<int16_t>({1}), failing_getters(0, PLCTAG_ERR_TIMEOUT));
  EXPECT_EQ(decode_single_value(api(), id, DataType::Int16).error().to_string(),
            "Codec error TagError - PLCTAG_ERR_TIMEOUT");
  // One value whatever the size.
  auto v = decode_single_value(api(), handle(le<int16_t>({7, 8})), DataType::Int16);
  EXPECT_EQ(types::debug_plc_value(*v), "I16(7)");
  EXPECT_EQ(types::debug_plc_value(*decode_single_value(api(), handle({2}), DataType::Boolean)), "Bool(true)");
}


// Storage a block's earlier reads left (other kinds, more elements, longer texts) decodes as fresh
// storage does, in the pccc text layout too.
TEST_F(Buffers, DecodingIntoUsedStorage) {
  const std::string long_text(40, 'o');
  const std::vector<PlcValue> used = {PlcValue{long_text}, PlcValue{int32_t{9}}, PlcValue{2.5f}, PlcValue{long_text}};
  struct Case {
    const char* what;
    DataType type;
    std::vector<uint8_t> bytes;
    uint32_t count;
    TextLayout layout;
  };
  const std::vector<Case> cases = {
      {"fewer numbers", DataType::Int16, le<int16_t>({-1, 2}), 2, TextLayout::Native},
      {"texts over numbers and longer texts", DataType::String, counted_texts({"a", "bc", "", "d"}), 4, TextLayout::Native},
      {"more texts than slots", DataType::String, counted_texts({"a", "b", "c", "d", "e", "f"}), 6, TextLayout::Native},
      {"pccc texts", DataType::String, st({"hi", ""}), 2, TextLayout::PcccString},
      {"none", DataType::Float32, {}, 0, TextLayout::Native},
      {"a failing read", DataType::Int32, le<int32_t>({1}), 2, TextLayout::Native},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t id = handle(c.bytes);
    auto fresh = read_elements(api(), id, c.type, c.count, c.layout);
    auto storage = used;
    auto into = read_elements_into(api(), id, c.type, c.count, storage, c.layout);
    ASSERT_EQ(into.is_ok(), fresh.is_ok());
    if (!fresh) {
      EXPECT_EQ(into.error(), fresh.error());
      continue;
    }
    EXPECT_EQ(storage, *fresh);
  }
}
