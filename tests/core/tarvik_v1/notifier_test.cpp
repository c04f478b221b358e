// The reload fan-out: every subscriber gets every reload, in order, sharing the lists.
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "tarvik_v1/notifier.hpp"

namespace morvane::tarvik_v1 {
namespace {

ConfigReload reload(std::string path) {
  std::vector<ModelTag> created{ModelTag{std::move(path), {}, nullptr}};
  return ConfigReload{make_model_tag_list(std::move(created)), make_model_tag_list({}), make_model_tag_list({}),
                      make_model_tag_list({})};
}

TEST(Notifier, ForwardsEveryReloadToEverySubscriberSharingTheLists) {
  rt::Runtime runtime(2);
  auto made = new_notifier();
  auto tx = std::move(made.first);
  auto notifier = std::move(made.second);
  std::vector<rt::Receiver<ConfigReload>> subs;
  for (int i = 0; i < 3; ++i) subs.push_back(subscribe_reload(notifier));
  auto gone = subscribe_reload(notifier);
  { auto drop = std::move(gone); }  // a subscriber that went away is skipped
  auto task = rt::spawn(runtime.executor(), tarvik_notifier_task(std::move(notifier)));

  auto first = reload("a");
  const auto* lists = first.created.get();
  runtime.block_on([&]() -> asio::awaitable<void> {
    co_await tx.send(std::move(first));
    co_await tx.send(reload("b"));
  }());
  { auto drop = std::move(tx); }  // the input ends: the task ends, subscribers drain then end

  for (auto& rx : subs) {
    auto got = runtime.block_on([&]() -> asio::awaitable<std::vector<ConfigReload>> {
      std::vector<ConfigReload> out;
      while (auto r = co_await rx.recv()) out.push_back(std::move(*r));
      co_return out;
    }());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].created.get(), lists);  // shared, not copied
    EXPECT_EQ((*got[1].created)[0].path, "b");
  }
  EXPECT_TRUE(task.blocking_join());
}

TEST(Notifier, ASubscriberThatStopsReadingHoldsUpTheOnesAfterIt) {
  rt::Runtime runtime(2);
  auto made = new_notifier();
  auto tx = std::move(made.first);
  auto notifier = std::move(made.second);
  auto slow = subscribe_reload(notifier);
  auto after = subscribe_reload(notifier);
  auto task = rt::spawn(runtime.executor(), tarvik_notifier_task(std::move(notifier)));
  // The slow one holds 100; the 101st waits on it, so `after` sees only 100.
  runtime.block_on([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 101; ++i) co_await tx.send(reload(std::to_string(i)));
  }());
  int seen = 0;
  runtime.block_on([&]() -> asio::awaitable<void> {
    while (seen < 100) {
      auto r = co_await after.recv();
      if (!r) break;
      ++seen;
    }
  }());
  EXPECT_EQ(seen, 100);
  EXPECT_FALSE(after.try_recv());  // the 101st is held at the slow subscriber
  auto r = slow.try_recv();        // room again: the 101st moves on
  ASSERT_TRUE(r);
  auto last = runtime.block_on(after.recv());
  ASSERT_TRUE(last);
  EXPECT_EQ((*last->created)[0].path, "100");
  task.abort();
}

}  // namespace
}  // namespace morvane::tarvik_v1
