// Instance name and installation folder rules, and the start-up error texts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "logger/process.hpp"

namespace mlog = morvane::log;
namespace fs = std::filesystem;
using Kind = mlog::LoggerInitError::Kind;

namespace {

TEST(LoggerInstanceName, Sources) {
  const char* argv[] = {"module", "FromArg"};
  struct Case {
    const char* env;
    int argc;
    const char* expected;  // null: MissingArgument
  };
  const Case cases[] = {
      {"FromEnv", 2, "FromEnv"},  // the variable wins
      {"", 2, ""},                // an empty name is accepted
      {nullptr, 2, "FromArg"},
      {"\xff\xfe", 2, "FromArg"},  // not valid text: as if unset
      {nullptr, 1, nullptr},
  };
  for (const auto& c : cases) {
    auto r = mlog::resolve_instance_name(c.env, c.argc, argv);
    if (c.expected) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, Kind::MissingArgument);
      EXPECT_EQ(r.error().display(),
                "Initialization error: missing module instance name. The module instance name should be passed as "
                "the first argument of the module.");
    }
  }
}

TEST(LoggerInstanceName, NamesThatWouldEscapeTheFoldersAreRefused) {
  const std::string refused[] = {"a/b", "a\\b", std::string("a\0b", 3), ".", "..", "/abs", "C:x", "../up"};
  for (const auto& name : refused) {
    const char* argv[] = {"module", name.c_str()};
    // NUL cannot travel in argv: test the rule itself for it.
    if (name.find('\0') != std::string::npos) {
      EXPECT_TRUE(mlog::instance_name_problem(name).has_value());
      continue;
    }
    auto r = mlog::resolve_instance_name(nullptr, 2, argv);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, Kind::InvalidInstanceName) << name;
    EXPECT_TRUE(r.error().display().starts_with("Invalid module instance name \"")) << r.error().display();
  }
  for (const char* fine : {"PLC", "plc.1", "a..b", "...", "Line 3"}) EXPECT_FALSE(mlog::instance_name_problem(fine)) << fine;
}

TEST(LoggerStartupError, DisplayAndDebugForms) {
  const mlog::LoggerInitError io{Kind::BasepathIoError, "error reading directory /x", {}, {2, "No such file or directory"}};
  EXPECT_EQ(io.display(),
            "Unable to automatically determine the installation path due to an IO error: error reading directory /x -> "
            "No such file or directory");
  EXPECT_EQ(io.debug(),
            "BasepathIoError { inner: Os { code: 2, message: \"No such file or directory\" }, message: \"error reading "
            "directory /x\" }");
  EXPECT_EQ((mlog::LoggerInitError{Kind::Multiple, {}, {}, {}}).debug(), "Multiple");
  EXPECT_EQ((mlog::LoggerInitError{Kind::Multiple, {}, {}, {}}).display(),
            "Attempting to initialize the module multiple times");
  EXPECT_EQ((mlog::LoggerInitError{Kind::BasepathNotFound, {}, {}, {}}).debug(), "BasepathNotFound");
  const mlog::LoggerInitError host{Kind::Hostname, "Error retrieving hostname from OS", {}, {1, "boom"}};
  EXPECT_EQ(host.display(), "Error retrieving hostname from OS: boom");
  // Control characters of a refused name are escaped in the text printed on standard error.
  const char* argv[] = {"module", "x/\x1b[2J\"\n"};
  EXPECT_EQ(mlog::resolve_instance_name(nullptr, 2, argv).error().debug(),
            "InvalidInstanceName { name: \"x/\\u{1b}[2J\\\"\\n\", reason: \"the name must not contain a path "
            "separator\" }");
  EXPECT_EQ(mlog::resolve_instance_name(nullptr, 1, nullptr).error().debug(),
            "MissingArgument { suggestion: \"missing module instance name. The module instance name should be passed "
            "as the first argument of the module.\" }");
}

class LoggerInstallationTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("mv_inst_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  fs::path root_;
};

TEST_F(LoggerInstallationTree, FindsTheFirstFolderWithALauncherInBin) {
  struct Case {
    std::vector<std::string> files;  // relative to root
    std::string exe;
    std::string expected;  // relative; empty: BasepathNotFound
  };
  const Case cases[] = {
      {{"p/bin/tarvik.exe", "p/bin/x"}, "p/bin/x", "p"},  // the exe's own folder has no "bin"
      {{"p/bin/drune"}, "p/bin/sub/x", "p"},
      {{"p/bin/tarvik"}, "p/sub/x", "p"},
      {{"p/bin/drune.exe", "p/q/bin/tarvik"}, "p/q/r/x", "p/q"},  // the nearest wins
      {{"p/Bin/tarvik"}, "p/Bin/x", ""},                         // the name is exact
      {{"p/bin/other"}, "p/bin/x", ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_);
    for (const auto& f : c.files) touch(root_ / f);
    fs::create_directories((root_ / c.exe).parent_path());
    auto r = mlog::find_installation_path_from((root_ / c.exe).string());
    if (c.expected.empty()) {
      // Further up (the real file system) nothing qualifies either.
      ASSERT_FALSE(r) << c.exe;
      EXPECT_EQ(r.error().kind, Kind::BasepathNotFound);
    } else {
      ASSERT_TRUE(r) << c.exe << ": " << r.error().display();
      EXPECT_EQ(*r, (root_ / c.expected).string());
    }
  }
}

TEST_F(LoggerInstallationTree, SymlinkedBinDoesNotCountAndAnUnlistableFolderStopsTheSearch) {
  touch(root_ / "real/tarvik");
  fs::create_directories(root_ / "p/sub");
  fs::create_directory_symlink(root_ / "real", root_ / "p/bin");
  EXPECT_FALSE(mlog::find_installation_path_from((root_ / "p/sub/x").string()));

  touch(root_ / "q/bin/tarvik");
  auto r = mlog::find_installation_path_from((root_ / "q/missing/x").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::BasepathIoError);
  EXPECT_EQ(r.error().message, "error reading directory " + (root_ / "q/missing").string());
}

TEST(LoggerPaths, DerivedFromInstallationAndInstance) {
  EXPECT_EQ(mlog::config_file_path("/opt/p", "PLC"), "/opt/p/config/PLC/logger.qxc");
  EXPECT_EQ(mlog::config_file_path("/opt/p/", "PLC"), "/opt/p/config/PLC/logger.qxc");
  EXPECT_EQ(mlog::log_folder_path("/opt/p", "PLC"), "/opt/p/log/PLC");
}

}  // namespace
