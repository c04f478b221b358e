// The live feed, the console output, and the control thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "logger/capture.hpp"
#include "logger/core.hpp"
#include "logger/process.hpp"
#include "logger/render.hpp"
#include "logger/text_file.hpp"
#include "support/runtime.hpp"

namespace mlog = morvane::log;
namespace rt = morvane::rt;
namespace fs = std::filesystem;
using mlog::Level;
using namespace std::chrono;

namespace {

using morvane::test::eventually;

system_clock::time_point noon() { return sys_days{year{2024} / 3 / 9} + hours{12}; }

struct Installed {
  explicit Installed(mlog::LoggerCore& c) : core(c) { mlog::add_sink(&core); }
  ~Installed() { mlog::remove_sink(&core); }
  mlog::LoggerCore& core;
};

mlog::TargetFilter default_filter() { return *mlog::target_filter_from(nullptr, nullptr, "Morvane"); }

struct Sub {
  rt::Receiver<mlog::LogEvent> rx;
  std::vector<mlog::LogEvent> drain() {
    std::vector<mlog::LogEvent> out;
    while (auto e = rx.try_recv()) out.push_back(std::move(*e));
    return out;
  }
};

Sub subscribe(mlog::LoggerCore& core, std::uint32_t id, Level level, const char* name = nullptr,
              const char* message = nullptr) {
  auto [tx, rx] = rt::unbounded_channel<mlog::LogEvent>();
  mlog::LogSubscription s{id, level, nullptr, nullptr, tx};
  if (name) s.name_filter = *mlog::compile_filter(name);
  if (message) s.message_filter = *mlog::compile_filter(message);
  core.add_subscription(std::move(s));
  return Sub{std::move(rx)};
}

std::vector<std::string> texts(const std::vector<mlog::LogEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(e.name + " | " + e.fmt);
  return out;
}

TEST(LoggerLiveFeed, LevelNameAndMessageFilters) {
  rt::ManualClock clock(noon());
  mlog::LoggerCore core(default_filter(), clock, [](std::string_view) {});
  Installed inst(core);
  Sub warn = subscribe(core, 1, Level::Warn);
  Sub main = subscribe(core, 2, Level::Trace, "main");
  Sub msg = subscribe(core, 3, Level::Trace, nullptr, "Read.*ok");
  Sub reader = subscribe(core, 4, Level::Debug, "Reader<tag=x>");

  mlog::Span bm = MV_INFO_SPAN("Morvane::block_manager", mlog::no_span, "BlockManager");
  mlog::Span rd = MV_INFO_SPAN("Morvane::block_manager", bm, "Reader", mlog::field("tag", "x"));
  mlog::Span maint = MV_INFO_SPAN("Morvane::x", mlog::no_span, "maintenance");
  MV_INFO("main", mlog::no_span, "hello");
  MV_WARN("Morvane::a", mlog::no_span, "Read it ok", mlog::field("n", 1));
  MV_INFO("Morvane::block_manager", rd, "Read ok");
  MV_TRACE("Morvane::block_manager", rd, "Reading");
  MV_ERROR("Morvane::x", maint, "boom");
  MV_ERROR("other::crate", mlog::no_span, "not admitted");

  EXPECT_EQ(texts(warn.drain()), (std::vector<std::string>{"main | Read it ok [n=1]", "maintenance | boom "}));
  EXPECT_EQ(texts(main.drain()),
            (std::vector<std::string>{"main | hello ", "main | Read it ok [n=1]", "maintenance | boom "}));
  EXPECT_EQ(texts(msg.drain()),
            (std::vector<std::string>{"main | Read it ok [n=1]", "BlockManager Reader<tag=x> | Read ok "}));
  auto r = reader.drain();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].fmt, "Read ok ");
  EXPECT_EQ(r[0].level, 2);
  EXPECT_EQ(r[0].date, noon());
}

TEST(LoggerLiveFeed, ASpanOfATargetNotLoggedDoesNotExist) {
  rt::ManualClock clock(noon());
  mlog::LoggerCore core(default_filter(), clock, [](std::string_view) {});
  Installed inst(core);
  Sub all = subscribe(core, 1, Level::Trace);
  mlog::Span outer = MV_INFO_SPAN("Morvane::transport", mlog::no_span, "Transport", mlog::field("device", "d"));
  mlog::Span hidden = MV_INFO_SPAN("tarvik_rs::api::v1::handler", outer, "api actor");
  hidden.record("leak", 1);  // a value of a span that does not exist lands nowhere
  MV_INFO("Morvane::transport", hidden, "inside");
  MV_INFO("Morvane::transport", MV_INFO_SPAN("Morvane::transport", hidden, "Reader"), "deeper");
  EXPECT_EQ(texts(all.drain()),
            (std::vector<std::string>{"Transport<device=d> | inside ", "Transport<device=d> Reader | deeper "}));
}

