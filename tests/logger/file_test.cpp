// The daily file output: header, append, rotation, flushing, draining, retention.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "logger/render.hpp"
#include "logger/text_file.hpp"

namespace mlog = morvane::log;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

system_clock::time_point at(int y, unsigned mo, unsigned d, int h = 12, int mi = 0, int s = 0, int ms = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LoggerFileOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mv_file_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    opts_.log_dir = (dir_ / "log" / "PLC").string();  // created on open
    opts_.host = "host";
    opts_.instance = "PLC";
    opts_.clock = &clock_;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<mlog::FileLogger> open(std::uint64_t days = 7) {
    return mlog::FileLogger::open(opts_, mlog::Level::Info, days);
  }
  static mlog::FileRecord rec(system_clock::time_point t, const std::string& text) {
    return {t, mlog::file_line(t, mlog::Level::Info, "main", text)};
  }
  fs::path file(const char* date) const { return fs::path(opts_.log_dir) / (std::string("host.PLC.") + date + ".log"); }
  void touch(const std::string& name) { std::ofstream(fs::path(opts_.log_dir) / name) << "old"; }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(opts_.log_dir)) out.insert(e.path().filename().string());
    return out;
  }

  fs::path dir_;
  morvane::rt::ManualClock clock_{at(2024, 3, 9)};
  mlog::FileOutputOptions opts_;
};

TEST_F(LoggerFileOutputTest, NewFileGetsTheHeaderAndARestartAppendsWithoutOne) {
  {
    auto f = open();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->current_file_name(), "host.PLC.2024-03-09.log");
    f->try_push(rec(at(2024, 3, 9, 14, 3, 7, 45), "first "));
  }
  {
    auto f = open();
    f->try_push(rec(at(2024, 3, 9, 15), "second "));
  }
  EXPECT_EQ(slurp(file("2024-03-09")), std::string(mlog::file_header()) +
                                           "14:03:07.045 | INFO  | main -> first \n"
                                           "15:00:00.000 | INFO  | main -> second \n");
}

TEST_F(LoggerFileOutputTest, RotatesOnTheWholeDateAndKeepsEveryLineWhole) {
  {
    auto f = open();
    f->try_push(rec(at(2024, 3, 9, 23, 59, 59, 999), "last of the day "));
    f->try_push(rec(at(2024, 3, 10, 0, 0, 0), "first of the next "));
    // Same day of the month, a month later: still a new file.
    f->try_push(rec(at(2024, 4, 10, 8), "a month later "));
    // Enough text to fill the buffer many times over.
    for (int i = 0; i < 400; ++i) f->try_push(rec(at(2024, 4, 10, 9), std::string(50, 'a' + i % 26) + " "));
    // A clock set back goes back to the file of its date, and forward again.
    f->try_push(rec(at(2024, 3, 10, 9), "clock set back "));
    f->try_push(rec(at(2024, 4, 10, 10), "clock right again "));
  }
  const std::string header(mlog::file_header());
  EXPECT_EQ(slurp(file("2024-03-09")), header + "23:59:59.999 | INFO  | main -> last of the day \n");
  EXPECT_EQ(slurp(file("2024-03-10")), header + "00:00:00.000 | INFO  | main -> first of the next \n" +
                                           "09:00:00.000 | INFO  | main -> clock set back \n");
  const std::string april = slurp(file("2024-04-10"));
  ASSERT_TRUE(april.starts_with(header + "08:00:00.000 | INFO  | main -> a month later \n"));
  EXPECT_TRUE(april.ends_with("\n10:00:00.000 | INFO  | main -> clock right again \n"));
  std::istringstream lines(april.substr(header.size()));
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    if (n++ == 0 || line.find("clock") != std::string::npos) continue;
    EXPECT_EQ(line.size(), 31u + 51u) << line;
  }
  EXPECT_EQ(n, 402);
}

