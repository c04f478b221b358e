// A browse of a simulated ControlLogix through the bundled engine: controller tags, two
// programs, nested user-defined types and arrays of them, rendered end to end.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "browse/render.hpp"
#include "browse/tag_list.hpp"
#include "support/sim_browse.hpp"
#include "testkit/plcsim/plcsim.hpp"

using namespace morvane;
using namespace morvane::browse;
using json = nlohmann::json;

namespace {

using test::SimBrowse;
constexpr auto member = test::sim_member;

testkit::PlcSimConfig controller() {
  const json j = {
      {"plc", "controllogix"},
      {"udts", json::array({{{"name", "Inner"}, {"members", json::array({member("X", "INT")})}},
                            {{"name", "Middle"}, {"members", json::array({member("In", "Inner"), member("Vals", "DINT[4]")})}},
                            {{"name", "Motor"},
                             {"id", 300},
                             {"members", json::array({member("Speed", "REAL"), member("Mid", "Middle"), member("Run", "BOOL")})}}})},
      {"tags", json::array({"Counter:DINT", "Temps:REAL[10]", "Grid:INT[2,3]", {{"name", "M1"}, {"type", "Motor"}},
                            {{"name", "Motors"}, {"type", "Motor[3]"}}})},
      {"programs", json::array({{{"name", "Main"}, {"tags", json::array({"Local:REAL[4]", {{"name", "Mm"}, {"type", "Motor[2]"}}})}},
                                {{"name", "Aux"}, {"tags", json::array({"Flag:BOOL"})}}})},
  };
  auto cfg = testkit::load_config_json(j);
  cfg.path = "1,0";
  cfg.port = 0;
  return cfg;
}

json scalar(const std::string& name, const std::string& type) {
  return {{"name", name}, {"type", type}, {"properties", json::array()}};
}
json with_lengths(json node, std::vector<uint32_t> lengths) {
  json l = json::array();
  for (auto n : lengths) l.push_back({{"start", 0}, {"length", n}});
  node["arrayLengths"] = l;
  return node;
}
json udt(const std::string& name, const std::string& udt_name, json members) {
  return {{"name", name},
          {"type", "udt"},
          {"properties", json::array({{{"id", "udt_name"}, {"label", "UDT Name"}, {"value", udt_name}}})},
          {"tags", std::move(members)}};
}
json motor(const std::string& name) {
  const json inner = udt("In", "Inner", json::array({scalar("X", "int16")}));
  const json middle = udt("Mid", "Middle", json::array({inner, with_lengths(scalar("Vals", "int32"), {4})}));
  return udt(name, "Motor", json::array({scalar("Speed", "float32"), middle, scalar("Run", "boolean")}));
}
json scope(const std::string& name, const std::string& type, json tags) {
  return {{"name", name}, {"type", type}, {"properties", json::array()}, {"tags", std::move(tags)}};
}

}  // namespace

TEST(BrowseOverPlcSim, RendersTheControllersTree) {
  testkit::PlcSim sim(controller());
  sim.start();
  {
    SimBrowse rig(sim.port(), 3);
    auto reply = rig.runtime.block_on(request_device_tags(rig.tags, "PLC1"));
    ASSERT_TRUE(reply);
    auto rendered = render_reply(*reply);
    ASSERT_TRUE(rendered) << rendered.error();
    auto scopes = *rendered;
    std::sort(scopes.begin(), scopes.end(), [](const json& a, const json& b) { return a["name"] < b["name"]; });
    const json expected = json::array({
        scope("Aux", "program", json::array({scalar("Flag", "boolean")})),
        scope("Global", "global",
              json::array({scalar("Counter", "int32"), with_lengths(scalar("Temps", "float32"), {10}),
                           with_lengths(scalar("Grid", "int16"), {2, 3}), motor("M1"), with_lengths(motor("Motors"), {3})})),
        scope("Main", "program", json::array({with_lengths(scalar("Local", "float32"), {4}), with_lengths(motor("Mm"), {2})})),
    });
    EXPECT_EQ(json(scopes), expected) << json(scopes).dump(1);
    // The controller's listing and each program's; Motor, Middle and Inner once each.
    EXPECT_EQ(SimBrowse::listings(), 3);
    EXPECT_EQ(SimBrowse::templates(), 3);
  }
  sim.stop();
}