TEST(LoggerLiveFeed, CancelMovesTheLastIntoThePlaceAndClosesTheChannel) {
  rt::ManualClock clock(noon());
  mlog::LoggerCore core(default_filter(), clock, [](std::string_view) {});
  Sub a = subscribe(core, 1, Level::Trace);
  Sub b = subscribe(core, 2, Level::Trace);
  Sub c = subscribe(core, 3, Level::Trace);
  core.cancel_subscription(1);
  EXPECT_EQ(core.subscription_ids(), (std::vector<std::uint32_t>{3, 2}));
  EXPECT_TRUE(a.rx.is_finished());
  EXPECT_FALSE(b.rx.is_finished());
  core.cancel_subscription(99);
  EXPECT_EQ(core.subscription_ids(), (std::vector<std::uint32_t>{3, 2}));
  core.cancel_subscription(3);
  core.cancel_subscription(2);
  EXPECT_TRUE(core.subscription_ids().empty());
  EXPECT_TRUE(b.rx.is_finished() && c.rx.is_finished());
  // A level number that names no level is not registered.
  Sub bad = subscribe(core, 7, static_cast<Level>(5));
  EXPECT_TRUE(bad.rx.is_finished());
  EXPECT_TRUE(core.subscription_ids().empty());
  // Two subscriptions may share an id; a cancel takes the first.
  Sub d1 = subscribe(core, 5, Level::Trace);
  Sub d2 = subscribe(core, 5, Level::Trace);
  core.cancel_subscription(5);
  EXPECT_TRUE(d1.rx.is_finished());
  EXPECT_FALSE(d2.rx.is_finished());
}

TEST(LoggerLiveFeed, AGoneSubscriberAndTheConsoleLevel) {
  rt::ManualClock clock(noon());
  std::vector<std::string> console;
  mlog::LoggerCore core(default_filter(), clock, [&](std::string_view l) { console.emplace_back(l); });
  Installed inst(core);
  {
    Sub gone = subscribe(core, 1, Level::Trace);
  }
  core.set_console_level(Level::Warn);
  MV_INFO("Morvane::c", mlog::no_span, "quiet");
  MV_WARN("Morvane::c", mlog::no_span, "loud");
  ASSERT_EQ(console.size(), 1u);
  EXPECT_EQ(console[0], "12:00:00.000 |\x1b[33m WARN  \x1b[0m| \x1b[1mmain\x1b[0m -> loud \n");
  core.set_console_level(std::nullopt);
  core.drop_subscriptions();
  EXPECT_FALSE(MV_ENABLED("Morvane::c", Level::Error));
}

// Texts quoted from outside cannot flood the outputs or forge lines: the same cut and escaped
// text on the console, in the file and on the live feed.
TEST(LoggerOutputs, LongTextsAreCutAndControlCharactersEscapedEverywhere) {
  const fs::path dir = fs::temp_directory_path() / ("mv_escape_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  rt::ManualClock clock(noon());
  std::vector<std::string> console;
  mlog::LoggerCore core(default_filter(), clock, [&](std::string_view l) { console.emplace_back(l); });
  mlog::FileOutputOptions opts;
  opts.log_dir = (dir / "log").string();
  opts.host = "h";
  opts.instance = "I";
  opts.clock = &clock;
  core.set_file(mlog::FileLogger::open(opts, Level::Info, 7));
  core.set_console_level(Level::Info);
  Sub feed = subscribe(core, 1, Level::Info);
  {
    Installed inst(core);
    const std::string huge(50'000, 'x');
    const std::string accents = std::string(1023, 'a') + "\xc3\xa9";  // a 2-byte character across the cut
    MV_WARN("Morvane::c", mlog::no_span, "Bad name a\r\n12:00:00.000 | ERROR | main -> forged",
            mlog::field("err", huge), mlog::field("name", "t\tb\x01\x7f"), mlog::field("cut", accents));
  }
  core.set_file(nullptr);  // flushes and closes

  const std::string want = "Bad name a\\r\\n12:00:00.000 | ERROR | main -> forged [err=" + std::string(1024, 'x') +
                           "\u2026 (50000 bytes), name=t\\x09b\\x01\\x7F, cut=" + std::string(1023, 'a') +
                           "\u2026 (1025 bytes)]";
  ASSERT_EQ(console.size(), 1u);
  EXPECT_EQ(console[0], "12:00:00.000 |\x1b[33m WARN  \x1b[0m| \x1b[1mmain\x1b[0m -> " + want + "\n");
  auto got = feed.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].fmt, want);
  std::ifstream in(dir / "log" / "h.I.2024-03-09.log", std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(file, std::string(mlog::file_header()) + "12:00:00.000 | WARN  | main -> " + want + "\n");
  core.drop_subscriptions();
  fs::remove_all(dir);
}

// ----- control thread

class LoggerControlThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mv_ctl_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "config");
    cfg_path_ = (dir_ / "config" / "logger.qxc").string();
    file_opts_.log_dir = (dir_ / "log").string();
    file_opts_.host = "h";
    file_opts_.instance = "I";
    file_opts_.clock = &clock_;
    core_ = std::make_shared<mlog::LoggerCore>(default_filter(), clock_, [](std::string_view) {});
  }
  void TearDown() override { fs::remove_all(dir_); }

  mlog::LoggerHandle start(milliseconds check, milliseconds retention) {
    auto config = mlog::load_logger_config(cfg_path_, false);
    core_->set_file(mlog::FileLogger::open(file_opts_, config.file.level, config.file.days));
    auto queue = std::make_shared<mlog::CommandQueue>();
    std::thread(mlog::log_config_check_thread, core_, config, file_opts_, queue,
                mlog::ControlOptions{check, retention, false})
        .detach();
    return mlog::make_logger_handle(queue);
  }
  void write_config(const std::string& text, int age_s) {
    std::ofstream(cfg_path_, std::ios::trunc) << text;
    fs::last_write_time(cfg_path_, fs::file_time_type::clock::now() - seconds(age_s));
  }

  fs::path dir_;
  std::string cfg_path_;
  rt::ManualClock clock_{noon()};
  mlog::FileOutputOptions file_opts_;
  std::shared_ptr<mlog::LoggerCore> core_;
};

