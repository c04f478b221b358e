// logger.qxc forms, defaults and reload.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "logger/config.hpp"

namespace mlog = morvane::log;
using mlog::Level;
namespace fs = std::filesystem;

namespace {

std::string doc(const std::string& c_enabled, const std::string& c_level, const std::string& f_enabled,
                const std::string& f_level, const std::string& days) {
  return R"({"result":{"console":{"enabled":)" + c_enabled + R"(,"level":)" + c_level + R"(},"file":{"enabled":)" +
         f_enabled + R"(,"level":)" + f_level + R"(,"days":)" + days + "}}}";
}

TEST(LoggerConfigFile, AcceptedForms) {
  struct Case {
    std::string json;
    mlog::ConsoleConfig console;
    mlog::FileConfig file;
  };
  const Case cases[] = {
      {doc("true", R"("debug")", "false", R"("warn")", "3"), {true, Level::Debug}, {false, Level::Warn, 3}},
      {doc(R"(["x",true])", R"(["x","trace"])", R"(["y","false"])", R"("error")", R"(["n","+14"])"),
       {true, Level::Trace},
       {false, Level::Error, 14}},
      {doc("false", R"("info")", "true", R"("info")", R"(["n",9])"), {false, Level::Info}, {true, Level::Info, 9}},
      // Records as arrays in key order; unknown keys ignored at any depth.
      {R"([[[true,"warn"],{"extra":[1,2],"enabled":true,"level":"info","days":0}]])",
       {true, Level::Warn},
       {true, Level::Info, 0}},
      {R"({"x":null,"result":{"console":{"enabled":true,"level":"info","k":1},"file":[true,"debug",18446744073709551615]}} )",
       {true, Level::Info},
       {true, Level::Debug, 18446744073709551615ull}},
      // Repeats are refused only for a record's own keys.
      {R"({"x":1,"x":{"a":1,"a":2},"result":{"console":{"enabled":true,"level":"info"},"file":{"enabled":true,"level":"info","days":1,"k":[{"days":1,"days":2}],"k":0}}})",
       {true, Level::Info},
       {true, Level::Info, 1}},
  };
  for (const auto& c : cases) {
    auto r = mlog::parse_logger_config(c.json);
    ASSERT_TRUE(r) << c.json << ": " << r.error();
    EXPECT_EQ(r->console, c.console) << c.json;
    EXPECT_EQ(r->file, c.file) << c.json;
  }
}

TEST(LoggerConfigFile, RefusedForms) {
  const std::string refused[] = {
      doc("true", R"("INFO")", "true", R"("info")", "7"),          // levels are lower case
      doc("true", R"("info")", "true", R"("info")", "7.0"),        // a count has no fraction
      doc("true", R"("info")", "true", R"("info")", "-1"),
      doc("true", R"("info")", "true", R"("info")", R"(["n","14 "])"),
      doc("true", R"("info")", "true", R"("info")", R"(["n","++1"])"),
      doc(R"(["x","yes"])", R"("info")", "true", R"("info")", "7"),
      doc("1", R"("info")", "true", R"("info")", "7"),
      doc(R"(["x",true,1])", R"("info")", "true", R"("info")", "7"),
      R"({"result":{"console":{"enabled":true,"level":"info"},"file":{"enabled":true,"level":"info"}}})",
      R"({"result":{"console":{"enabled":true,"enabled":false,"level":"info"},"file":{"enabled":true,"level":"info","days":1}}})",
      R"([[[true,"warn"],[true,"info"]]])",
      R"({"result":{"console":{"enabled":true,"level":"info"},"file":[true,"info",1]},"result":{}})",
      R"([{"console":[true,"info"],"file":{"enabled":true,"level":"info","days":1,"days":2}}])",
      R"([[[true,"warn",1],[true,"info",1]]])",
      doc("true", R"("info")", "true", R"("info")", "7") + "x",
      "",
  };
  for (const auto& j : refused) EXPECT_FALSE(mlog::parse_logger_config(j)) << j;
  EXPECT_EQ(mlog::parse_level("Warn").error(), "Unknown level: Warn");
}

class LoggerConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mv_cfg_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "logger.qxc").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& text, int mtime_offset_s) {
    std::ofstream(path_, std::ios::trunc) << text;
    fs::last_write_time(path_, fs::file_time_type::clock::now() + std::chrono::seconds(mtime_offset_s));
  }
  fs::path dir_;
  std::string path_;
};

TEST_F(LoggerConfigFileTest, MissingFileGivesDefaultsAtTheEpochAndIsFoundLater) {
  for (bool tty : {true, false}) {
    auto cfg = mlog::load_logger_config(path_, tty);
    EXPECT_EQ(cfg.console, (mlog::ConsoleConfig{tty, Level::Info}));
    EXPECT_EQ(cfg.file, (mlog::FileConfig{true, Level::Info, 7}));
    EXPECT_EQ(cfg.modified, mlog::unix_epoch_file_time());
    EXPECT_FALSE(mlog::logger_config_changed(cfg));
  }
  auto cfg = mlog::load_logger_config(path_, false);
  write(doc("true", R"("warn")", "false", R"("error")", "2"), 0);
  ASSERT_TRUE(mlog::logger_config_changed(cfg));
  ASSERT_TRUE(mlog::reload_logger_config(cfg));
  EXPECT_EQ(cfg.file, (mlog::FileConfig{false, Level::Error, 2}));
  EXPECT_FALSE(mlog::logger_config_changed(cfg));
}

TEST_F(LoggerConfigFileTest, BadFileKeepsSettingsAndIsNotReadAgainUntilItChanges) {
  write(doc("true", R"("warn")", "true", R"("debug")", "3"), -100);
  auto cfg = mlog::load_logger_config(path_, false);
  EXPECT_EQ(cfg.file, (mlog::FileConfig{true, Level::Debug, 3}));

  write("{not json", -50);
  ASSERT_TRUE(mlog::logger_config_changed(cfg));
  EXPECT_FALSE(mlog::reload_logger_config(cfg));
  EXPECT_EQ(cfg.file, (mlog::FileConfig{true, Level::Debug, 3}));
  EXPECT_FALSE(mlog::logger_config_changed(cfg));  // its time is remembered

  // A bad file at start-up: defaults, with the file's own time.
  auto fresh = mlog::load_logger_config(path_, false);
  EXPECT_EQ(fresh.file, (mlog::FileConfig{true, Level::Info, 7}));
  EXPECT_FALSE(mlog::logger_config_changed(fresh));

  fs::remove(path_);
  EXPECT_FALSE(mlog::logger_config_changed(cfg));  // a deleted file is no change
}

}  // namespace
