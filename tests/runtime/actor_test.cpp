#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "runtime/actor.hpp"
#include "runtime/ask.hpp"
#include "runtime/task_set.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

#include "fixture.hpp"
#include "support/runtime.hpp"

using namespace std::chrono_literals;
namespace rt = morvane::rt;

namespace {

using ActorTest = rt::test::RuntimeTest;

// An actor that sums what it gets and answers "Get" through a one-shot.
struct Add {
  int n;
};
struct Get {
  rt::OneshotSender<int> tx;
};
using Msg = std::variant<Add, Get>;

rt::ActorHandle<Msg> spawn_summer(asio::any_io_executor ex, std::size_t capacity) {
  // A capturing coroutine lambda: its captures must outlive the call that made the task.
  auto start = std::make_shared<int>(0);
  return rt::spawn_actor<Msg>(ex, capacity, [start](rt::Receiver<Msg> rx) -> asio::awaitable<void> {
    int sum = *start;
    while (auto m = co_await rx.recv()) {
      if (auto* a = std::get_if<Add>(&*m)) sum += a->n;
      if (auto* g = std::get_if<Get>(&*m)) g->tx.send(sum);
    }
  });
}

}  // namespace

TEST_F(ActorTest, HandleSendsWaitsAndEndsWithItsLastClone) {
  auto h = spawn_summer(ex(), 2);
  auto clone = h;
  runtime.block_on([](rt::ActorHandle<Msg> h) -> asio::awaitable<void> {
    for (int i = 1; i <= 100; ++i) EXPECT_TRUE(co_await h.send(Add{i}));  // waits on a full mailbox
  }(clone));
  auto [tx, rx] = rt::oneshot<int>();
  // The mailbox may still hold the last Adds: wait for room rather than try.
  EXPECT_TRUE(runtime.block_on(h.send(Get{std::move(tx)})));
  EXPECT_EQ(rx.blocking_recv_for(10s), 5050);

  auto task = h.task();
  h.release();
  EXPECT_FALSE(task.blocking_join_for(50ms).has_value()) << "a clone still holds the actor";
  clone.release();
  ASSERT_TRUE(task.blocking_join_for(10s).has_value());
}

TEST_F(ActorTest, AbortFromAnyCloneAndRefusedMessagesComeBack) {
  auto h = spawn_summer(ex(), 1);
  auto other = h;
  other.abort();
  auto joined = h.task().blocking_join_for(10s);
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->error(), rt::JoinError::Cancelled);
  EXPECT_TRUE(h.is_finished());

  auto back = runtime.block_on(h.send(Add{7}));
  ASSERT_FALSE(back);
  EXPECT_EQ(std::get<Add>(back.error()).n, 7);
  auto [why, refused] = h.try_send_or_return(Add{8});
  EXPECT_EQ(why, rt::TrySend::Closed);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(std::get<Add>(*refused).n, 8);
  EXPECT_EQ(rt::ActorHandle<Msg>().try_send(Add{1}), rt::TrySend::Closed);
}

TEST_F(ActorTest, SelectLiveKeepsWaitingOnTheLiveInputAndLosesNothing) {
  auto [atx, arx] = rt::channel<int>(100);
  auto [btx, brx] = rt::channel<std::string>(100);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(atx.try_send(i), rt::TrySend::Ok);
  ASSERT_EQ(btx.try_send("first"), rt::TrySend::Ok);
  { auto gone = std::move(btx); }  // b ends after its one buffered message

  // A late message on `a` after b has ended must still arrive, and only then both end.
  std::thread late([tx = atx]() mutable {
    std::this_thread::sleep_for(20ms);
    (void)tx.try_send(1000);
  });
  { auto gone = std::move(atx); }
  auto got = runtime.block_on([](rt::Receiver<int>& a, rt::Receiver<std::string>& b)
                                  -> asio::awaitable<std::pair<std::vector<int>, std::vector<std::string>>> {
    std::pair<std::vector<int>, std::vector<std::string>> out;
    while (auto v = co_await rt::select_live(a, b)) {
      if (v->index() == 0) out.first.push_back(std::get<0>(*v));
      else out.second.push_back(std::get<1>(*v));
    }
    co_return out;
  }(arx, brx));
  late.join();
  ASSERT_EQ(got.first.size(), 51u);
  EXPECT_EQ(got.first.back(), 1000);
  EXPECT_EQ(got.second, std::vector<std::string>{"first"});
}

