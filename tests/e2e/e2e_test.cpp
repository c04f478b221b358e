// The module end to end: the morvane program started by node-sim, polling plc-sim, all on
// 127.0.0.1. Each test waits on what node-sim prints; limits are generous.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "procs.hpp"

namespace e2e {
namespace {

// A ControlLogix with a counter, an array of reals and a flag.
std::vector<std::string> plant() {
  return {"--plc", "controllogix", "--path", "1,0", "--tag", "Counter:DINT", "--tag", "Temps:REAL[10]",
          "--tag", "Flag:BOOL", "--tag", "Name:STRING"};
}

json device(int port) {
  return json{{"enabled", true},
              {"connection", {{"plc", "ControlLogix"}, {"ip", "127.0.0.1"}, {"port", port}, {"path", "1,0"}}},
              {"blockSize", 10},
              {"timeout", 1000},
              {"retries", 1}};
}

json tag(std::string path, std::string variable, std::string type, int rate, std::optional<int> index = std::nullopt) {
  json ext{{"device", "plc1"}, {"variableName", variable}, {"type", type}, {"rate", rate},
           {"structType", index ? "array" : "single"}};
  if (index) ext["index"] = *index;
  return json{{"fullPath", path}, {"type", "f64"}, {"extension", ext}};
}

// Counter, Temps[0..2] (one block) and Flag: three blocks.
json model() {
  return json::array({tag("Counter", "Counter", "int32", 200), tag("Temps/0", "Temps", "float32", 200, 0),
                      tag("Temps/1", "Temps", "float32", 200, 1), tag("Temps/2", "Temps", "float32", 200, 2),
                      tag("Flag", "Flag", "boolean", 200)});
}

std::set<std::string> paths_of(const json& m) {
  std::set<std::string> out;
  for (const auto& t : m) out.insert(t["fullPath"].get<std::string>());
  return out;
}

bool is_update(const json& e) { return e.contains("path") && e.contains("quality"); }

// Updates of each path with `quality` among events[from..].
std::map<std::string, int> count_quality(const std::vector<json>& ev, int quality, std::size_t from = 0) {
  std::map<std::string, int> out;
  for (std::size_t i = from; i < ev.size(); ++i)
    if (is_update(ev[i]) && ev[i]["quality"] == quality) ++out[ev[i]["path"].get<std::string>()];
  return out;
}

bool each_at_least(const std::map<std::string, int>& counts, const std::set<std::string>& paths, int n) {
  return std::all_of(paths.begin(), paths.end(), [&](const std::string& p) {
    auto it = counts.find(p);
    return it != counts.end() && it->second >= n;
  });
}

json info_logs() { return json{{"subscriptions", json::array({json{{"id", 1}, {"level", 2}}})}}; }

std::string describe(NodeSim& node) { return node.errors(); }

std::string tail(const std::string& s, std::size_t n = 1500) { return s.size() > n ? s.substr(s.size() - n) : s; }

// Which qualities each path had from event `from` on, for failure messages.
std::string qualities(const std::vector<json>& ev, std::size_t from) {
  std::map<std::string, std::map<int, int>> seen;
  for (std::size_t i = from; i < ev.size(); ++i)
    if (is_update(ev[i]) && ev[i]["quality"].is_number()) ++seen[ev[i]["path"].get<std::string>()][ev[i]["quality"].get<int>()];
  return json(seen).dump() + "\n";
}

TEST(EndToEnd, StartsUpPollsAnswersCallsWritesAndStops) {
  TempDir dir;
  PlcSim plc(plant(), dir.path);
  ASSERT_TRUE(plc.start());
  json calls = json::array();
  auto call = [&](const char* method, json args, json expect) {
    calls.push_back(json{{"after", "signal:1"}, {"call", {{"method", method}, {"args", args}}}, {"expect", expect}});
  };
  call("getAllDevices", json::array(), {{"ok", true}, {"value", json::array({"plc1"})}});
  call("getAllDevices", json::array({"\"x\""}),
       {{"ok", false}, {"error", "invalid argument count for call method: expected 0, found 1"}});
  call("getDeviceInfo", json::array({"\"plc1\""}), {{"ok", true}});
  call("getDeviceInfo", json::array({"\"nope\""}), {{"ok", false}, {"error", "Bad config nope"}});
  call("getTagValue", json::array({"\"plc1\"", "\"int32\"", "\"Counter\""}), {{"ok", true}});
  call("getTagValue", json::array({"\"plc1\"", "\"INT32\"", "\"Counter\""}), {{"ok", false}, {"error", "Invalid type"}});
  call("getTagValue", json::array({"\"plc1\"", "\"int32\"", "\"Counter&elem_count=9\""}),
       {{"ok", false}, {"error", "Transport error Codec error invalid PLC tag name \"Counter&elem_count=9\""}});
  call("getTagsTree", json::array({"\"plc1\""}), {{"ok", true}});
  call("getTagsTree", json::array(), {{"ok", false}, {"error", "invalid argument count for call method: expected 1, found 0"}});
  json steps = calls;
  steps.push_back(json{{"after", "signal:1"}, {"write", {{"path", "Counter"}, {"value", 77}}}, {"expect", {{"ok", true}}}});
  steps.push_back(json{{"after", "signal:1"}, {"write", {{"path", "Nowhere"}, {"value", 1}}},
                       {"expect", {{"ok", false}, {"error", "Tag not found Nowhere"}}}});
  steps.push_back(json{{"after", "signal:2"}, {"stop", true}});
  NodeSim node(dir.path, json{{"config", {{"plc1", device(plc.port())}}}, {"tag_model", model()}},
               json{{"handshake", info_logs()}, {"steps", steps}, {"expect", {{"exit_status", 0}}}});
  ASSERT_TRUE(node.start());
  const auto paths = paths_of(model());

  // Every configured tag is published good, with a timestamp, again and again.
  ASSERT_TRUE(node.wait_events([&](const auto& ev) { return each_at_least(count_quality(ev, 192), paths, 10); }))
      << describe(node);
  for (const auto& e : node.all_events())
    if (is_update(e) && e["quality"] == 192) EXPECT_TRUE(e["ts"].is_number()) << e.dump();

  node.child().signal(SIGUSR1);
  ASSERT_TRUE(node.wait_events([&](const auto& ev) {
    int replies = 0;
    bool written = false;
    for (const auto& e : ev) {
      replies += e.contains("reply");
      written = written || (is_update(e) && e["path"] == "Counter" && e["value"] == 77);
    }
    return replies == static_cast<int>(calls.size()) + 2 && written;
  })) << describe(node);

  auto before_stop = std::chrono::steady_clock::now();
  node.child().signal(SIGUSR1);
  auto status = node.child().wait_exit(30s);
  auto took = std::chrono::steady_clock::now() - before_stop;
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << describe(node);
  EXPECT_LT(took, 5s);  // the stop is bounded at 5 s
  json stats = plc.stop();

  auto ev = node.all_events();
  // Start-up as the node saw it: LoadConfig naming the instance, then SubscribeModel, then the model.
  std::optional<std::size_t> load, subscribe;
  for (std::size_t i = 0; i < ev.size(); ++i) {
    if (ev[i].value("request", "") == "LoadConfig" && !load) {
      load = i;
      EXPECT_EQ(ev[i]["module"], "e2e1");
    }
    if (ev[i].value("request", "") == "SubscribeModel" && !subscribe) subscribe = i;
  }
  ASSERT_TRUE(load && subscribe);
  EXPECT_LT(*load, *subscribe);
  // The handshake's log subscription may start forwarding just after "Starting...": the
  // start-up lines are read from the module's log file.
  auto log = node.module_log();
  auto starting = log.find("Starting...");
  auto started = log.find("Module started");
  ASSERT_NE(starting, std::string::npos) << log;
  ASSERT_NE(started, std::string::npos) << log;
  EXPECT_LT(starting, started);
  EXPECT_NE(log.find("Stopping..."), std::string::npos) << log;
  std::optional<std::size_t> stopping;
  for (std::size_t i = 0; i < ev.size() && !stopping; ++i)
    if (ev[i].value("sent", "") == "stop") stopping = i;
  ASSERT_TRUE(stopping);
  // After the stop event at most what one polling cycle had on its way.
  std::size_t late = 0;
  for (std::size_t i = *stopping; i < ev.size(); ++i) late += is_update(ev[i]);
  EXPECT_LE(late, paths.size());

  // One transport read per block per period: three blocks, plus the call's read and the
  // write's element read.
  int periods = 0;
  for (const auto& [p, n] : count_quality(ev, 192)) periods = std::max(periods, n);
  std::uint64_t reads = stats["requests"].value("read_tag", 0) + stats["requests"].value("read_tag_fragmented", 0);
  EXPECT_LE(reads, 3u * (periods + 2) + 4) << stats.dump();
  EXPECT_GE(reads, 3u * (periods - 2)) << stats.dump();
}

TEST(EndToEnd, AnUnreadableConfigurationIsFatal) {
  TempDir dir;
  NodeSim node(dir.path, json{{"config", "not a device map"}, {"tag_model", json::array()}},
               json{{"expect", {{"exit_status", 101}}}});
  ASSERT_TRUE(node.start());
  auto status = node.child().wait_exit(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << describe(node);  // node-sim's checks held, the module's 101 among them
  for (const auto& e : node.all_events()) EXPECT_NE(e.value("request", ""), "SubscribeModel");
  EXPECT_NE(node.module_log().find("Unhandled panic"), std::string::npos) << node.module_log();
}

// Without an instance name logging cannot start: "Error: ..." on standard error, status 1,
// and no attempt to reach a node.
TEST(EndToEnd, WithoutAnInstanceNameTheModuleEndsWithStatus1) {
  TempDir dir;
  ::unsetenv("QX_MODULE_NAME");
  ::setenv("BOOTSTRAP_SOCKET", "1", 1);  // a port nobody listens on, should it try
  Child module;
  ASSERT_TRUE(module.start({MORVANE_PATH}, (dir.path / "err.txt").string()));
  auto status = module.wait_exit(30s);
  ::unsetenv("BOOTSTRAP_SOCKET");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  std::ifstream in(dir.path / "err.txt");
  std::string err((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(err.rfind("Error: ", 0), 0u) << err;
}

TEST(EndToEnd, ANewTagModelKeepsUnchangedTagsGood) {
  TempDir dir;
  PlcSim plc(plant(), dir.path);
  ASSERT_TRUE(plc.start());
  json first = json::array({tag("A", "Counter", "int32", 200), tag("B", "Temps", "float32", 200, 0),
                            tag("C", "Temps", "float32", 200, 1)});
  json second = json::array({tag("A", "Counter", "int32", 200), tag("C", "Temps", "float32", 300, 1),
                             tag("D", "Flag", "boolean", 200)});
  NodeSim node(dir.path, json{{"config", {{"plc1", device(plc.port())}}}, {"tag_model", first}},
               json{{"handshake", info_logs()},
                    {"steps", json::array({json{{"after", "signal:1"}, {"tag_model", second}},
                                           json{{"after", "signal:2"}, {"stop", true}}})},
                    {"expect", {{"exit_status", 0}}}});
  ASSERT_TRUE(node.start());
  ASSERT_TRUE(node.wait_events([&](const auto& ev) { return each_at_least(count_quality(ev, 192), paths_of(first), 3); }))
      << describe(node);
  std::size_t from = node.all_events().size();
  node.child().signal(SIGUSR1);
  ASSERT_TRUE(node.wait_events([&](const auto& ev) {
    return ev.size() > from && each_at_least(count_quality(ev, 192, from), {"A", "C", "D"}, 10);
  })) << describe(node);
  node.child().signal(SIGUSR1);
  auto status = node.child().wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << describe(node);

  auto ev = node.all_events();
  EXPECT_NE(node.module_log().find("Created: 1, removed: 1 and updated: 2 from last config."), std::string::npos);
  std::size_t b_after = 0;
  for (std::size_t i = from; i < ev.size(); ++i) {
    if (!is_update(ev[i])) continue;
    EXPECT_EQ(ev[i]["quality"], 192) << "no bad quality for any tag across the change: " << ev[i].dump();
    b_after += ev[i]["path"] == "B";
  }
  EXPECT_LE(b_after, 1u);  // B removed: at most a read already on its way
}

// quality 24 while the controller is gone, good values again once it is back: the same
// restart whether it went away while polled or was not there when the module started.
void restart_case(bool down_at_start) {
  TempDir dir;
  PlcSim plc(plant(), dir.path);
  ASSERT_TRUE(plc.start());
  if (down_at_start) plc.stop();
  NodeSim node(dir.path, json{{"config", {{"plc1", device(plc.port())}}}, {"tag_model", model()}},
               json{{"steps", json::array({json{{"after", "signal:1"}, {"stop", true}}})}, {"expect", {{"exit_status", 0}}}});
  ASSERT_TRUE(node.start());
  const auto paths = paths_of(model());
  if (!down_at_start) {
    ASSERT_TRUE(node.wait_events([&](const auto& ev) { return each_at_least(count_quality(ev, 192), paths, 3); }))
        << describe(node);
    plc.stop();
  }
  std::size_t from = down_at_start ? 0 : node.all_events().size();
  ASSERT_TRUE(node.wait_events([&](const auto& ev) { return each_at_least(count_quality(ev, 24, from), paths, 2); }))
      << qualities(node.all_events(), from) << describe(node) << tail(node.module_log());
  for (const auto& e : node.all_events())
    if (is_update(e) && e["quality"] != 192) EXPECT_TRUE(e["value"].is_null() && e["ts"].is_null()) << e.dump();
  ASSERT_TRUE(plc.start());
  std::size_t back = node.all_events().size();
  ASSERT_TRUE(node.wait_events([&](const auto& ev) { return each_at_least(count_quality(ev, 192, back), paths, 3); }, 90s))
      << describe(node);
  node.child().signal(SIGUSR1);
  auto status = node.child().wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << describe(node);
  plc.stop();
}

TEST(EndToEnd, APlcStoppedAndRestartedComesBackGood) { restart_case(false); }
TEST(EndToEnd, APlcDownAtStartTurnsGoodWhenItComesUp) { restart_case(true); }

// A supervisor's or a console's signal stops the module as the node's stop event does.
TEST(EndToEnd, SigtermAndSigintStopTheModuleInOrder) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    PlcSim plc(plant(), dir.path);
    ASSERT_TRUE(plc.start());
    NodeSim node(dir.path, json{{"config", {{"plc1", device(plc.port())}}}, {"tag_model", model()}},
                 json{{"steps", json::array()}, {"expect", {{"exit_status", 0}}}});
    ASSERT_TRUE(node.start());
    ASSERT_TRUE(node.wait_events([&](const auto& ev) { return each_at_least(count_quality(ev, 192), paths_of(model()), 2); }))
        << describe(node);
    pid_t module = node.module_pid();
    ASSERT_GT(module, 0);
    auto before = std::chrono::steady_clock::now();
    ::kill(module, sig);
    auto status = node.child().wait_exit(30s);
    auto took = std::chrono::steady_clock::now() - before;
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << describe(node);
    EXPECT_LT(took, 5s);
    auto log = node.module_log();
    auto stopping = log.find("Stopping...");
    EXPECT_NE(stopping, std::string::npos) << tail(log);
    EXPECT_EQ(log.find("Unhandled panic"), std::string::npos) << tail(log);
    plc.stop();
  }
}

// Updates of each path with a quality other than good among events[from..].
std::map<std::string, int> count_bad(const std::vector<json>& ev, std::size_t from = 0) {
  std::map<std::string, int> out;
  for (std::size_t i = from; i < ev.size(); ++i)
    if (is_update(ev[i]) && ev[i]["quality"] != 192) ++out[ev[i]["path"].get<std::string>()];
  return out;
}

// The controller spoils the first reads of every block (those made while their libplctag tags
// are created); the device turns good by itself, with the one tag model it was given.
TEST(EndToEnd, ADeviceWhoseFirstReadsFailedTurnsGoodWithoutANewTagModel) {
  TempDir dir;
  auto args = plant();
  for (const char* kind : {"read_tag_fragmented", "multiple_service_packet"})
    args.insert(args.end(), {"--bad-reply", std::string("general_status_ff:") + kind + ":4"});
  PlcSim plc(args, dir.path);
  ASSERT_TRUE(plc.start());
  NodeSim node(dir.path, json{{"config", {{"plc1", device(plc.port())}}}, {"tag_model", model()}},
               json{{"steps", json::array({json{{"after", "signal:1"}, {"stop", true}}})}, {"expect", {{"exit_status", 0}}}});
  ASSERT_TRUE(node.start());
  const auto paths = paths_of(model());
  ASSERT_TRUE(node.wait_events([&](const auto& ev) { return each_at_least(count_bad(ev), paths, 1); }))
      << qualities(node.all_events(), 0) << describe(node);
  ASSERT_TRUE(node.wait_events([&](const auto& ev) { return each_at_least(count_quality(ev, 192), paths, 3); }, 60s))
      << qualities(node.all_events(), 0) << describe(node) << tail(node.module_log());
  node.child().signal(SIGUSR1);
  auto status = node.child().wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << describe(node);
  plc.stop();
}

// A tag the controller does not have when the module starts turns good once the controller has
// it, while the device's other tags stay good meanwhile.
TEST(EndToEnd, ATagTheControllerGainsLaterTurnsGood) {
  TempDir dir;
  PlcSim before(plant(), dir.path);
  ASSERT_TRUE(before.start());
  json tags = json::array({tag("Counter", "Counter", "int32", 200), tag("Later", "Later", "int32", 200)});
  NodeSim node(dir.path, json{{"config", {{"plc1", device(before.port())}}}, {"tag_model", tags}},
               json{{"steps", json::array({json{{"after", "signal:1"}, {"stop", true}}})}, {"expect", {{"exit_status", 0}}}});
  ASSERT_TRUE(node.start());
  ASSERT_TRUE(node.wait_events([&](const auto& ev) {
    return each_at_least(count_quality(ev, 192), {"Counter"}, 3) && each_at_least(count_bad(ev), {"Later"}, 3);
  })) << qualities(node.all_events(), 0) << describe(node);
  before.stop();
  auto args = plant();
  args.insert(args.end(), {"--tag", "Later:DINT"});
  PlcSim after(args, dir.path, before.port());
  ASSERT_TRUE(after.start());
  const std::size_t back = node.all_events().size();
  ASSERT_TRUE(node.wait_events([&](const auto& ev) { return each_at_least(count_quality(ev, 192, back), {"Counter", "Later"}, 3); },
                               60s))
      << qualities(node.all_events(), back) << describe(node) << tail(node.module_log());
  node.child().signal(SIGUSR1);
  auto status = node.child().wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << describe(node);
  after.stop();
}

TEST(EndToEnd, TheNodeClosingTheConnectionEndsTheModuleCleanly) {
  TempDir dir;
  PlcSim plc(plant(), dir.path);
  ASSERT_TRUE(plc.start());
  NodeSim node(dir.path, json{{"config", {{"plc1", device(plc.port())}}}, {"tag_model", model()}},
               json{{"steps", json::array({json{{"after", "signal:1"}, {"close", true}}})},
                    {"expect", {{"exit_status", 0}}}});
  ASSERT_TRUE(node.start());
  ASSERT_TRUE(node.wait_events([&](const auto& ev) { return each_at_least(count_quality(ev, 192), paths_of(model()), 2); }))
      << describe(node);
  node.child().signal(SIGUSR1);
  auto status = node.child().wait_exit(30s);  // node-sim gives the module 5 s after the close
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << describe(node);
  auto log = node.module_log();
  EXPECT_NE(log.find("Link to the node ended"), std::string::npos) << log;
  EXPECT_EQ(log.find("Stopping..."), std::string::npos);
  plc.stop();
}

// A stop sent right behind a large tag model is honoured within the stop's bound of 5 s: the
// model is applied in time linear in its size, and nothing holds up the stop meanwhile.
TEST(EndToEnd, AStopRightAfterALargeModelEndsTheModuleInTime) {
  TempDir dir;
  constexpr int kTags = 100'000;
  json big = json::array();
  for (int t = 0; t < kTags; ++t)
    big.push_back(tag("A" + std::to_string(t / 1000) + "/" + std::to_string(t % 1000), "A" + std::to_string(t / 1000),
                      "int32", 1000, t % 1000));
  // Nobody listens on port 1: the reads fail, which costs the stop nothing.
  NodeSim node(dir.path, json{{"config", {{"plc1", device(1)}}}, {"tag_model", big}},
               json{{"steps", json::array({json{{"after", "model"}, {"stop", true}}})},
                    {"expect", {{"exit_status", 0}}}});
  ASSERT_TRUE(node.start(120));
  ASSERT_TRUE(node.wait_events([](const auto& ev) {
    return std::any_of(ev.begin(), ev.end(), [](const json& e) { return e.value("sent", "") == "stop"; });
  }, 120s)) << describe(node);
  const auto sent = std::chrono::steady_clock::now();
  auto status = node.child().wait_exit(60s);
  const auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << describe(node);
  EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_NE(node.module_log().find("Stopping..."), std::string::npos);
}

// Tags the module cannot serve are told BAD_CONFIG_ERROR once when the model is applied and then
// left alone; a later model that makes one servable brings it good.
TEST(EndToEnd, UnservableTagsGetOneBadConfigUpdate) {
  TempDir dir;
  PlcSim plc(plant(), dir.path);
  ASSERT_TRUE(plc.start());
  json off = device(plc.port());
  off["enabled"] = false;
  auto on_device = [](json t, const char* dev) {
    t["extension"]["device"] = dev;
    return t;
  };
  json first = json::array({tag("Counter", "Counter", "int32", 200), on_device(tag("Off", "Counter", "int32", 200), "plc2"),
                            on_device(tag("Nowhere", "Counter", "int32", 200), "plc9"), tag("Rate0", "Flag", "boolean", 0),
                            tag("Refused", "Co&unter", "int32", 200)});
  json second = first;
  second[3] = tag("Rate0", "Flag", "boolean", 200);
  NodeSim node(dir.path, json{{"config", {{"plc1", device(plc.port())}, {"plc2", off}}}, {"tag_model", first}},
               json{{"steps", json::array({json{{"after", "signal:1"}, {"tag_model", second}},
                                           json{{"after", "signal:2"}, {"stop", true}}})},
                    {"expect", {{"exit_status", 0}}}});
  ASSERT_TRUE(node.start());
  const std::set<std::string> bad{"Off", "Nowhere", "Rate0", "Refused"};
  ASSERT_TRUE(node.wait_events([&](const auto& ev) {
    return each_at_least(count_quality(ev, 4), bad, 1) && each_at_least(count_quality(ev, 192), {"Counter"}, 5);
  })) << describe(node);
  // Five polls of Counter later, nothing more for the unservable tags.
  auto ev = node.all_events();
  for (const auto& e : ev)
    if (is_update(e) && bad.count(e["path"].get<std::string>())) {
      EXPECT_EQ(e["quality"], 4) << e.dump();
      EXPECT_TRUE(e["value"].is_null()) << e.dump();
    }
  for (const auto& [path, n] : count_quality(ev, 4)) EXPECT_EQ(n, 1) << path << "\n" << qualities(ev, 0);

  const std::size_t mark = ev.size();
  node.child().signal(SIGUSR1);
  ASSERT_TRUE(node.wait_events([&](const auto& ev) { return each_at_least(count_quality(ev, 192, mark), {"Rate0"}, 1); }))
      << describe(node) << qualities(node.all_events(), mark);
  node.child().signal(SIGUSR1);
  auto status = node.child().wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << describe(node);
  plc.stop();
}

// An entry nested deeper than the module reads is reported with its path, and the model is
// rejected as for any unreadable entry; a later good model is applied.
TEST(EndToEnd, ATooDeepEntryIsReportedAndItsModelRejected) {
  TempDir dir;
  PlcSim plc(plant(), dir.path);
  ASSERT_TRUE(plc.start());
  json deep = tag("Deep", "Counter", "int32", 200);
  json inner = 1;
  for (int i = 0; i < 200; ++i) inner = json::array({inner});
  deep["extension"]["extra"] = inner;
  NodeSim node(dir.path,
               json{{"config", {{"plc1", device(plc.port())}}},
                    {"tag_model", json::array({tag("Counter", "Counter", "int32", 200), deep})}},
               json{{"steps", json::array({json{{"after", "log:nesting deeper"}, {"tag_model", model()}},
                                           json{{"after", "signal:1"}, {"stop", true}}})},
                    {"handshake", info_logs()},
                    {"expect", {{"exit_status", 0}}}});
  ASSERT_TRUE(node.start());
  ASSERT_TRUE(node.wait_events([&](const auto& ev) { return each_at_least(count_quality(ev, 192), paths_of(model()), 1); }))
      << describe(node);
  node.child().signal(SIGUSR1);
  ASSERT_TRUE(node.child().wait_exit(30s));
  const auto log = node.module_log();
  EXPECT_NE(log.find("Bad config Bad config Deserialization error: nesting deeper than 128 levels [tag=Deep]"),
            std::string::npos)
      << tail(log);
  EXPECT_NE(log.find("Created: 5, removed: 0 and updated: 0 from last config."), std::string::npos) << tail(log);
  plc.stop();
}

}  // namespace
}  // namespace e2e
