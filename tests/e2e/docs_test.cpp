// The documentation as a user meets it: each file shown in a page equals the file it names, and
// each command block runs as written, with the build folder, scratch folders and free ports put
// in where the text names fixed ones. Builds are configured for real and then only dry-run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "procs.hpp"

namespace e2e {
namespace {

const fs::path kSource = SOURCE_DIR;
const std::string kBuild = BUILD_DIR;

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

struct Block {
  std::string lang;
  std::string text;  // the lines between the fences, each ending in a newline
  std::string shows;  // the file named by a "<!-- file: PATH -->" line just before it
};

std::vector<Block> fenced_blocks(const std::string& md) {
  std::vector<Block> out;
  std::istringstream in(md);
  std::string line, last;
  std::optional<Block> open;
  static const std::regex shows(R"(^<!-- file: (\S+) -->$)");
  while (std::getline(in, line)) {
    if (line.rfind("```", 0) == 0) {
      if (open) {
        out.push_back(std::move(*open));
        open.reset();
      } else {
        open = Block{line.substr(3), "", ""};
        std::smatch m;
        if (std::regex_match(last, m, shows)) open->shows = m[1];
      }
    } else if (open) {
      open->text += line + "\n";
    }
    if (!line.empty()) last = line;
  }
  return out;
}

// Commands of a shell block: continued lines joined, "&&" chains split.
std::vector<std::string> commands(const std::string& block) {
  std::vector<std::string> out;
  std::istringstream in(block);
  std::string line, cmd;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\\') {
      cmd += line.substr(0, line.size() - 1);
      continue;
    }
    cmd += line;
    std::string::size_type from = 0;
    for (;;) {
      auto at = cmd.find("&&", from);
      std::string part = cmd.substr(from, at == std::string::npos ? std::string::npos : at - from);
      part = std::regex_replace(part, std::regex(R"(^\s+|\s+$)"), "");
      part = std::regex_replace(part, std::regex(R"(\s+)"), " ");
      if (!part.empty()) out.push_back(part);
      if (at == std::string::npos) break;
      from = at + 2;
    }
    cmd.clear();
  }
  return out;
}