TEST_F(ActorTest, SelectLiveCancelledTakesNothing) {
  auto [atx, arx] = rt::channel<int>(4);
  auto [btx, brx] = rt::channel<int>(4);
  { auto gone = std::move(btx); }
  auto waiting = rt::spawn(ex(), [](rt::Receiver<int>& a, rt::Receiver<int>& b) -> asio::awaitable<void> {
    (void)co_await rt::select_live(a, b);
    ADD_FAILURE() << "nothing was sent";
  }(arx, brx));
  std::this_thread::sleep_for(10ms);
  waiting.abort();
  ASSERT_TRUE(waiting.blocking_join_for(10s).has_value());
  ASSERT_EQ(atx.try_send(5), rt::TrySend::Ok);
  EXPECT_EQ(arx.try_recv(), 5);
}

TEST_F(ActorTest, ManualClockWaitsEndOnlyWhenAdvancedPastThem) {
  rt::ManualClock clock;
  const auto t0 = clock.steady_now();
  std::atomic<int> woken{0};
  std::vector<rt::JoinHandle<void>> tasks;
  for (auto d : {30ms, 10ms, 20ms}) {
    tasks.push_back(rt::spawn(ex(), [](const rt::ManualClock& c, std::chrono::steady_clock::time_point t,
                                       std::atomic<int>& w) -> asio::awaitable<void> {
      co_await c.wait_until(t);
      ++w;
    }(clock, t0 + d, woken)));
  }
  ASSERT_TRUE(clock.wait_for_waiters(3));
  EXPECT_EQ(clock.next_deadline(), t0 + 10ms);
  clock.advance(9ms);
  EXPECT_EQ(clock.waiters(), 3u);
  clock.advance(11ms);  // 20 ms: two are due
  ASSERT_TRUE(tasks[1].blocking_join_for(10s).has_value());
  ASSERT_TRUE(tasks[2].blocking_join_for(10s).has_value());
  EXPECT_EQ(woken.load(), 2);
  EXPECT_FALSE(tasks[0].is_finished());
  // A wall-clock step moves no wait.
  clock.set(clock.now() + 1h);
  EXPECT_EQ(clock.waiters(), 1u);
  tasks[0].abort();  // a cancelled wait leaves the clock
  ASSERT_TRUE(tasks[0].blocking_join_for(10s).has_value());
  EXPECT_EQ(clock.waiters(), 0u);
  // Already due: no wait at all.
  runtime.block_on(clock.wait_until(t0));
}

TEST_F(ActorTest, TimeoutOnAManualClock) {
  rt::ManualClock clock;
  auto [tx, rx] = rt::oneshot<int>();
  auto waiting = rt::spawn(ex(), [](const rt::ManualClock& c, rt::OneshotReceiver<int> rx)
                                     -> asio::awaitable<std::optional<std::optional<int>>> {
    co_return co_await rt::timeout_at(c, c.steady_now() + 5s, rx.recv());
  }(clock, std::move(rx)));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(5s);
  auto r = waiting.blocking_join_for(10s);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  EXPECT_FALSE(r->value().has_value()) << "the limit came first";
  EXPECT_TRUE(tx.is_closed()) << "the cancelled receive let go of its receiver";

  auto [tx2, rx2] = rt::oneshot<int>();
  tx2.send(3);
  auto quick = runtime.block_on(rt::timeout_at(clock, clock.steady_now() + 1s, rx2.recv()));
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(*quick, 3);
}

TEST_F(ActorTest, AskNamesEachOutcome) {
  auto summer = spawn_summer(ex(), 4);
  ASSERT_TRUE(runtime.block_on(summer.send(Add{7})));
  auto got = runtime.block_on(rt::ask<int>(summer, [](rt::OneshotSender<int> tx) { return Msg(Get{std::move(tx)}); }));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7);

  // An actor that drops the reply sender, and one that never answers.
  auto [drop_tx, drop_rx] = rt::channel<Msg>(4);
  auto dropper = rt::ActorHandle<Msg>(drop_tx, rt::spawn(ex(), [](rt::Receiver<Msg> rx) -> asio::awaitable<void> {
    while (auto m = co_await rx.recv()) {
    }
  }(std::move(drop_rx))));
  auto [mute_tx, mute_rx] = rt::channel<Msg>(4);
  auto mute = rt::ActorHandle<Msg>(mute_tx, {});
  rt::ManualClock clock;
  auto make = [](rt::OneshotSender<int> tx) { return Msg(Get{std::move(tx)}); };
  EXPECT_EQ(runtime.block_on(rt::ask<int>(dropper, make)).error(), rt::AskError::NoReply);
  auto late = rt::spawn(ex(), rt::ask_until<int>(clock, clock.steady_now() + 1s, mute, make));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(1s);
  auto timed_out = late.blocking_join_for(10s);
  ASSERT_TRUE(timed_out && *timed_out);
  EXPECT_EQ((*timed_out)->error(), rt::AskError::TimedOut);
  EXPECT_EQ(mute_rx.size(), 1u) << "the message was delivered; only its answer is given up";

  summer.abort();
  (void)summer.task().blocking_join();
  EXPECT_EQ(runtime.block_on(rt::ask<int>(summer, make)).error(), rt::AskError::Closed);
  dropper.abort();
}

