// scripts/demo against the programs of this build: what it shows, and that it leaves no
// process behind on any way out. Its processes are found by the TMPDIR each run gets.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morvane::test::TempDir;

struct Demo {
  pid_t pid = -1;
  fs::path out;
};

// Runs the demo in a process group of its own (as a shell runs a foreground job), with
// TMPDIR set to `tmp`; standard output and error go to `out`.
Demo start_demo(const fs::path& tmp, const std::vector<std::string>& args) {
  Demo d{-1, tmp / "demo.out"};
  std::vector<std::string> store{"/bin/bash", DEMO_PATH};
  store.insert(store.end(), args.begin(), args.end());
  const std::string tmpdir = tmp.string(), out = d.out.string();
  d.pid = ::fork();
  if (d.pid == 0) {
    ::setpgid(0, 0);
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> argv;
    for (auto& s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (d.pid > 0) ::setpgid(d.pid, d.pid);
  return d;
}

// The exit status, or nullopt when it ran past `limit` (then it is killed).
std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::this_thread::sleep_for(50ms);
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Processes whose environment holds TMPDIR=`tmp`: the demo's, wherever they were reparented.
std::vector<std::string> left_over(const fs::path& tmp) {
  const std::string want = "TMPDIR=" + tmp.string();
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env = slurp(e.path() / "environ");
    for (std::size_t at = 0; at < env.size();) {
      std::size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      if (env.compare(at, end - at, want) == 0) out.push_back(pid + " " + slurp(e.path() / "comm"));
      at = end + 1;
    }
  }
  return out;
}

std::string build_dir() { return BUILD_DIR; }

// Long enough for the SLC's few seconds without answers (from 8 s to 14 s) and its recovery.
TEST(Demo, RunsForItsSecondsShowsTheCallsABadQualityAndLeavesNothing) {
  TempDir tmp("morvane_demo");
  auto d = start_demo(tmp.path, {"--seconds", "20", "--build-dir", build_dir()});
  ASSERT_GT(d.pid, 0);
  auto status = wait_exit(d.pid, 120s);
  const std::string out = slurp(d.out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("write #0: ok"), std::string::npos) << out;
  EXPECT_NE(out.find("getTagValue #1: ok 75"), std::string::npos) << out;
  EXPECT_NE(out.find("getTagsTree #2: ok"), std::string::npos) << out;
  const auto bad = out.find("Plant/SLC/N7/0                        -  24 comm failure");
  EXPECT_NE(bad, std::string::npos) << out;
  EXPECT_NE(out.find("module: Read recovered. [tag=Plant/SLC/", bad), std::string::npos) << out;
  const auto good_again = out.rfind("Plant/SLC/N7/0                        7  192 good");
  EXPECT_NE(good_again, std::string::npos) << out;
  EXPECT_GT(good_again, bad) << out;
  EXPECT_NE(out.find("demo: the module stopped cleanly."), std::string::npos) << out;
  EXPECT_EQ(left_over(tmp.path), std::vector<std::string>{});
}

TEST(Demo, CtrlCStopsTheModuleAndEverythingElse) {
  TempDir tmp("morvane_demo");
  auto d = start_demo(tmp.path, {"--build-dir", build_dir()});
  ASSERT_GT(d.pid, 0);
  // Once updates show, Ctrl-C: the terminal signals the whole foreground group.
  auto until = std::chrono::steady_clock::now() + 60s;
  while (slurp(d.out).find("192 good") == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  ::kill(-d.pid, SIGINT);
  auto status = wait_exit(d.pid, 60s);
  const std::string out = slurp(d.out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("demo: the module stopped cleanly."), std::string::npos) << out;
  EXPECT_EQ(left_over(tmp.path), std::vector<std::string>{});
}

// node-sim fails at once, after both controllers started.
TEST(Demo, AFailedStartStopsTheControllersItStarted) {
  TempDir tmp("morvane_demo");
  const fs::path fake = tmp.path / "build";
  fs::create_directories(fake / "testkit/plcsim");
  fs::create_directories(fake / "testkit/nodesim");
  fs::create_directories(fake / "src");
  fs::create_symlink(build_dir() + "/testkit/plcsim/plc-sim", fake / "testkit/plcsim/plc-sim");
  fs::create_symlink(build_dir() + "/src/morvane", fake / "src/morvane");
  std::ofstream(fake / "testkit/nodesim/node-sim") << "#!/bin/sh\necho 'cannot run' >&2\nexit 3\n";
  fs::permissions(fake / "testkit/nodesim/node-sim", fs::perms::owner_all);
  auto d = start_demo(tmp.path, {"--seconds", "30", "--build-dir", fake.string()});
  ASSERT_GT(d.pid, 0);
  auto status = wait_exit(d.pid, 60s);
  EXPECT_EQ(status, 3) << slurp(d.out);
  EXPECT_EQ(left_over(tmp.path), std::vector<std::string>{});
}

TEST(Demo, RefusesABadSecondsWithAUsageLine) {
  for (const char* bad : {"abc", "-1", "1.5", ""}) {
    SCOPED_TRACE(bad);
    TempDir tmp("morvane_demo");
    auto d = start_demo(tmp.path, {"--seconds", bad, "--build-dir", build_dir()});
    ASSERT_GT(d.pid, 0);
    EXPECT_EQ(wait_exit(d.pid, 30s), 2);
    EXPECT_NE(slurp(d.out).find("usage: scripts/demo [--seconds N]"), std::string::npos) << slurp(d.out);
  }
}

}  // namespace
