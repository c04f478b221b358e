// The one UTF-8 unit: where text stops being UTF-8, and the two directions of the encoding.
#include <gtest/gtest.h>

#include <string>

#include "schema/utf8.hpp"

namespace {

namespace utf8 = morvane::schema::utf8;

std::string fault_of(const std::string& bytes) {
  auto f = utf8::first_fault(bytes);
  return f ? utf8::fault_text(*f) : "valid";
}

TEST(Utf8, ErrorTexts) {
  EXPECT_EQ(fault_of("abc"), "valid");
  EXPECT_EQ(fault_of(""), "valid");
  EXPECT_EQ(fault_of("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"), "valid");
  EXPECT_EQ(fault_of("ab\xFF"), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(fault_of("a\xE2\x28\xA1"), "invalid utf-8 sequence of 1 bytes from index 1");
  EXPECT_EQ(fault_of("\xF0\x9F\x98\x41"), "invalid utf-8 sequence of 3 bytes from index 0");
  EXPECT_EQ(fault_of("\xED\xA0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");  // a surrogate
  EXPECT_EQ(fault_of("x\xE2\x82"), "incomplete utf-8 byte sequence from index 1");
  // Overlong forms and values above U+10FFFF.
  EXPECT_EQ(fault_of("\xC0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(fault_of("\xE0\x9F\xBF"), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(fault_of("\xF0\x8F\xBF\xBF"), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(fault_of("\xF4\x90\x80\x80"), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(fault_of("\xF5\x80\x80\x80"), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(fault_of("\x80"), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(fault_of("ok\xF0\x9F\x98"), "incomplete utf-8 byte sequence from index 2");
  EXPECT_TRUE(utf8::valid("\xE2\x82\xAC"));
  EXPECT_FALSE(utf8::valid("\xE2\x82"));
}

TEST(Utf8, EncodesAndDecodesScalarValues) {
  struct Case {
    char32_t c;
    std::string bytes;
  };
  const Case cases[] = {{U'\0', std::string(1, '\0')}, {U'A', "A"},   {0x7F, "\x7F"},
                        {0x80, "\xC2\x80"},            {0xE9, "\xC3\xA9"}, {0x7FF, "\xDF\xBF"},
                        {0x800, "\xE0\xA0\x80"},       {0x20AC, "\xE2\x82\xAC"}, {0xFFFF, "\xEF\xBF\xBF"},
                        {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  for (const auto& [c, bytes] : cases) {
    std::string out = "x";
    EXPECT_TRUE(utf8::append(out, c)) << static_cast<uint32_t>(c);
    EXPECT_EQ(out, "x" + bytes) << static_cast<uint32_t>(c);
    auto back = utf8::decode(bytes);
    ASSERT_TRUE(back) << static_cast<uint32_t>(c);
    EXPECT_EQ(*back, std::u32string(1, c));
  }
  for (char32_t bad : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string out = "x";
    EXPECT_FALSE(utf8::append(out, bad)) << static_cast<uint32_t>(bad);
    EXPECT_EQ(out, "x");
  }
  EXPECT_EQ(*utf8::decode("a\xC3\xA9\xF0\x9F\x98\x80"), (std::u32string{U'a', 0xE9, 0x1F600}));
  EXPECT_EQ(utf8::decode("a\xC3"), std::nullopt);
  EXPECT_EQ(utf8::decode("\xED\xBF\xBF"), std::nullopt);
  EXPECT_TRUE(utf8::is_continuation(0x80));
  EXPECT_TRUE(utf8::is_continuation(0xBF));
  EXPECT_FALSE(utf8::is_continuation('a'));
  EXPECT_FALSE(utf8::is_continuation(0xC3));
}

}  // namespace