TEST_F(LoggerFileOutputTest, ALineReachesTheDiskWithinTheFlushIntervalWhileRunning) {
  opts_.flush_interval = milliseconds(20);
  auto f = open();
  f->try_push(rec(at(2024, 3, 9, 10), "soon "));
  const auto limit = steady_clock::now() + seconds(10);
  while (slurp(file("2024-03-09")).find("soon") == std::string::npos && steady_clock::now() < limit)
    std::this_thread::sleep_for(milliseconds(5));
  EXPECT_NE(slurp(file("2024-03-09")).find("soon"), std::string::npos);
  EXPECT_TRUE(f);  // still running
}

TEST_F(LoggerFileOutputTest, ReleaseDrainsTheQueueAndFlushes) {
  opts_.flush_interval = hours(1);
  auto f = open();
  int pushed = 0;
  for (int i = 0; i < 1000; ++i) pushed += f->try_push(rec(at(2024, 3, 9, 10), "line " + std::to_string(i) + " "));
  f.reset();
  const std::string text = slurp(file("2024-03-09"));
  int lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 3 + pushed);  // header lines, then every accepted record
  EXPECT_EQ(pushed, 1000);      // the queue holds 1024
}

TEST_F(LoggerFileOutputTest, FlushWritesOutWhatWasQueuedWhileRunning) {
  opts_.flush_interval = hours(1);
  auto f = open();
  for (int i = 0; i < 300; ++i) f->try_push(rec(at(2024, 3, 9, 10), "queued " + std::to_string(i) + " "));
  ASSERT_TRUE(f->flush(seconds(10)));
  EXPECT_NE(slurp(file("2024-03-09")).find("queued 299 \n"), std::string::npos);
  ASSERT_TRUE(f->flush(seconds(10)));  // nothing new: returns as well
}

TEST_F(LoggerFileOutputTest, RetentionByAgeNeverTouchesOthersOrTheCurrentFile) {
  clock_.set(at(2024, 3, 9));
  auto f = open(7);
  const std::vector<std::string> removed = {"host.PLC.2024-03-02.log", "host.PLC.2023-12-31.log",
                                            "host.PLC2.2024-01-01.log", "host.PLC.2024-03-01.txt"};
  const std::vector<std::string> kept = {"host.PLC.2024-03-03.log", "host.PLC.2024-03-10.log", "other.PLC.2024-01-01.log",
                                         "host.PLC.notadate!.log",  "host.PLC.log",            "host.X.2024-01-01.log",
                                         "host.PLC.2024-02-30.log"};
  for (const auto& n : removed) touch(n);
  for (const auto& n : kept) touch(n);
  ASSERT_TRUE(mlog::delete_old_log_files(*f, clock_.now()));
  std::set<std::string> expected(kept.begin(), kept.end());
  expected.insert("host.PLC.2024-03-09.log");
  EXPECT_EQ(names(), expected);
}

TEST_F(LoggerFileOutputTest, RetentionWithZeroDaysKeepsTheFileBeingWritten) {
  // The output still writes yesterday's file: no line since midnight.
  clock_.set(at(2024, 3, 8, 23));
  auto f = open(0);
  f->try_push(rec(at(2024, 3, 8, 23, 30), "still here "));
  touch("host.PLC.2024-03-09.log");
  touch("host.PLC.2024-03-07.log");
  ASSERT_TRUE(mlog::delete_old_log_files(*f, at(2024, 3, 9, 1)));
  EXPECT_EQ(names(), (std::set<std::string>{"host.PLC.2024-03-08.log"}));
  f.reset();
  EXPECT_NE(slurp(file("2024-03-08")).find("still here"), std::string::npos);
}

TEST_F(LoggerFileOutputTest, NoOutputWhenTheFolderCannotBeMade) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "log") << "a file where the folder should be";
  const std::string folders[] = {
      (dir_ / "log" / "PLC").string(),
      (dir_ / std::string(300, 'n') / "PLC").string(),  // a name longer than the file system takes
  };
  for (const auto& folder : folders) {
    opts_.log_dir = folder;
    EXPECT_FALSE(open()) << folder;
  }
}

}  // namespace
