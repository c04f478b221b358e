#include <gtest/gtest.h>

#include "host_link/init.hpp"
#include "logger/capture.hpp"
#include "runtime/fatal.hpp"

namespace morvane::host {
namespace {

TEST(FatalHook, LogsThenChainsToThePreviousHook) {
  std::vector<rt::FatalInfo> seen;
  auto original = rt::set_fatal_hook([&](const rt::FatalInfo& i) { seen.push_back(i); });
  install_fatal_error_hook();
  {
    log::ScopedCapture cap;
    rt::report_fatal(rt::FatalInfo{true, "boom", "src/x.cpp", 12, 7});
    rt::report_fatal(rt::FatalInfo{false, "", "", 0, 0});
    auto evs = cap.events();
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0].level, log::Level::Error);
    EXPECT_EQ(evs[0].target, "main");
    EXPECT_EQ(evs[0].component, "fatal_error_hook");
    EXPECT_EQ(evs[0].message, "Unhandled panic");
    EXPECT_EQ(evs[0].field("message"), "boom");
    EXPECT_EQ(evs[0].field("location"), "src/x.cpp:12:7");
    EXPECT_EQ(evs[1].message, "Unhandled panic with non-string payload");
    EXPECT_FALSE(evs[1].has_field("message"));
    EXPECT_FALSE(evs[1].has_field("location"));
  }
  // Without any capture or logger the previous hook still runs.
  rt::report_fatal(rt::FatalInfo{true, "again", "f", 1, 1});
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].message, "boom");
  EXPECT_FALSE(seen[1].has_message);
  EXPECT_EQ(seen[2].message, "again");
  rt::set_fatal_hook(std::move(original));
}

}  // namespace
}  // namespace morvane::host
