#include <gtest/gtest.h>

#include <cstring>

#include "fake_plctag/fake_plctag.hpp"
#include "runtime/runtime.hpp"
#include "support/bytes.hpp"
#include "support/listing.hpp"
#include "transport/listing.hpp"

using namespace morvane;
using namespace morvane::transport;
using namespace std::chrono_literals;
using morvane::testkit::FakePlctag;
using morvane::testkit::FakeTagScript;
using tag::DataType;
using B = test::Bytes;
using test::cat;
using test::symbol_entry;
using test::udt_template;

namespace {

class Listing : public ::testing::Test {
 protected:
  void SetUp() override { fake().reset(); }
  void TearDown() override {
    EXPECT_EQ(fake().open_handles(), 0u);
    fake().reset();
  }
  static FakePlctag& fake() { return FakePlctag::instance(); }

  device::Device dev(uint64_t timeout_ms = 10000) {
    device::Device d;
    d.name = "PLC1";
    d.plc = device::PlcKind{device::PlcFamily::ControlLogix, std::string("1,0")};
    d.addr = device::SocketAddrV4{{127, 0, 0, 1}, 44818};
    d.timeout = rt::Duration::from_millis(timeout_ms);
    return d;
  }
  TransportContext ctx() { return TransportContext{&FakePlctag::api(), runtime_.executor(), log::no_span}; }

  ListTagsReply list(std::optional<std::string> program, uint64_t timeout_ms = 10000) {
    auto [tx, rx] = rt::oneshot<ListTagsReply>();
    runtime_.block_on(list_tags_task(ctx(), dev(timeout_ms), std::move(program), std::move(tx)));
    return std::move(*rx.try_recv());
  }
  ListUdtReply template_of(uint16_t id) {
    auto [tx, rx] = rt::oneshot<ListUdtReply>();
    runtime_.block_on(read_udt_task(ctx(), dev(), id, std::move(tx)));
    return std::move(*rx.try_recv());
  }

  rt::Runtime runtime_{2};
};

}  // namespace

TEST_F(Listing, SymbolEntries) {
  fake().set_data("@tags", {});
  auto empty = list(std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  fake().set_data("@tags", cat({symbol_entry(1, 0x20C4, 4, 10, "Motors"), symbol_entry(2, 0x1068, 0, 0, "Program:Main"),
                                symbol_entry(3, 0x00C1, 1, 0, "Caf\xE9")}));
  auto r = list(std::nullopt);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0], (SymbolEntry{"Motors", 1, 0x20C4, 4, {10, 0, 0}}));
  EXPECT_EQ((*r)[1].name, "Program:Main");
  EXPECT_EQ((*r)[2].name, "Caf\xC3\xA9");
  EXPECT_EQ(fake().attributes().back(),
            "protocol=ab-eip&plc=controllogix&gateway=127.0.0.1:44818&path=1,0&name=@tags&elem_size=1");

  // A name whose count runs past the end keeps what is there, then NULs.
  fake().set_data("Program:Main.@tags", symbol_entry(9, 0x00C3, 2, 0, "ab", 4));
  auto p = list("Program:Main");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 1u);
  EXPECT_EQ((*p)[0].name, std::string("ab\0\0", 4));

  // A truncated entry fails the whole listing.
  B cut = cat({symbol_entry(1, 0x00C4, 4, 0, "A"), B{1, 0, 0}});
  fake().set_data("@tags", cut);
  EXPECT_EQ(list(std::nullopt).error().to_string(), "Codec error PLCTAG_ERR_OUT_OF_BOUNDS");
}

TEST_F(Listing, FailuresLeaveNoTagBehind) {
  fake().set_script("@tags", FakeTagScript{.read_delay = testkit::kNever});
  EXPECT_EQ(list(std::nullopt, 50).error().to_string(), "Timeout error");
  EXPECT_EQ(fake().aborted(), std::vector<std::string>{"@tags"});
  fake().set_script("Program:X.@tags", FakeTagScript{.read_status = PLCTAG_ERR_NOT_FOUND});
  EXPECT_EQ(list("Program:X").error().to_string(), "Codec error TagError - PLCTAG_ERR_NOT_FOUND");
  EXPECT_EQ(fake().destroyed(), (std::vector<std::string>{"@tags", "Program:X.@tags"}));
}

TEST_F(Listing, Templates) {
  fake().set_data("@udt/77", udt_template(77, {{0, 0x00C4, 0}, {10, 0x00CA, 4}}, {"Motor;n", "speed", "vals;x"}));
  auto d = template_of(77);
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->template_id, 77);
  EXPECT_EQ(d->member_desc_size, 7u);
  EXPECT_EQ(d->instance_size, 12u);
  EXPECT_EQ(d->member_count, 2);
  EXPECT_EQ(d->struct_handle, 0xBEEF);
  EXPECT_EQ(d->members, (std::vector<MemberDescriptor>{{0, 0x00C4, 0}, {10, 0x00CA, 4}}));
  EXPECT_EQ(d->name, "Motor");
  EXPECT_EQ(d->member_names, (std::vector<std::string>{"speed", "vals"}));

  fake().set_data("@udt/5", udt_template(5, {}, {"Empty"}));
  auto e = template_of(5);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "Empty");
  EXPECT_TRUE(e->members.empty());

  fake().set_data("@udt/6", udt_template(6, {{0, 0x00C4, 0}}, {"Bad\xFF", "m"}));
  EXPECT_EQ(template_of(6).error().to_string(), "Codec error invalid utf-8 sequence of 1 bytes from index 3");
  // Fewer member names than the count: the name reader runs off the buffer.
  fake().set_data("@udt/8", udt_template(8, {{0, 0x00C4, 0}, {0, 0x00C4, 4}}, {"T", "only"}));
  EXPECT_EQ(template_of(8).error().to_string(), "Codec error PLCTAG_ERR_OUT_OF_BOUNDS");
}

