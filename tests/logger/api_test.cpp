// The logging API as other libraries use it: macros, fields, spans, capture.
#include <gtest/gtest.h>

#include <thread>

#include "logger/capture.hpp"
#include "logger/log.hpp"

namespace mlog = morvane::log;
using mlog::Level;

namespace {

TEST(LoggerApi, EventsWithoutAnySinkAreDroppedAndSpansCollapse) {
  int evaluated = 0;
  auto costly = [&] { ++evaluated; return 1; };
  MV_INFO("Morvane::x", mlog::no_span, "nobody listens", mlog::field("n", costly()));
  EXPECT_EQ(evaluated, 0);
  EXPECT_FALSE(MV_ENABLED("Morvane::x", Level::Error));
  mlog::Span s = MV_INFO_SPAN("Morvane::x", mlog::no_span, "Transport");
  EXPECT_FALSE(s);
}

TEST(LoggerApi, CaptureSeesMessageFieldsAndSpans) {
  mlog::ScopedCapture cap;
  mlog::Span actor = MV_INFO_SPAN("Morvane::block_manager", mlog::no_span, "BlockManager");
  mlog::Span reader = MV_INFO_SPAN("Morvane::block_manager", actor, "Reader", mlog::field("tag", "T1"));
  std::string owned = "abc";
  MV_WARN("Morvane::block_manager", reader, "Read failed", mlog::field("error", std::string("Timeout error")),
          mlog::field("size", 3u), mlog::field("ok", false), mlog::field("ratio", 2.0), mlog::field("o", owned),
          mlog::field("ch", 'x'));
  MV_DEBUG("main", mlog::no_span, mlog::field("jobs", -4));
  MV_ERROR("main", mlog::no_span, fmt::format("Unknown method: {}", "foo"));

  auto evs = cap.events();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0].level, Level::Warn);
  EXPECT_EQ(evs[0].target, "Morvane::block_manager");
  EXPECT_EQ(evs[0].component, "BlockManager Reader<tag=T1>");
  EXPECT_EQ(*evs[0].message, "Read failed");
  EXPECT_EQ(evs[0].field("error"), "Timeout error");
  EXPECT_EQ(evs[0].field("size"), "3");
  EXPECT_EQ(evs[0].field("ratio"), "2");
  EXPECT_EQ(evs[0].text, "Read failed [error=Timeout error, size=3, ok=false, ratio=2, o=abc, ch=x]");
  EXPECT_FALSE(evs[1].message.has_value());
  EXPECT_EQ(evs[1].text, "[jobs=-4]");
  EXPECT_EQ(evs[1].component, "main");
  EXPECT_EQ(evs[2].text, "Unknown method: foo ");
}

TEST(LoggerApi, ASpanExistsOnlyWhereItsLevelIsEnabled) {
  const Level levels[] = {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error};
  for (Level taken : levels) {
    mlog::ScopedCapture cap(taken);
    int built = 0;
    auto costly = [&] { ++built; return 1; };
    mlog::Span spans[] = {
        MV_TRACE_SPAN("Morvane::s", mlog::no_span, "T", mlog::field("n", costly())),
        MV_DEBUG_SPAN("Morvane::s", mlog::no_span, "D", mlog::field("n", costly())),
        MV_INFO_SPAN("Morvane::s", mlog::no_span, "I", mlog::field("n", costly())),
        MV_WARN_SPAN("Morvane::s", mlog::no_span, "W", mlog::field("n", costly())),
        MV_ERROR_SPAN("Morvane::s", mlog::no_span, "E", mlog::field("n", costly())),
    };
    int open = 0;
    for (std::size_t i = 0; i < std::size(levels); ++i) {
      const bool enabled = levels[i] >= taken;
      open += enabled;
      EXPECT_EQ(static_cast<bool>(spans[i]), enabled) << static_cast<int>(taken) << " " << i;
      // An event inside a span that does not exist names no component of it.
      MV_ERROR("Morvane::s", spans[i], "inside");
      EXPECT_EQ(cap.events().back().component, enabled ? std::string(spans[i].name()) + "<n=1>" : "main");
    }
    // The fields of a span that does not exist are not even built.
    EXPECT_EQ(built, open);
  }
  // A span that does not exist stands in for its parent.
  mlog::ScopedCapture cap(Level::Info);
  mlog::Span actor = MV_INFO_SPAN("Morvane::s", mlog::no_span, "Actor");
  mlog::Span hidden = MV_DEBUG_SPAN("Morvane::s", actor, "Hidden");
  hidden.record("lost", 1);  // goes nowhere, not onto the parent
  MV_INFO("Morvane::s", hidden, "in the parent");
  EXPECT_EQ(cap.events().back().component, "Actor");
}

TEST(LoggerApi, CaptureLevelAndLifetime) {
  {
    mlog::ScopedCapture cap(Level::Info);
    EXPECT_TRUE(MV_ENABLED("Morvane::y", Level::Info));
    EXPECT_FALSE(MV_ENABLED("Morvane::y", Level::Debug));
    MV_DEBUG("Morvane::y", mlog::no_span, "hidden");
    MV_INFO("Morvane::y", mlog::no_span, "shown");
    EXPECT_EQ(cap.count("hidden"), 0u);
    EXPECT_EQ(cap.count("shown"), 1u);
  }
  EXPECT_FALSE(MV_ENABLED("Morvane::y", Level::Error));
}

TEST(LoggerApi, SpanRecordKeepsFirstValueAndFollowsOtherThreads) {
  mlog::ScopedCapture cap;
  mlog::Span s = MV_INFO_SPAN("Morvane::t", mlog::no_span, "Writer", mlog::field("id", 3));
  s.record("id", 4);
  s.record("tag", "late");
  std::thread([s] { MV_INFO("Morvane::t", s, "from thread"); }).join();
  EXPECT_TRUE(cap.wait_for("from thread"));
  EXPECT_EQ(cap.events().at(0).component, "Writer<id=3, tag=late>");
}

}  // namespace
