// init_logger in child processes: the process values, the installed logger and the file it writes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "logger/capture.hpp"
#include "logger/logger.hpp"
#include "logger/render.hpp"

namespace mlog = morvane::log;
namespace fs = std::filesystem;

namespace {

// Runs fn in a child process; returns its exit status (or -1 when it did not exit normally).
int in_child(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = fn();
    } catch (...) {
      code = 98;
    }
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string utc_today() { return mlog::utc_date(std::chrono::system_clock::now()); }

// What the daily files of `stem` (folder and "host.NAME.") hold from the date `since` to today:
// a run that crosses UTC midnight writes into two files.
std::string logged_since(const fs::path& stem, const std::string& since) {
  std::string text = slurp(stem.string() + since + ".log");
  if (const std::string today = utc_today(); today != since) text += slurp(stem.string() + today + ".log");
  return text;
}

std::string this_host() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

// The names of this process's threads.
std::set<std::string> thread_names() {
  std::set<std::string> out;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(t.path() / "comm"), name);
    out.insert(name);
  }
  return out;
}

class LoggerInit : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("mv_init_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);  // does not exist: start-up makes the log folder
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path home_;
};

TEST_F(LoggerInit, WritesTodaysFileAndFlushesItWhenTheHandleIsReleased) {
  const std::string home = home_.string();
  const std::string started = utc_today();
  const int code = in_child([&] {
    ::setenv("QX_HOME", home.c_str(), 1);
    ::unsetenv("QX_MODULE_NAME");
    ::unsetenv("QX_TRACING_LOG_ALL");
    ::unsetenv("QX_TRACING_LOG_TARGETS");
    const char* argv[] = {"module", "PLC"};
    auto h = mlog::init_logger("Morvane", 2, argv);
    if (!h) return 10;
    if (mlog::instance_name() != "PLC" || mlog::installation_path() != home || mlog::host_name().empty()) return 11;
    auto again = mlog::init_logger("Morvane", 2, argv);
    if (again || again.error().kind != mlog::LoggerInitError::Kind::Multiple) return 12;
    const auto names = thread_names();
    if (!names.contains("LogConfigCheck") || !names.contains("FileLogger")) return 13;

    mlog::Span span = MV_INFO_SPAN("Morvane::transport", mlog::no_span, "Transport", mlog::field("device", "d1"));
    MV_WARN("Morvane::transport", span, "Timeout error", mlog::field("retries", 3));
    MV_INFO("tarvik_rs::api::v1::handler", mlog::no_span, "filtered out");
    MV_DEBUG("Morvane::transport", span, "below the file level");
    h->reset();  // the orderly exit: everything logged so far is on disk when this returns
    return 0;
  });
  ASSERT_EQ(code, 0);

  const fs::path stem = home_ / "log" / "PLC" / (this_host() + ".PLC.");
  const std::string text = logged_since(stem, started);
  ASSERT_TRUE(text.starts_with(std::string(mlog::file_header()))) << stem;
  EXPECT_NE(text.find(" | INFO  | main -> Logger initialized correctly [config=FileConfig { enabled: true, level: "
                      "Level(Info), days: 7 }]\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" | WARN  | Transport<device=d1> -> Timeout error [retries=3]\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("filtered out"), std::string::npos);
  EXPECT_EQ(text.find("below the file level"), std::string::npos);
}

TEST_F(LoggerInit, AFatalExitStillWritesTheLastLines) {
  const std::string home = home_.string();
  const std::string started = utc_today();
  const int code = in_child([&] {
    ::setenv("QX_HOME", home.c_str(), 1);
    ::setenv("QX_MODULE_NAME", "F", 1);
    auto h = mlog::init_logger("Morvane", 0, nullptr);
    if (!h) return 10;
    // As the host link does: log the fatal error, then hand it to the hook installed before.
    auto previous = std::make_shared<morvane::rt::FatalHook>();
    *previous = morvane::rt::set_fatal_hook([previous](const morvane::rt::FatalInfo& info) {
      MV_ERROR("main", mlog::no_span, "Unhandled panic", mlog::field("message", info.message));
      (*previous)(info);
    });
    morvane::rt::run_on_entry_thread([]() -> int { morvane::rt::fatal("boom"); });
    return 0;
  });
  EXPECT_EQ(code, 101);
  const std::string text = logged_since(home_ / "log" / "F" / (this_host() + ".F."), started);
  EXPECT_NE(text.find("main -> Unhandled panic [message=boom]\n"), std::string::npos) << text;
}

TEST_F(LoggerInit, ConfigurationAndStartUpErrors) {
  const std::string home = home_.string();
  // A logger.qxc that turns the file output off and the environment that admits every target.
  fs::create_directories(home_ / "config" / "Line1");
  std::ofstream(home_ / "config" / "Line1" / "logger.qxc")
      << R"({"result":{"console":{"enabled":false,"level":"info"},"file":{"enabled":false,"level":"info","days":7}}})";
  EXPECT_EQ(in_child([&] {
              ::setenv("QX_HOME", home.c_str(), 1);
              ::setenv("QX_MODULE_NAME", "Line1", 1);
              ::setenv("QX_TRACING_LOG_ALL", "", 1);
              mlog::ScopedCapture cap;
              const char* argv[] = {"module"};
              auto h = mlog::init_logger("Morvane", 1, argv);
              if (!h || !cap.contains("Logger initialized correctly")) return 10;
              if (!MV_ENABLED("anything", mlog::Level::Trace)) return 11;  // the capture takes all
              return 0;
            }),
            0);
  EXPECT_FALSE(fs::exists(home_ / "log" / "Line1"));

  EXPECT_EQ(in_child([&] {
              ::setenv("QX_HOME", home.c_str(), 1);
              ::setenv("QX_MODULE_NAME", "../escape", 1);
              auto h = mlog::init_logger("Morvane", 0, nullptr);
              return !h && h.error().kind == mlog::LoggerInitError::Kind::InvalidInstanceName ? 0 : 1;
            }),
            0);

  EXPECT_EQ(in_child([&] {
              ::setenv("QX_HOME", home.c_str(), 1);
              ::setenv("QX_MODULE_NAME", "P", 1);
              ::unsetenv("QX_TRACING_LOG_ALL");
              ::setenv("QX_TRACING_LOG_TARGETS", "", 1);
              try {
                (void)mlog::init_logger("Morvane", 0, nullptr);
              } catch (const morvane::rt::Fatal& f) {
                return std::string(f.what()) ==
                               "Empty string for QX_TRACING_LOG_TARGETS, expected non-empty comma separated string"
                           ? 0
                           : 2;
              }
              return 1;
            }),
            0);
}

}  // namespace
