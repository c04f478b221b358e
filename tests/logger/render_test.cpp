// Line layouts, message texts and the target filter.
#include <gtest/gtest.h>

#include "logger/capture.hpp"
#include "logger/config.hpp"
#include "logger/core.hpp"
#include "logger/render.hpp"

namespace mlog = morvane::log;
using mlog::Level;
using namespace std::chrono;

namespace {

system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

constexpr const char* kEsc = "\x1b";

TEST(LoggerLines, FileHeaderIsThe141ByteBlock) {
  const std::string eq(46, '=');
  const std::string expected = eq + "\r\n   UTC_TS    | LEVEL | COMPONENT -> MESSAGE\r\n" + eq + "\r\n";
  EXPECT_EQ(mlog::file_header(), expected);
  EXPECT_EQ(mlog::file_header().size(), 141u);
}

TEST(LoggerLines, FileLineLayouts) {
  struct Case {
    system_clock::time_point t;
    Level level;
    const char* component;
    const char* text;
    const char* line;
  };
  const Case cases[] = {
      {at(2024, 3, 9, 14, 3, 7, 45900), Level::Warn, "main", "x ", "14:03:07.045 | WARN  | main -> x \n"},
      {at(2024, 3, 9, 0, 0, 0), Level::Info, "Transport", "Started ", "00:00:00.000 | INFO  | Transport -> Started \n"},
      {at(2024, 3, 9, 23, 59, 59, 999999), Level::Error, "BlockManager Reader<tag=a>", "[n=1]",
       "23:59:59.999 | ERROR | BlockManager Reader<tag=a> -> [n=1]\n"},
      {at(2024, 3, 9, 9, 5, 1, 1000), Level::Trace, "main", "", "09:05:01.001 | TRACE | main -> \n"},
      {at(2024, 3, 9, 9, 5, 1), Level::Debug, "main", "d ", "09:05:01.000 | DEBUG | main -> d \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(mlog::file_line(c.t, c.level, c.component, c.text), c.line) << c.line;
}

TEST(LoggerLines, ConsoleLineColoursAndComponents) {
  mlog::ScopedCapture cap;  // makes spans exist
  const auto t = at(2024, 3, 9, 14, 3, 7, 45900);
  const std::string e = kEsc;
  EXPECT_EQ(mlog::console_line(t, Level::Warn, mlog::no_span, "x "),
            "14:03:07.045 |" + e + "[33m WARN  " + e + "[0m| " + e + "[1mmain" + e + "[0m -> x \n");

  mlog::Span outer = MV_INFO_SPAN("Morvane::t", mlog::no_span, "BlockManager");
  mlog::Span inner = MV_INFO_SPAN("Morvane::t", outer, "Reader", mlog::field("tag", "a"));
  EXPECT_EQ(mlog::console_line(t, Level::Error, inner, "m "),
            "14:03:07.045 |" + e + "[31m ERROR " + e + "[0m| " + e + "[1mBlockManager" + e + "[0m" + e + "[3m" + e +
                "[0m " + e + "[1mReader" + e + "[0m" + e + "[3m<tag=a>" + e + "[0m -> m \n");
  EXPECT_EQ(mlog::component_text(inner), "BlockManager Reader<tag=a>");
  EXPECT_EQ(mlog::console_line(t, Level::Error, inner, "m ", false),
            "14:03:07.045 | ERROR | BlockManager Reader<tag=a> -> m \n");
  EXPECT_EQ(mlog::console_line(t, Level::Info, mlog::no_span, "x ", false), "14:03:07.045 | INFO  | main -> x \n");

  const std::pair<Level, const char*> colours[] = {
      {Level::Trace, "[34m TRACE "}, {Level::Debug, "[36m DEBUG "}, {Level::Info, "[32m INFO  "}};
  for (auto [lv, seq] : colours)
    EXPECT_NE(mlog::console_line(t, lv, mlog::no_span, "").find(e + seq), std::string::npos) << seq;
}

TEST(LoggerLines, MessageTexts) {
  const std::string_view msg = "Reading";
  const mlog::Field two[] = {mlog::field("tag", "T"), mlog::field("size", 4)};
  EXPECT_EQ(mlog::format_event_fields(&msg, two), "Reading [tag=T, size=4]");
  EXPECT_EQ(mlog::format_event_fields(&msg, {}), "Reading ");
  EXPECT_EQ(mlog::format_event_fields(nullptr, {}), "");
  EXPECT_EQ(mlog::format_event_fields(nullptr, two), "[tag=T, size=4]");
  // A repeated name keeps the last value; a "message" field is the message.
  const mlog::Field dup[] = {mlog::field("a", 1), mlog::field("message", "hi"), mlog::field("a", 2)};
  EXPECT_EQ(mlog::format_event_fields(nullptr, dup), "hi [a=2]");
  // Beside an explicit message, a "message" field is shown, not dropped.
  const std::string_view panic = "Unhandled panic";
  const mlog::Field both[] = {mlog::field("message", "boom"), mlog::field("location", "a.cpp:1:2")};
  EXPECT_EQ(mlog::format_event_fields(&panic, both), "Unhandled panic [message=boom, location=a.cpp:1:2]");

  const std::pair<double, const char*> doubles[] = {
      {2.0, "2"}, {0.1, "0.1"}, {-1.5, "-1.5"}, {1e20, "100000000000000000000"}, {1e-7, "0.0000001"}};
  for (auto [d, s] : doubles) {
    std::string out;
    mlog::append_value(out, mlog::field("x", d).value);
    EXPECT_EQ(out, s);
  }
  std::string big;
  mlog::append_value(big, mlog::field("x", static_cast<unsigned __int128>(UINT64_MAX) * 4).value);
  EXPECT_EQ(big, "73786976294838206460");
}

TEST(LoggerLines, DatesAndFileConfigDebugForm) {
  EXPECT_EQ(mlog::utc_date(at(2024, 3, 9, 23, 59, 59)), "2024-03-09");
  EXPECT_EQ(mlog::debug_form(mlog::FileConfig{true, Level::Info, 7}),
            "FileConfig { enabled: true, level: Level(Info), days: 7 }");
  EXPECT_EQ(mlog::debug_form(mlog::FileConfig{false, Level::Trace, 0}),
            "FileConfig { enabled: false, level: Level(Trace), days: 0 }");
}

TEST(LoggerTargetFilter, Rules) {
  struct Case {
    const char* all;
    const char* targets;
    const char* target;
    bool admitted;
  };
  const Case cases[] = {
      {nullptr, nullptr, "Morvane", true},
      {nullptr, nullptr, "Morvane::transport::tag_listing", true},
      {nullptr, nullptr, "main", true},
      {nullptr, nullptr, "maintenance", true},
      {nullptr, nullptr, "other::runtime", false},
      {nullptr, nullptr, "tarvik_rs::api::v1::handler", false},
      {"", "other", "anything::at::all", true},
      {nullptr, "other", "Morvane::x", true},
      {nullptr, "other", "other::y", true},
      {nullptr, "other", "main", false},
      {nullptr, "a,,b", "zzz", true},
      {nullptr, "a,", "zzz", true},
      {nullptr, " tarvik_rs", "tarvik_rs::api", false},
      {nullptr, "tarvik_rs,ma", "main", true},
      {nullptr, "Other", "other", false},
  };
  for (const auto& c : cases) {
    auto f = mlog::target_filter_from(c.all, c.targets, "Morvane");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->admits(c.target), c.admitted) << (c.targets ? c.targets : "-") << " / " << c.target;
  }
  auto empty = mlog::target_filter_from(nullptr, "", "Morvane");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Empty string for QX_TRACING_LOG_TARGETS, expected non-empty comma separated string");
}

}  // namespace