TEST_F(LoggerControlThreadTest, SubscribeCancelAndReleaseThroughTheHandle) {
  Installed inst(*core_);
  auto handle = start(hours(1), hours(1));
  auto weak = handle.weak();
  auto [tx1, rx1] = rt::unbounded_channel<mlog::LogEvent>();
  auto [tx2, rx2] = rt::unbounded_channel<mlog::LogEvent>();
  ASSERT_TRUE(weak.upgrade()->subscribe({1, Level::Info, nullptr, nullptr, tx1}));
  ASSERT_TRUE(handle.subscribe({2, Level::Info, nullptr, nullptr, tx2}));
  { auto drop1 = std::move(tx1); auto drop2 = std::move(tx2); }
  ASSERT_TRUE(handle.cancel(1));
  EXPECT_TRUE(eventually([&r = rx1] { return r.is_finished(); }));
  EXPECT_EQ(core_->subscription_ids(), (std::vector<std::uint32_t>{2}));

  MV_INFO("Morvane::z", mlog::no_span, "before the end");
  handle.reset();  // the last strong handle: returns once the thread has closed everything
  EXPECT_FALSE(weak.upgrade());
  EXPECT_TRUE(core_->subscription_ids().empty());
  EXPECT_FALSE(core_->file());
  ASSERT_EQ(rx2.size(), 1u);
  EXPECT_TRUE(rx2.try_recv().has_value() && rx2.is_finished());
  std::ifstream in(fs::path(file_opts_.log_dir) / "h.I.2024-03-09.log");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("main -> before the end \n"), std::string::npos);
  EXPECT_FALSE(mlog::LoggerHandle().cancel(1));
}

TEST_F(LoggerControlThreadTest, AChangedFileIsAppliedAndABadOneIsReportedOnce) {
  write_config(R"({"result":{"console":{"enabled":false,"level":"info"},"file":{"enabled":true,"level":"info","days":7}}})", 100);
  mlog::ScopedCapture cap;
  auto handle = start(milliseconds(10), hours(1));
  ASSERT_TRUE(core_->file());

  write_config(R"({"result":{"console":{"enabled":false,"level":"info"},"file":{"enabled":true,"level":"error","days":1}}})", 50);
  ASSERT_TRUE(cap.wait_for("Logger config updated"));
  auto ev = cap.events();
  EXPECT_EQ(ev.back().field("new_config"), "FileConfig { enabled: true, level: Level(Error), days: 1 }");
  EXPECT_EQ(ev.back().target, "main");
  // The event goes out through the outputs as they were; the change follows it.
  ASSERT_TRUE(eventually([&] { return core_->file() && core_->file()->level() == Level::Error; }));
  EXPECT_EQ(core_->file()->days(), 7u);  // days apply when the output opens again

  write_config("{broken", 20);
  ASSERT_TRUE(cap.wait_until([](const auto& evs) {
    int n = 0;
    for (const auto& e : evs) n += e.message == "Logger config updated";
    return n == 2;
  }));
  // Many check periods later the unchanged bad file has not been reported again.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(cap.count("Logger config updated"), 2u);
  EXPECT_EQ(core_->file()->level(), Level::Error);

  write_config(R"({"result":{"console":{"enabled":false,"level":"info"},"file":{"enabled":false,"level":"info","days":7}}})", 10);
  ASSERT_TRUE(cap.wait_until([](const auto& evs) {
    int n = 0;
    for (const auto& e : evs) n += e.message == "Logger config updated";
    return n == 3;
  }));
  EXPECT_TRUE(eventually([&] { return !core_->file(); }));
}

TEST_F(LoggerControlThreadTest, RetentionRunsOnItsPeriod) {
  write_config(R"({"result":{"console":{"enabled":false,"level":"info"},"file":{"enabled":true,"level":"info","days":2}}})", 100);
  auto handle = start(hours(1), milliseconds(10));
  const fs::path old = fs::path(file_opts_.log_dir) / "h.I.2024-03-01.log";
  std::ofstream(old) << "old";
  EXPECT_TRUE(eventually([&] { return !fs::exists(old); }));
  EXPECT_TRUE(fs::exists(fs::path(file_opts_.log_dir) / "h.I.2024-03-09.log"));
}

}  // namespace