TEST(SymbolType, Decoding) {
  struct Case {
    uint16_t word;
    std::string expected;
  };
  auto shown = [](uint16_t w) -> std::string {
    auto r = decode_symbol_type(w);
    if (!r) return r.error().to_string();
    switch (r->kind) {
      case CipSymbolType::Kind::System: return "System";
      case CipSymbolType::Kind::Struct: return fmt::format("Struct({:#x})", r->template_id);
      case CipSymbolType::Kind::Atomic: return tag::debug_data_type(r->type);
    }
    return "?";
  };
  const Case cases[] = {
      {0x8FCE, "Struct(0xfce)"},  {0x9FCE, "System"},    {0x1000, "System"},
      {0x20C4, "Int32"},          {0x00C1, "Boolean"},   {0x07C1, "Boolean"},
      {0x00C2, "Int8"},           {0x00C6, "UInt8"},     {0x00C9, "UInt64"},
      {0x00CB, "Double64"},       {0x00D1, "String"},    {0x00D2, "String2"},
      {0x00DA, "ShortString"},    {0x00D0, "Codec error Unknown code 0xD0"},
      {0x00CC, "Codec error Unknown code 0xCC"},         {0x00DE, "Codec error Unknown code 0xDE"},
      {0x00A0, "Codec error Unknown code 160"},          {0x0005, "Codec error Unknown code 5"},
      {0x00DF, "Codec error Unknown code 223"},        {0x00C0, "Codec error Unknown code 192"},
      {0x00D3, "Codec error Unknown code 0xD3"},         {0x00D9, "Codec error Unknown code 0xD9"},
      {0x00DB, "Codec error Unknown code 0xDB"},         {0x00FF, "Codec error Unknown code 255"},
      {0x0FCA, "Float32"},                               {0x6FC3, "Int16"},
      {0x00C3, "Int16"},                                 {0x00C4 | 0x0100, "Int32"},
      {0x00C5, "Int64"},                                 {0x00C7, "UInt16"},
      {0x00C8, "UInt32"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.word), c.expected) << c.word;
}

TEST_F(Listing, BufferTable) {
  auto names = [](const ListTagsReply& r) -> std::string {
    if (!r) return r.error().to_string();
    std::string out;
    for (const auto& e : *r) out += "[" + e.name + "]";
    return out;
  };
  struct Case {
    const char* label;
    B buffer;
    std::string expected;
  };
  const Case listings[] = {
      {"size 0", {}, ""},
      {"last entry ends exactly at the size", cat({symbol_entry(1, 0x00C4, 4, 0, "A"), symbol_entry(2, 0x00C4, 4, 0, "Bc")}),
       "[A][Bc]"},
      {"a name that overruns keeps NULs", symbol_entry(1, 0x00C4, 4, 0, "ab", 4), std::string("[ab\0\0]", 6)},
      {"byte 0xE9 is U+00E9", symbol_entry(1, 0x00C4, 4, 0, "\xE9t\xE9"), "[\xC3\xA9t\xC3\xA9]"},
      {"a trailing partial entry", cat({symbol_entry(1, 0x00C4, 4, 0, "A"), B{1, 0, 0}}),
       "Codec error PLCTAG_ERR_OUT_OF_BOUNDS"},
      {"a trailing entry cut before its name count", cat({symbol_entry(1, 0x00C4, 4, 0, "A"), B(21, 0)}),
       "Codec error PLCTAG_ERR_OUT_OF_BOUNDS"},
      {"an empty name", symbol_entry(1, 0x00C4, 4, 0, ""), "[]"},
  };
  for (const auto& c : listings) {
    fake().set_data("@tags", c.buffer);
    EXPECT_EQ(names(list(std::nullopt)), c.expected) << c.label;
  }

  auto shown = [](const ListUdtReply& r) -> std::string {
    if (!r) return r.error().to_string();
    return fmt::format("{} ({}) {{{}}}", r->name, r->members.size(), fmt::join(r->member_names, ","));
  };
  const Case templates[] = {
      {"';' cuts the names", udt_template(1, {{0, 0x00C4, 0}, {0, 0x00C4, 4}}, {"Motor;n;x", "a;b", "c"}), "Motor (2) {a,c}"},
      {"a name without ';' stays whole", udt_template(1, {}, {"Plain"}), "Plain (0) {}"},
      {"member count 0: the name at offset 14", udt_template(1, {}, {"Only;n"}), "Only (0) {}"},
      {"a name that is not UTF-8", udt_template(1, {}, {"\xC3"}), "Codec error incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : templates) {
    fake().set_data("@udt/1", c.buffer);
    EXPECT_EQ(shown(template_of(1)), c.expected) << c.label;
  }
}
