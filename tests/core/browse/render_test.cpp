// The getTagsTree shapes, checked as JSON values.
#include <gtest/gtest.h>

#include <algorithm>

#include "browse/render.hpp"
#include "support.hpp"

using namespace morvane;
using namespace morvane::browse;
using namespace morvane::browse::test;
using json = nlohmann::json;

namespace {

TagNode node(std::string name, TagNodeKind kind) { return TagNode{std::move(name), std::move(kind)}; }

const json kNoProps = json::array();
json udt_props(const std::string& name) {
  return json::array({{{"id", "udt_name"}, {"label", "UDT Name"}, {"value", name}}});
}

}  // namespace

TEST(Render, NodeShapes) {
  const auto motor = udt_kind("Motor", {{"Run", scalar(DataType::Boolean)}, {"Sys", other()}});
  const json motor_members = json::array({{{"name", "Run"}, {"type", "boolean"}, {"properties", kNoProps}}, json::object()});
  struct Case {
    const char* label;
    TagNode node;
    json expected;
  };
  const Case cases[] = {
      {"scalar", node("A", scalar(DataType::Int32)), {{"name", "A"}, {"type", "int32"}, {"properties", kNoProps}}},
      {"short string", node("S", scalar(DataType::ShortString)),
       {{"name", "S"}, {"type", "short_string"}, {"properties", kNoProps}}},
      {"two dimensions, the third not rendered", node("F", array(scalar(DataType::Float32), {4, 5, 9}, 2)),
       {{"name", "F"},
        {"type", "float32"},
        {"properties", kNoProps},
        {"arrayLengths", json::array({{{"start", 0}, {"length", 4}}, {{"start", 0}, {"length", 5}}})}}},
      {"udt", node("M", motor),
       {{"name", "M"}, {"type", "udt"}, {"properties", udt_props("Motor")}, {"tags", motor_members}}},
      {"array of udt, members once", node("Ms", array(motor, {3, 0, 0}, 1)),
       {{"name", "Ms"},
        {"type", "udt"},
        {"properties", udt_props("Motor")},
        {"tags", motor_members},
        {"arrayLengths", json::array({{{"start", 0}, {"length", 3}}})}}},
      {"nested udt with a member array",
       node("O", udt_kind("Outer", {{"In", udt_kind("Inner", {{"V", array(scalar(DataType::UInt16), {8, 0, 0}, 1)}})}})),
       {{"name", "O"},
        {"type", "udt"},
        {"properties", udt_props("Outer")},
        {"tags", json::array({{{"name", "In"},
                               {"type", "udt"},
                               {"properties", udt_props("Inner")},
                               {"tags", json::array({{{"name", "V"},
                                                      {"type", "uint16"},
                                                      {"properties", kNoProps},
                                                      {"arrayLengths", json::array({{{"start", 0}, {"length", 8}}})}}})}}})}}},
      {"other", node("X", other()), json::object()},
      {"array of other", node("X", array(other(), {2, 3, 4}, 3)),
       {{"arrayLengths",
         json::array({{{"start", 0}, {"length", 2}}, {{"start", 0}, {"length", 3}}, {{"start", 0}, {"length", 4}}})}}},
  };
  for (const auto& c : cases) EXPECT_EQ(render_tag_node(c.node), c.expected) << c.label << "\n" << render_tag_node(c.node).dump();
  // Lengths are unsigned numbers.
  EXPECT_TRUE(render_array_lengths({7, 0, 0}, 1)[0]["length"].is_number_unsigned());
}

TEST(Render, Scopes) {
  TagTree tree;
  tree["Global"] = {node("A", scalar(DataType::Int32)), node("Sys", other()), node("SysArr", array(other(), {2, 0, 0}, 1))};
  tree["global"] = {};
  tree["Global2"] = {};
  tree["Program:Global"] = {node("L", scalar(DataType::Boolean))};
  auto scopes = render_tree(tree);
  std::sort(scopes.begin(), scopes.end(), [](const json& a, const json& b) { return a["name"] < b["name"]; });
  const json expected = json::array({
      {{"name", "Global"},
       {"type", "global"},
       {"properties", kNoProps},
       {"tags", json::array({{{"name", "A"}, {"type", "int32"}, {"properties", kNoProps}},
                             {{"arrayLengths", json::array({{{"start", 0}, {"length", 2}}})}}})}},
      {{"name", "Global2"}, {"type", "program"}, {"properties", kNoProps}, {"tags", json::array()}},
      {{"name", "Program:Global"},
       {"type", "program"},
       {"properties", kNoProps},
       {"tags", json::array({{{"name", "L"}, {"type", "boolean"}, {"properties", kNoProps}}})}},
      {{"name", "global"}, {"type", "program"}, {"properties", kNoProps}, {"tags", json::array()}},
  });
  EXPECT_EQ(json(scopes), expected) << json(scopes).dump(1);

  TagTree empty;
  empty["Global"] = {};
  EXPECT_EQ(json(render_tree(empty)),
            json::array({{{"name", "Global"}, {"type", "global"}, {"properties", kNoProps}, {"tags", json::array()}}}));
}

TEST(Render, ErrorReplies) {
  EXPECT_EQ(render_reply(Err{TagListError::bad_config("PLC9")}).error(), "Bad config PLC9");
  EXPECT_EQ(render_reply(Err{TagListError::from_transport(TransportError::timeout())}).error(),
            "Transport error Timeout error");
}
