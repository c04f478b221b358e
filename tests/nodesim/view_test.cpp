// node-sim --view: the screen a person watches, as text.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nodesim/view.hpp"

namespace morvane::nodesim {
namespace {

using json = nlohmann::json;

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool has_line(const std::vector<std::string>& lines, const std::string& start) {
  for (const auto& l : lines)
    if (l.rfind(start, 0) == 0) return true;
  return false;
}

// The demo's screen: sixteen tags, long log lines, the replies and a tree.
LiveView demo_screen() {
  LiveView v;
  for (int i = 0; i < 16; ++i)
    v.on_event(json{{"path", "Plant/Logix/AVeryLongTagNameThatGoesOn" + std::to_string(i)},
                    {"value", 12345.678},
                    {"quality", 192},
                    {"ts", 1700000000123}});
  v.on_event(json{{"path", "Plant/SLC/N7/0"}, {"value", nullptr}, {"quality", 24}, {"ts", nullptr}});
  v.on_event(json{{"reply", "write"}, {"id", 0}, {"ok", true}});
  v.on_event(json{{"reply", "call"}, {"id", 1}, {"method", "getTagValue"}, {"ok", true}, {"value", 75}});
  json tree = json::array();
  for (int i = 0; i < 12; ++i)
    tree.push_back(json{{"name", "Tag" + std::to_string(i)}, {"type", "DINT"}, {"arrayLengths", {{{"length", 5}}}}});
  v.on_event(json{{"reply", "call"}, {"id", 2}, {"method", "getTagsTree"}, {"ok", true}, {"value", tree}});
  for (int i = 0; i < 30; ++i)
    v.on_event(json{{"log", 1}, {"fmt", "line " + std::to_string(i) + std::string(120, 'x')}});
  return v;
}

TEST(LiveView, FitsTheTerminalWithoutWrapping) {
  const auto v = demo_screen();
  for (auto [w, h] : {std::pair<std::size_t, std::size_t>{80, 24}, {60, 12}, {120, 40}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    auto s = v.render(w, h);
    auto lines = lines_of(s);
    EXPECT_LE(lines.size(), h);
    EXPECT_NE(s.back(), '\n');  // a full screen does not scroll
    for (const auto& l : lines) EXPECT_LE(l.size(), w) << l;
  }
}

TEST(LiveView, ShowsEveryTagTheRepliesByMethodAndABadQuality) {
  auto lines = lines_of(demo_screen().render(80, 24));
  EXPECT_TRUE(has_line(lines, "getTagValue #1: ok 75"));
  EXPECT_TRUE(has_line(lines, "write #0: ok"));
  EXPECT_TRUE(has_line(lines, "getTagsTree #2: ok, the tree below"));
  EXPECT_TRUE(has_line(lines, "getTagsTree: Tag0 DINT[5], Tag1 DINT[5]"));
  EXPECT_TRUE(has_line(lines, "module: line 29"));  // the newest log line
  std::size_t rows = 0;
  bool bad = false;
  for (const auto& l : lines) {
    rows += l.find("192 good") != std::string::npos;
    bad = bad || (l.rfind("Plant/SLC/N7/0", 0) == 0 && l.find("24 comm failure") != std::string::npos);
  }
  EXPECT_EQ(rows, 16u);
  EXPECT_TRUE(bad);
}

}  // namespace
}  // namespace morvane::nodesim
