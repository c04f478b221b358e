#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "repeated_warnings.hpp"

using namespace std::chrono_literals;
using morvane::RepeatedWarnings;
using V = RepeatedWarnings::Verdict;

namespace {

struct Step {
  std::chrono::seconds at;
  std::string key;
  std::optional<std::string> error;  // nullopt: the key reads fine
  V verdict = V::Quiet;              // a warning's verdict
  uint64_t left_out = 0;             // Repeat: the count; recovery: the count reported
  bool recovery_line = false;
};

void run(const std::vector<Step>& steps) {
  RepeatedWarnings w;
  const RepeatedWarnings::TimePoint t0{};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    if (s.error) {
      auto d = w.warn(s.key, *s.error, t0 + s.at);
      EXPECT_EQ(d, (RepeatedWarnings::Decision{s.verdict, s.verdict == V::Repeat ? s.left_out : 0}));
    } else {
      auto r = w.recovered(s.key);
      EXPECT_EQ(r.has_value(), s.recovery_line);
      if (r) EXPECT_EQ(*r, s.left_out);
    }
  }
}

}  // namespace

TEST(RepeatedWarnings, SameErrorOncePerMinuteWithTheCountLeftOut) {
  run({{0s, "A", "Timeout", V::First},
       {1s, "A", "Timeout", V::Quiet},
       {30s, "A", "Timeout", V::Quiet},
       {59s, "A", "Timeout", V::Quiet},
       {60s, "A", "Timeout", V::Repeat, 3},
       {61s, "A", "Timeout", V::Quiet},
       {120s, "A", "Timeout", V::Repeat, 1},
       {180s, "A", "Timeout", V::Repeat, 0}});
}

TEST(RepeatedWarnings, ChangedErrorAndRecoveryStartOver) {
  run({{0s, "A", "Timeout", V::First},
       {1s, "A", "Timeout", V::Quiet},
       {2s, "A", "Codec error", V::First},  // a new error is logged in full at once
       {3s, "A", "Codec error", V::Quiet},
       {4s, "A", "Codec error", V::Quiet},
       {5s, "A", std::nullopt, V::Quiet, 2, true},  // recovers: one line, with what was left out
       {6s, "A", std::nullopt},                     // already fine: no second line
       {7s, "A", "Codec error", V::First},          // failing again is news
       {8s, "B", std::nullopt}});                   // a key that never warned
}

TEST(RepeatedWarnings, KeysAreIndependent) {
  run({{0s, "A", "Timeout", V::First},
       {1s, "B", "Timeout", V::First},
       {2s, "A", "Timeout", V::Quiet},
       {60s, "A", "Timeout", V::Repeat, 1},
       {60s, "B", "Timeout", V::Quiet},  // B's minute starts at its own first line
       {61s, "B", "Timeout", V::Repeat, 1},
       {62s, "B", std::nullopt, V::Quiet, 0, true},
       {63s, "A", "Timeout", V::Quiet}});
}

TEST(RepeatedWarnings, KeysThatStopWarningAreForgotten) {
  RepeatedWarnings w;
  const RepeatedWarnings::TimePoint t0{};
  for (int i = 0; i < 1000; ++i) w.warn("old" + std::to_string(i), "Timeout", t0);
  EXPECT_EQ(w.size(), 1000u);
  // Ten minutes later only the key still warning is kept; it still counts as warning.
  EXPECT_EQ(w.warn("live", "Timeout", t0 + 10min).verdict, V::First);
  EXPECT_EQ(w.size(), 1u);
  EXPECT_EQ(w.warn("live", "Timeout", t0 + 10min + 1s).verdict, V::Quiet);
}
