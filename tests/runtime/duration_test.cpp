// The configuration's unsigned duration: exact from any millisecond count, saturating as a
// steady-clock duration, and its debug form with the largest unit that keeps it whole.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "runtime/duration.hpp"

namespace {

using morvane::rt::debug_duration;
using morvane::rt::Duration;

TEST(Duration, FromMillisKeepsEveryCount) {
  EXPECT_EQ(Duration::from_millis(1500), (Duration{1, 500'000'000}));
  EXPECT_EQ(Duration::from_millis(0), Duration{});
  EXPECT_TRUE(Duration::from_millis(0).is_zero());
  EXPECT_FALSE((Duration{0, 1}).is_zero());
  const auto max = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(Duration::from_millis(max), (Duration{max / 1000, 615'000'000}));
  EXPECT_EQ(Duration::from_millis(123'456).as_millis(), 123'456u);
  EXPECT_LT(Duration::from_millis(999), Duration::from_millis(1000));
  EXPECT_LT((Duration{1, 0}), (Duration{1, 1}));
}

TEST(Duration, SteadyClockFormSaturates) {
  EXPECT_EQ(Duration::from_millis(250).to_chrono(), std::chrono::milliseconds(250));
  EXPECT_EQ((Duration{2, 5}).to_chrono(), std::chrono::nanoseconds(2'000'000'005));
  const auto most = std::chrono::nanoseconds(std::numeric_limits<std::chrono::nanoseconds::rep>::max());
  EXPECT_EQ(Duration::from_millis(std::numeric_limits<uint64_t>::max()).to_chrono(), most);
  EXPECT_EQ((Duration{std::numeric_limits<uint64_t>::max(), 999'999'999}).to_chrono(), most);
}

TEST(Duration, DebugForms) {
  struct Case {
    Duration d;
    const char* text;
  };
  const Case cases[] = {{Duration{}, "0ns"},
                        {Duration{0, 7}, "7ns"},
                        {Duration{0, 1'500}, "1.5µs"},
                        {Duration::from_millis(250), "250ms"},
                        {Duration{0, 250'000'100}, "250.0001ms"},
                        {Duration::from_millis(1500), "1.5s"},
                        {Duration{3, 0}, "3s"},
                        {Duration{1, 1}, "1.000000001s"}};
  for (const auto& c : cases) EXPECT_EQ(debug_duration(c.d), c.text) << c.text;
}

}  // namespace
