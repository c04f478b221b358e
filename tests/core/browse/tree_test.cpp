// Symbols to nodes: type words, dimensions, hidden members, member arrays, nesting and
// templates that lead back to themselves.
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "support.hpp"

using namespace morvane;
using namespace morvane::browse;
using namespace morvane::browse::test;

namespace {

struct NodeCase {
  const char* label;
  SymbolEntry entry;
  std::optional<TagNodeKind> kind;  // none: the build fails with `error`
  std::string error;
};

}  // namespace

TEST(TagTree, BuildTagNode) {
  TemplateTable table;
  table.add(udt(10, "Motor", {{"Run", 0x00C1}, {"Sys", 0x1000}}));
  table.add(udt(11, "Hidden", {{"ZZZZZZZZZZHidden1", 0x00C4}, {"ZZZZZZZZZ", 0x00C4}, {"zzzzzzzzzzlow", 0x00C4},
                               {"Vals", 0x20CA, 8}}));
  table.add(udt(12, "Inner", {{"X", 0x00C3}}));
  table.add(udt(13, "Middle", {{"In", struct_type(12)}, {"Ins", static_cast<uint16_t>(0x2000 | struct_type(12)), 3}}));
  table.add(udt(14, "Outer", {{"Mid", struct_type(13)}, {"Also", struct_type(12)}}));
  table.add(udt(15, "BadMember", {{"Ok", 0x00C4}, {"Bad", 0x00CC}, {"Never", struct_type(99)}}));
  table.add(udt(16, "Self", {{"A", 0x00C4}, {"Me", struct_type(16)}}));
  table.add(udt(17, "Ping", {{"Pong", struct_type(18)}}));
  table.add(udt(18, "Pong", {{"Ping", struct_type(17)}}));
  table.add(udt(19, "Empty", {}));
  table.fail(20, TransportError::timeout());

  const auto motor = udt_kind("Motor", {{"Run", scalar(DataType::Boolean)}, {"Sys", other()}});
  const auto inner = udt_kind("Inner", {{"X", scalar(DataType::Int16)}});
  const auto middle = udt_kind("Middle", {{"In", inner}, {"Ins", array(inner, {3, 0, 0}, 1)}});
  // The hidden member keeps its place in the layout: the others sit at 4, 8 and 12.
  auto hidden = udt_kind("Hidden", {{"ZZZZZZZZZ", scalar(DataType::Int32)},
                                    {"zzzzzzzzzzlow", scalar(DataType::Int32)},
                                    {"Vals", array(scalar(DataType::Float32), {8, 0, 0}, 1)}});
  for (auto& m : std::get<UdtKind>(hidden.v).members) m.offset += 4;
  const NodeCase cases[] = {
      {"scalar", sym("A", 0x00C4), scalar(DataType::Int32), ""},
      {"one dimension", sym("A", 0x20C4, {10, 0, 0}), array(scalar(DataType::Int32), {10, 0, 0}, 1), ""},
      {"two dimensions", sym("A", 0x40C4, {4, 5, 0}), array(scalar(DataType::Int32), {4, 5, 0}, 2), ""},
      {"three dimensions", sym("A", 0x60C4, {2, 3, 4}), array(scalar(DataType::Int32), {2, 3, 4}, 3), ""},
      {"all dimensions kept", sym("A", 0x20C4, {10, 7, 7}), array(scalar(DataType::Int32), {10, 7, 7}, 1), ""},
      {"system", sym("A", 0x1068), other(), ""},
      {"system with bit 15", sym("A", 0x9FCE), other(), ""},
      {"system array", sym("A", 0x3068, {2, 0, 0}), array(other(), {2, 0, 0}, 1), ""},
      {"unknown code", sym("A", 0x00CC), std::nullopt, "Transport error Codec error Unknown code 0xCC"},
      {"udt", sym("M", struct_type(10)), motor, ""},
      {"udt array", sym("M", static_cast<uint16_t>(0x2000 | struct_type(10)), {5, 0, 0}), array(motor, {5, 0, 0}, 1),
       ""},
      {"hidden members, member arrays", sym("H", struct_type(11)), hidden, ""},
      {"three levels", sym("O", struct_type(14)), udt_kind("Outer", {{"Mid", middle}, {"Also", inner}}), ""},
      {"unknown member code", sym("B", struct_type(15)), std::nullopt, "Transport error Codec error Unknown code 0xCC"},
      {"template that contains itself", sym("S", struct_type(16)), std::nullopt,
       "Transport error Codec error Template 16 contains itself"},
      {"templates that contain each other", sym("P", struct_type(17)), std::nullopt,
       "Transport error Codec error Template 17 contains itself"},
      {"no members", sym("E", struct_type(19)), udt_kind("Empty", {}), ""},
      {"template read failed", sym("T", struct_type(20)), std::nullopt, "Transport error Timeout error"},
  };

  rt::Runtime runtime(1);
  CachedUdtSource source(new_udt_cache(), table.reader());
  for (const auto& c : cases) {
    auto r = runtime.block_on(build_tag_node(c.entry, source));
    if (!c.kind) {
      ASSERT_FALSE(r) << c.label << ": " << describe(r->kind);
      EXPECT_EQ(r.error().to_string(), c.error) << c.label;
      continue;
    }
    ASSERT_TRUE(r) << c.label << ": " << r.error().to_string();
    EXPECT_EQ(r->name, c.entry.name) << c.label;
    EXPECT_EQ(r->kind, *c.kind) << c.label << ": " << describe(r->kind) << " vs " << describe(*c.kind);
  }
  // One read per template across all the builds; the member after a failing one is never read.
  for (uint16_t id : {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}) EXPECT_EQ(table.reads(id), 1) << id;
  EXPECT_EQ(table.reads(99), 0);
}

TEST(TagTree, HiddenMemberNames) {
  EXPECT_TRUE(is_hidden_member("ZZZZZZZZZZ"));
  EXPECT_TRUE(is_hidden_member("ZZZZZZZZZZx"));
  EXPECT_FALSE(is_hidden_member("ZZZZZZZZZ"));
  EXPECT_FALSE(is_hidden_member("zzzzzzzzzz"));
  EXPECT_FALSE(is_hidden_member("ZZZZZZZZZz"));
}
