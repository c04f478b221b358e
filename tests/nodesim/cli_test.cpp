// The node-sim program as scripts use it: command line in, JSON lines out, exit status.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;

struct Run {
  int status = -1;
  std::vector<nlohmann::json> lines;
};

Run run_cli(const fs::path& dir, const std::string& script) {
  std::ofstream(dir / "config.json") << R"({"config": {"dev1": {"enabled": true}}, "tag_model": []})";
  std::ofstream(dir / "script.json") << script;
  std::string cmd = std::string(NODE_SIM_PATH) + " --config " + (dir / "config.json").string() + " --module " +
                    INIT_PROBE_PATH + " --instance cli1 --home " + dir.string() + " --duration 30 --script " +
                    (dir / "script.json").string() + " 2>" + (dir / "err.txt").string();
  Run r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char line[65536];
  while (std::fgets(line, sizeof line, p)) r.lines.push_back(nlohmann::json::parse(line));
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

using morvane::test::TempDir;

TEST(NodeSimCli, PrintsRepliesAndLogRecordsAndExitsByItsChecks) {
  TempDir dir;
  auto ok = run_cli(dir.path, R"({
    "handshake": {"subscriptions": [{"id": 3, "level": 2, "message_filter": "Waiting"}]},
    "steps": [{"after": "log:Waiting", "call": {"method": "getAllDevices"}},
              {"after": "replies", "stop": true}],
    "expect": {"exit_status": 0}})");
  EXPECT_EQ(ok.status, 0);
  bool reply = false, log = false;
  for (const auto& l : ok.lines) {
    if (l.contains("reply")) {
      reply = true;
      EXPECT_EQ(l["reply"], "call");
      EXPECT_EQ(l["method"], "getAllDevices");
      EXPECT_EQ(l["ok"], false);
      EXPECT_EQ(l["error"], "No request handle registered, request rejected");
    }
    if (l.contains("log")) {
      log = true;
      EXPECT_EQ(l["log"], 3);
      EXPECT_NE(l["fmt"].get<std::string>().find("Waiting"), std::string::npos);  // the message filter held
    }
  }
  EXPECT_TRUE(reply);
  EXPECT_TRUE(log);

  // A check that does not hold makes the status 1.
  TempDir dir2;
  auto failed = run_cli(dir2.path, R"({
    "handshake": {"subscriptions": [{"id": 3, "level": 2}]},
    "steps": [{"after": "log:Waiting", "call": {"method": "getAllDevices"}, "expect": {"ok": true}},
              {"after": "replies", "stop": true}]})");
  EXPECT_EQ(failed.status, 1);
}

}  // namespace