bool starts(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::vector<std::string> in_source(const std::string& cmd) {
  return {"/bin/bash", "-c", "cd '" + kSource.string() + "' && exec " + cmd};
}

// Runs one page's shell blocks in order, like a user at the top of the repository.
class Session {
 public:
  explicit Session(std::string page) : page_(std::move(page)) {}

  void run(const std::string& cmd) {
    SCOPED_TRACE(page_ + ": " + cmd);
    expect_built(cmd);
    if (starts(cmd, "cmake -S . -B ")) return configure(cmd);
    if (starts(cmd, "ninja -C ")) return dry_build(cmd);
    if (starts(cmd, "build/bench/")) return bench_program(cmd);
    if (starts(cmd, "build/dev/testkit/plcsim/plc-sim ")) return plc_sim(cmd);
    if (starts(cmd, "build/dev/testkit/nodesim/node-sim ")) return node_sim(cmd);
    if (starts(cmd, "scripts/")) {
      // These run this very suite or are covered by their own test; they must be there.
      const auto script = kSource / cmd.substr(0, cmd.find(' '));
      EXPECT_EQ(::access(script.c_str(), X_OK), 0) << script;
      return;
    }
    ADD_FAILURE() << "a command nothing here runs: add it to this test";
  }

  struct NodeRun {
    json config, script;
    std::vector<json> events;
  };
  const std::vector<NodeRun>& node_runs() const { return node_runs_; }

 private:
  std::string scratch_for(const std::string& dir) {
    auto it = builds_.find(dir);
    if (it != builds_.end()) return it->second;
    return builds_[dir] = (scratch_.path / ("build" + std::to_string(builds_.size()))).string();
  }

  // A program the page runs from build/dev is one its build line builds, when it has one.
  void expect_built(const std::string& cmd) const {
    if (!builds_.count("build/dev")) return;
    static const std::regex program(R"(build/dev/(\S*/)?([^/\s]+))");
    for (std::sregex_iterator it(cmd.begin(), cmd.end(), program), end; it != end; ++it) {
      const std::string name = (*it)[2];
      if (name != "home") EXPECT_TRUE(built_.count(name)) << name << " is not built by the page";
    }
  }

  static std::string word_after(const std::string& cmd, const std::string& flag) {
    auto at = cmd.find(flag);
    if (at == std::string::npos) return "";
    at += flag.size();
    return cmd.substr(at, cmd.find(' ', at) - at);
  }

  static void run_to_end(const std::string& cmd, const fs::path& log) {
    Child c;
    ASSERT_TRUE(c.start(in_source(cmd), log.string()));
    auto status = c.wait_exit(300s);
    ASSERT_TRUE(status.has_value()) << "still running after 300 s";
    EXPECT_EQ(*status, 0) << tail(read_text(log));
  }

  static std::string tail(const std::string& s) { return s.size() > 3000 ? s.substr(s.size() - 3000) : s; }

  void configure(std::string cmd) {
    const std::string dir = word_after(cmd, "-B ");
    replace_all(cmd, "-B " + dir, "-B " + scratch_for(dir));
    run_to_end(cmd, scratch_.path / "configure.log");
  }

  void dry_build(std::string cmd) {
    const std::string dir = word_after(cmd, "-C ");
    ASSERT_TRUE(builds_.count(dir)) << dir << " was not configured before";
    if (dir == "build/dev") {
      std::istringstream words(cmd.substr(cmd.find(dir) + dir.size()));
      for (std::string w; words >> w;) built_.insert(w);
    }
    replace_all(cmd, "-C " + dir, "-n -C " + builds_[dir]);
    run_to_end(cmd, scratch_.path / "build.log");
  }

  // A benchmark takes minutes of a Release build: its program must be a target where the text
  // says it lies.
  void bench_program(const std::string& cmd) {
    const std::string path = cmd.substr(0, cmd.find(' '));
    const std::string dir = "build/bench";
    ASSERT_TRUE(builds_.count(dir)) << dir << " was not configured before";
    const fs::path list = scratch_.path / "targets.txt";
    run_to_end("ninja -C " + builds_[dir] + " -t targets all > '" + list.string() + "'", scratch_.path / "targets.log");
    const std::string target = path.substr(dir.size() + 1) + ":";
    EXPECT_NE(read_text(list).find("\n" + target), std::string::npos) << target << " is no target";
  }

  void plc_sim(std::string cmd) {
    int port = 44818;
    static const std::regex listen(R"(--listen 127\.0\.0\.1:(\d+))");
    std::smatch m;
    if (std::regex_search(cmd, m, listen)) {
      port = std::stoi(m[1]);
      cmd = std::regex_replace(cmd, listen, "--listen 127.0.0.1:0");
    } else {
      cmd += " --listen 127.0.0.1:0";
    }
    replace_all(cmd, "build/dev/", kBuild + "/");
    auto child = std::make_unique<Child>();
    ASSERT_TRUE(child->start(in_source(cmd), (scratch_.path / "plcsim.err").string()));
    ASSERT_TRUE(child->wait_lines([](const auto& l) { return !l.empty(); }, 30s)) << read_text(scratch_.path / "plcsim.err");
    const std::string first = child->lines()[0];
    ASSERT_TRUE(starts(first, "listening on 127.0.0.1:")) << first;
    ports_[port] = std::stoi(first.substr(first.rfind(':') + 1));
    plcs_.push_back(std::move(child));
  }

  void node_sim(std::string cmd) {
    const std::string config_path = word_after(cmd, "--config ");
    const std::string script_path = word_after(cmd, "--script ");
    NodeRun run;
    run.config = json::parse(read_text(kSource / config_path));
    if (!script_path.empty()) run.script = json::parse(read_text(kSource / script_path));
    // The devices on the ports the text names go to the simulators' real ports.
    json served = run.config;
    for (auto& [name, dev] : served["config"].items()) {
      auto it = ports_.find(dev["connection"]["port"].get<int>());
      if (it != ports_.end()) dev["connection"]["port"] = it->second;
    }
    const fs::path copy = scratch_.path / ("config" + std::to_string(node_runs_.size()) + ".json");
    std::ofstream(copy) << served.dump(2);
    replace_all(cmd, "--config " + config_path, "--config '" + copy.string() + "'");
    replace_all(cmd, "build/dev/home", (scratch_.path / "home").string());
    replace_all(cmd, "build/dev/", kBuild + "/");

    Child node;
    const fs::path err = scratch_.path / "nodesim.err";
    ASSERT_TRUE(node.start(in_source(cmd), err.string()));
    auto status = node.wait_exit(180s);
    ASSERT_TRUE(status.has_value()) << "node-sim still running after 180 s";
    EXPECT_EQ(*status, 0) << tail(read_text(err));
    run.events = events(node.lines());
    node_runs_.push_back(std::move(run));
  }

  std::string page_;
  TempDir scratch_{"morvane_docs"};
  std::map<std::string, std::string> builds_;  // build folder of the text → scratch folder
  std::map<int, int> ports_;                   // port of the text → port of the simulator
  std::set<std::string> built_;                // targets the build/dev line builds
  std::vector<std::unique_ptr<Child>> plcs_;
  std::vector<NodeRun> node_runs_;
};

// Every tag of the model was published good, and every scripted write reads back.
void expect_served(const Session::NodeRun& run) {
  std::map<std::string, std::vector<json>> good;
  for (const auto& e : run.events)
    if (e.contains("path") && e.value("quality", -1) == 192) good[e["path"].get<std::string>()].push_back(e["value"]);
  for (const auto& t : run.config["tag_model"])
    EXPECT_TRUE(good.count(t["fullPath"].get<std::string>())) << t["fullPath"] << " never good";
  if (!run.script.contains("steps")) return;
  for (const auto& step : run.script["steps"]) {
    if (!step.contains("write")) continue;
    const auto& values = good[step["write"]["path"].get<std::string>()];
    const double want = step["write"]["value"].get<double>();
    EXPECT_TRUE(std::any_of(values.begin(), values.end(), [&](const json& v) { return v.is_number() && v.get<double>() == want; }))
        << step["write"]["path"] << " never read back " << want;
  }
}

// Each line a page shows as printed was printed by its run, but for the time.
void expect_printed(const std::string& page, const Session::NodeRun& run) {
  for (const auto& block : fenced_blocks(read_text(kSource / page))) {
    if (block.lang != "jsonl") continue;
    std::istringstream lines(block.text);
    for (std::string line; std::getline(lines, line);) {
      json want = json::parse(line);
      want.erase("ts");
      EXPECT_TRUE(std::any_of(run.events.begin(), run.events.end(),
                              [&](json e) {
                                e.erase("ts");
                                return e == want;
                              }))
          << page << " shows a line its run did not print: " << line;
    }
  }
}

void run_page(const std::string& page, std::size_t node_runs) {
  Session session(page);
  for (const auto& block : fenced_blocks(read_text(kSource / page))) {
    if (block.lang != "sh") continue;
    for (const auto& cmd : commands(block.text)) {
      session.run(cmd);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  ASSERT_EQ(session.node_runs().size(), node_runs);
  for (const auto& run : session.node_runs()) {
    expect_served(run);
    expect_printed(page, run);
  }
}

const std::vector<std::string> kPages = {"README.md", "docs/configuration.md", "docs/operations.md",
                                         "testkit/nodesim/examples/README.md"};

TEST(Docs, EachShownFileEqualsItsSource) {
  std::set<std::string> shown;
  for (const auto& page : kPages)
    for (const auto& block : fenced_blocks(read_text(kSource / page))) {
      if (block.shows.empty()) continue;
      EXPECT_EQ(block.text, read_text(kSource / block.shows)) << page << " shows " << block.shows;
      shown.insert(block.shows);
    }
  for (const auto& e : fs::directory_iterator(kSource / "docs/examples"))
    EXPECT_TRUE(shown.count("docs/examples/" + e.path().filename().string())) << e.path() << " is shown nowhere";
}

TEST(Docs, ReadmeCommandsWorkAsWritten) { run_page("README.md", 1); }

TEST(Docs, ConfigurationExampleWorksAsWritten) { run_page("docs/configuration.md", 1); }

TEST(Docs, NodeSimExampleWorksAgainstTheReadmeController) {
  // That page runs node-sim alone, against the README's ControlLogix.
  Session session("testkit/nodesim/examples/README.md");
  session.run(
      "build/dev/testkit/plcsim/plc-sim --plc controllogix --path 1,0 --tag 'Counter:DINT' --tag 'Temps:REAL[10]'");
  for (const auto& block : fenced_blocks(read_text(kSource / "testkit/nodesim/examples/README.md")))
    if (block.lang == "sh")
      for (const auto& cmd : commands(block.text)) session.run(cmd);
  ASSERT_EQ(session.node_runs().size(), 1u);
  expect_served(session.node_runs()[0]);
}

// The logger settings of docs/configuration.md raise the file to debug, in the folder and under
// the file name the page gives.
TEST(Docs, LoggerSettingsExampleLogsDebugWhereThePageSays) {
  TempDir dir("morvane_docs_log");
  PlcSim plc({"--plc", "controllogix", "--path", "1,0", "--tag", "Counter:DINT"}, dir.path);
  ASSERT_TRUE(plc.start());
  fs::create_directories(dir.path / "config" / "e2e1");
  fs::copy_file(kSource / "docs/examples/logger.qxc", dir.path / "config" / "e2e1" / "logger.qxc");
  json config{{"config",
               {{"plc1",
                 {{"enabled", true},
                  {"connection", {{"plc", "ControlLogix"}, {"ip", "127.0.0.1"}, {"port", plc.port()}, {"path", "1,0"}}},
                  {"blockSize", 10},
                  {"timeout", 1000},
                  {"retries", 1}}}}},
              {"tag_model", json::array({json{{"fullPath", "Counter"},
                                              {"extension", {{"device", "plc1"}, {"variableName", "Counter"},
                                                             {"type", "int32"}, {"rate", 200}, {"structType", "single"}}}}})}};
  NodeSim node(dir.path, config, json{{"steps", json::array({json{{"after", "model"}, {"delay_ms", 1500}, {"stop", true}}})}});
  ASSERT_TRUE(node.start());
  ASSERT_EQ(node.child().wait_exit(120s), 0) << node.errors();

  char host[256] = {0};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::regex name(std::string(host) + R"(\.e2e1\.\d{4}-\d{2}-\d{2}\.log)");
  std::string log;
  for (const auto& e : fs::directory_iterator(dir.path / "log" / "e2e1"))
    if (std::regex_match(e.path().filename().string(), name)) log += read_text(e.path());
  EXPECT_NE(log.find("| DEBUG | "), std::string::npos) << log.substr(0, 2000);
  EXPECT_NE(log.find("Updated with I32(0)."), std::string::npos);
}

// What docs/configuration.md states of types, qualities and method calls, on one controller and
// one address where nothing listens.
TEST(Docs, ReferenceStatementsHold) {
  TempDir dir("morvane_docs_ref");
  fs::path plant = dir.path / "plant.json";
  std::ofstream(plant) << R"({"plc": "controllogix", "path": "1,0",
      "tags": [{"name": "Counter", "type": "DINT", "value": 70000}, {"name": "Name", "type": "STRING", "value": "hello"}]})";
  PlcSim plc({"--config", plant.string()}, dir.path);
  ASSERT_TRUE(plc.start());
  auto device = [](int port) {
    return json{{"enabled", true},
                {"connection", {{"plc", "ControlLogix"}, {"ip", "127.0.0.1"}, {"port", port}, {"path", "1,0"}}},
                {"blockSize", 10},
                {"timeout", 500},
                {"retries", 0}};
  };
  auto tag = [](const std::string& path, const std::string& dev, const std::string& var) {
    return json{{"fullPath", path},
                {"extension", {{"device", dev}, {"variableName", var}, {"type", "int32"}, {"rate", 300}, {"structType", "single"}}}};
  };
  // Port 1 on 127.0.0.1: refused at once, so each read ends on its timeout.
  json config{{"config", {{"plc1", device(plc.port())}, {"dead", device(1)}}},
              {"tag_model", json::array({tag("good", "plc1", "Counter"), tag("unknown", "plc1", "Nope"),
                                         tag("dead", "dead", "Counter"), tag("nodevice", "zzz", "Counter"),
                                         tag("amp", "plc1", "A&b")})}};
  auto call = [](const std::string& method, std::vector<std::string> args) {
    return json{{"after", "model"}, {"call", {{"method", method}, {"args", args}}}};
  };
  json script{{"steps", json::array({call("getTagValue", {"\"plc1\"", "\"int16\"", "\"Counter\""}),
                                     call("getTagValue", {"\"plc1\"", "\"float32\"", "\"Counter\""}),
                                     call("getTagValue", {"\"plc1\"", "\"string\"", "\"Name\""}),
                                     call("getTagValue", {"\"plc1\"", "\"INT32\"", "\"Counter\""}),
                                     call("getDeviceInfo", {"\"nope\""}),
                                     call("getDeviceInfo", {"\"plc1\""}),
                                     json{{"after", "model"}, {"delay_ms", 2500}, {"stop", true}}})}};
  NodeSim node(dir.path, config, script);
  ASSERT_TRUE(node.start());
  ASSERT_EQ(node.child().wait_exit(120s), 0) << node.errors();

  std::map<int, json> replies;
  std::map<std::string, std::set<int>> qualities;
  std::map<std::string, int> updates;
  for (const auto& e : node.all_events()) {
    if (e.value("reply", "") == "call") replies[e["id"].get<int>()] = e;
    if (!e.contains("path")) continue;
    qualities[e["path"].get<std::string>()].insert(e["quality"].get<int>());
    ++updates[e["path"].get<std::string>()];
    if (e["quality"] != 192) {
      EXPECT_TRUE(e["value"].is_null()) << e;
      EXPECT_TRUE(e["ts"].is_null()) << e;
    }
  }
  // A mismatched type is read without complaint.
  EXPECT_EQ(replies[0]["value"], 4464);
  EXPECT_LT(std::abs(replies[1]["value"].get<double>()), 1e-30);
  EXPECT_NE(replies[1]["value"], 0);
  EXPECT_NE(replies[2]["value"], "hello");  // a Logix STRING is no 2-byte-count string
  EXPECT_EQ(replies[3]["error"], "Invalid type");
  EXPECT_EQ(replies[4]["error"], "Bad config nope");
  EXPECT_EQ(replies[5]["value"]["transport"]["port"], std::to_string(plc.port()));
  EXPECT_EQ(replies[5]["value"]["timeout"], 500);
  EXPECT_EQ(qualities["good"], std::set<int>{192});
  EXPECT_EQ(qualities["unknown"], std::set<int>{0});
  EXPECT_EQ(qualities["dead"], std::set<int>{24});
  // Tags that are not polled: one update of quality 4 each.
  for (const char* path : {"nodevice", "amp"}) {
    EXPECT_EQ(qualities[path], std::set<int>{4}) << path;
    EXPECT_EQ(updates[path], 1) << path;
  }
}

// The exit statuses of the pages, with the module started alone.
TEST(Docs, ExitStatusesAsThePagesSay) {
  TempDir dir("morvane_docs_exit");
  struct Case {
    std::string env;
    int status;
  };
  const std::string home = "QX_HOME='" + dir.path.string() + "' ";
  const std::vector<Case> cases = {
      {"-u QX_MODULE_NAME " + home, 1},  // no instance name
      {home + "QX_MODULE_NAME=x BOOTSTRAP_SOCKET=1", 101},                   // nothing listens on port 1
      {home + "QX_MODULE_NAME=x QX_TRACING_LOG_TARGETS= BOOTSTRAP_SOCKET=1", 101},  // an empty target list
  };
  for (const auto& c : cases) {
    Child module;
    ASSERT_TRUE(module.start({"/bin/bash", "-c", "exec env " + c.env + " " + MORVANE_PATH}, (dir.path / "err").string()));
    EXPECT_EQ(module.wait_exit(60s), c.status) << c.env << "\n" << read_text(dir.path / "err");
  }
}

}  // namespace
}  // namespace e2e