TEST_F(ActorTest, ATaskSetAbortsItsTasksWhenDroppedAndJoinsThemAfterAnAbort) {
  // Waits for ever; `ended` is set when its frame goes.
  auto forever = [](std::shared_ptr<std::atomic<bool>> ended) -> asio::awaitable<void> {
    struct Mark {
      std::shared_ptr<std::atomic<bool>> flag;
      ~Mark() { flag->store(true); }
    } mark{std::move(ended)};
    auto [tx, rx] = rt::oneshot<int>();
    (void)co_await rx.recv();  // its sender lives in this frame: never answered
  };
  {
    rt::TaskSet set;
    // Many short tasks are let go of as they end; the set keeps only what still runs.
    for (int i = 0; i < 100; ++i) set.spawn(ex(), []() -> asio::awaitable<int> { co_return 1; }());
    set.spawn(ex(), forever(std::make_shared<std::atomic<bool>>(false)));
    set.spawn(ex(), forever(std::make_shared<std::atomic<bool>>(false)));
    EXPECT_TRUE(morvane::test::eventually([&] { return set.running() == 2; }));
    set.abort_all();
    runtime.block_on(set.join_all());
    EXPECT_EQ(set.running(), 0u);
  }
  auto owned = std::make_shared<std::atomic<bool>>(false);
  auto other = std::make_shared<std::atomic<bool>>(false);
  rt::JoinHandle<void> outside;
  {
    rt::TaskSet set;
    set.spawn(ex(), forever(owned));
    outside = rt::spawn(ex(), forever(other));
  }
  EXPECT_TRUE(morvane::test::eventually([&] { return owned->load(); })) << "dropping the set aborts its tasks";
  EXPECT_FALSE(other->load());
  outside.abort();
  EXPECT_TRUE(outside.blocking_join_for(10s));
}

using RecvMany = morvane::Result<std::size_t, rt::RecvError>;

TEST_F(ActorTest, BatchReceiveWithALimitOnAManualClock) {
  rt::ManualClock clock;
  auto [tx, rx] = rt::unbounded_channel<int>();
  auto recv = [&clock](rt::Receiver<int>& r, std::vector<int>& out,
                       std::optional<std::chrono::steady_clock::time_point> limit)
      -> asio::awaitable<RecvMany> {
    co_return co_await rt::recv_many_until(r, out, 10, clock, limit);
  };
  std::vector<int> got;
  // Nothing comes: the limit on the clock ends the wait, and only once the clock reaches it.
  auto waiting = rt::spawn(ex(), recv(rx, got, clock.steady_now() + 3s));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_EQ(clock.next_deadline(), std::chrono::steady_clock::time_point{} + 3s);
  clock.advance(2s);
  EXPECT_FALSE(waiting.blocking_join_for(50ms).has_value());
  clock.advance(1s);
  auto r = waiting.blocking_join_for(10s);
  ASSERT_TRUE(r && r->is_ok());
  EXPECT_EQ(r->value(), (RecvMany(morvane::Err(rt::RecvError::Timeout))));
  EXPECT_EQ(clock.waiters(), 0u);

  // Messages end the wait before the limit, which then leaves the clock.
  auto second = rt::spawn(ex(), recv(rx, got, clock.steady_now() + 3s));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  std::vector<int> two{1, 2};
  (void)tx.try_send_many(std::span(two));
  auto r2 = second.blocking_join_for(10s);
  ASSERT_TRUE(r2 && r2->is_ok());
  EXPECT_TRUE(r2->value().is_ok());
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_EQ(clock.waiters(), 0u);

  // The end of the channel is Closed, with a limit or without.
  { auto drop = std::move(tx); }
  EXPECT_EQ(runtime.block_on(recv(rx, got, std::nullopt)), (RecvMany(morvane::Err(rt::RecvError::Closed))));
}
