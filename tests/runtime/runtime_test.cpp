#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "runtime/mailbox.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

#include "fixture.hpp"
#include "support/runtime.hpp"

using namespace std::chrono_literals;
namespace rt = morvane::rt;

namespace {

using rt::test::RuntimeTest;

// Aborts a task parked on `rx`: it ends cancelled and the mailbox stays whole, a message sent
// afterwards still there to take.
template <class T>
void abort_and_expect_nothing_taken(rt::JoinHandle<T>& waiter, rt::Sender<int>& tx, rt::Receiver<int>& rx) {
  std::this_thread::sleep_for(10ms);  // let it park on the mailbox
  waiter.abort();
  auto r = waiter.blocking_join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), rt::JoinError::Cancelled);
  ASSERT_EQ(tx.try_send(7), rt::TrySend::Ok);
  EXPECT_EQ(rx.try_recv(), 7);
}

}  // namespace

TEST_F(RuntimeTest, ManyProducersOneConsumerLosesNothingAndEndsAfterBuffer) {
  constexpr int kThreads = 8, kEach = 5000;
  auto [tx, rx] = rt::channel<int>(64);
  auto consumer = rt::spawn(ex(), [](rt::Receiver<int> rx) -> asio::awaitable<long> {
    long sum = 0, n = 0;
    while (auto v = co_await rx.recv()) {
      sum += *v;
      ++n;
    }
    co_return n * 1000000000L + sum;
  }(std::move(rx)));
  std::vector<rt::JoinHandle<void>> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.push_back(rt::spawn(ex(), [](rt::Sender<int> tx) -> asio::awaitable<void> {
      for (int i = 1; i <= kEach; ++i) {
        bool sent = co_await tx.send(i);
        EXPECT_TRUE(sent);
      }
    }(tx)));
  }
  tx = rt::channel<int>(1).first;  // drop our own strong sender
  for (auto& p : producers) ASSERT_TRUE(p.blocking_join());
  auto r = consumer.blocking_join();
  ASSERT_TRUE(r);
  long expected_sum = long(kThreads) * kEach * (kEach + 1) / 2;
  EXPECT_EQ(*r, long(kThreads) * kEach * 1000000000L + expected_sum);
}

TEST_F(RuntimeTest, TrySendReportsFullAndClosedAndBufferedMessagesSurviveSenderDrop) {
  auto [tx, rx] = rt::channel<std::string>(2);
  EXPECT_EQ(tx.try_send("a"), rt::TrySend::Ok);
  EXPECT_EQ(tx.try_send("b"), rt::TrySend::Ok);
  EXPECT_EQ(tx.try_send("c"), rt::TrySend::Full);
  { auto moved = std::move(tx); }
  auto got = runtime.block_on([](rt::Receiver<std::string>& rx) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }(rx));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  auto [tx2, rx2] = rt::unbounded_channel<int>();
  { auto gone = std::move(rx2); }
  EXPECT_EQ(tx2.try_send(1), rt::TrySend::Closed);

  // The refused message can be handed back instead of dropped.
  auto [tx3, rx3] = rt::channel<std::string>(1);
  EXPECT_EQ(tx3.try_send_or_return("first").first, rt::TrySend::Ok);
  auto full = tx3.try_send_or_return("second");
  EXPECT_EQ(full.first, rt::TrySend::Full);
  EXPECT_EQ(full.second, "second");
  { auto gone = std::move(rx3); }
  EXPECT_EQ(runtime.block_on(tx3.send_or_return("third")), "third");
}

TEST_F(RuntimeTest, BoundedSendWaitsUntilRoomAndFailsWhenReceiverGoes) {
  auto [tx, rx] = rt::channel<int>(1);
  ASSERT_EQ(tx.try_send(1), rt::TrySend::Ok);
  auto sender = rt::spawn(ex(), [](rt::Sender<int> tx) -> asio::awaitable<bool> { co_return co_await tx.send(2); }(tx));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sender.is_finished());
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(sender.blocking_join().value(), true);
  EXPECT_EQ(rx.try_recv(), 2);

  ASSERT_EQ(tx.try_send(3), rt::TrySend::Ok);
  auto blocked = rt::spawn(ex(), [](rt::Sender<int> tx) -> asio::awaitable<bool> { co_return co_await tx.send(4); }(tx));
  std::this_thread::sleep_for(10ms);
  { auto gone = std::move(rx); }
  EXPECT_EQ(blocked.blocking_join().value(), false);
}

TEST_F(RuntimeTest, AbortDuringRecvTakesNoMessage) {
  auto [tx, rx] = rt::channel<int>(10);
  auto shared_rx = std::make_shared<rt::Receiver<int>>(std::move(rx));
  auto waiter = rt::spawn(ex(), [](std::shared_ptr<rt::Receiver<int>> rx) -> asio::awaitable<int> {
    auto v = co_await rx->recv();
    co_return v.value_or(-1);
  }(shared_rx));
  ASSERT_NO_FATAL_FAILURE(abort_and_expect_nothing_taken(waiter, tx, *shared_rx));
}

TEST_F(RuntimeTest, AbortRacingWithSendersNeverLosesMessages) {
  // Receivers are aborted while senders push; every message stays in the mailbox or was counted.
  auto [tx, rx] = rt::unbounded_channel<int>();
  auto shared_rx = std::make_shared<rt::Receiver<int>>(std::move(rx));
  std::atomic<int> received{0};
  std::thread producer([tx = tx] {
    for (int i = 0; i < 20000; ++i) (void)tx.try_send(i);
  });
  for (int round = 0; round < 200; ++round) {
    auto h = rt::spawn(ex(), [](std::shared_ptr<rt::Receiver<int>> rx, std::atomic<int>& n) -> asio::awaitable<void> {
      for (;;) {
        auto v = co_await rx->recv();
        if (!v) co_return;
        n.fetch_add(1);
      }
    }(shared_rx, received));
    std::this_thread::sleep_for(50us);
    h.abort();
    (void)h.blocking_join();
  }
  producer.join();
  while (shared_rx->try_recv()) received.fetch_add(1);
  EXPECT_EQ(received.load(), 20000);
}

TEST_F(RuntimeTest, WeakSenderUpgradesOnlyWhileStrongSendersLive) {
  auto [tx, rx] = rt::channel<int>(4);
  auto weak = tx.weak();
  {
    auto up = weak.upgrade();
    ASSERT_TRUE(up);
    EXPECT_EQ(up->try_send(1), rt::TrySend::Ok);
  }
  { auto gone = std::move(tx); }
  EXPECT_FALSE(weak.upgrade());
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_TRUE(rx.is_finished());
}

TEST_F(RuntimeTest, OneshotLostAnswerAndGoneReceiver) {
  {
    auto [tx, rx] = rt::oneshot<int>();
    std::thread t([tx = std::move(tx)]() mutable { tx.send(5); });
    EXPECT_EQ(rx.blocking_recv(), 5);
    t.join();
  }
  {
    auto [tx, rx] = rt::oneshot<int>();
    auto h = rt::spawn(ex(), [](rt::OneshotReceiver<int> rx) -> asio::awaitable<bool> {
      co_return (co_await rx.recv()).has_value();
    }(std::move(rx)));
    std::this_thread::sleep_for(5ms);
    { auto dropped = std::move(tx); }
    EXPECT_EQ(h.blocking_join().value(), false);
  }
  {
    auto [tx, rx] = rt::oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST_F(RuntimeTest, JoinForAndTimeoutAndRecvUntil) {
  auto sleeper = rt::spawn(ex(), rt::sleep_for(10s));
  auto early = runtime.block_on(sleeper.join_for(10ms));
  EXPECT_FALSE(early);
  sleeper.abort();
  EXPECT_EQ(sleeper.blocking_join().error(), rt::JoinError::Cancelled);

  auto t = runtime.block_on(rt::timeout(10ms, rt::sleep_for(10s)));
  EXPECT_FALSE(t);
  auto quick = runtime.block_on(rt::timeout(10s, []() -> asio::awaitable<int> { co_return 3; }()));
  EXPECT_EQ(quick, 3);

  auto [tx, rx] = rt::channel<int>(1);
  auto r = runtime.block_on(rx.recv_for(10ms));
  EXPECT_EQ(r.error(), rt::RecvError::Timeout);
  ASSERT_EQ(tx.try_send(9), rt::TrySend::Ok);
  EXPECT_EQ(*runtime.block_on(rx.recv_for(10s)), 9);
}

TEST_F(RuntimeTest, FatalErrorEndsOnlyItsTaskAndReachesTheHook) {
  std::atomic<int> hooked{0};
  std::string message;
  unsigned line = 0;
  auto prev = rt::set_fatal_hook([&](const rt::FatalInfo& info) {
    message = info.message;
    line = info.line;
    hooked++;
  });
  auto bad = rt::spawn(ex(), []() -> asio::awaitable<void> {
    co_await rt::sleep_for(1ms);
    rt::fatal("boom");
  }());
  auto good = rt::spawn(ex(), []() -> asio::awaitable<int> {
    co_await rt::sleep_for(5ms);
    co_return 1;
  }());
  EXPECT_EQ(bad.blocking_join().error(), rt::JoinError::Failed);
  EXPECT_EQ(good.blocking_join().value(), 1);
  EXPECT_EQ(hooked.load(), 1);
  EXPECT_EQ(message, "boom");
  EXPECT_GT(line, 0u);
  rt::set_fatal_hook(prev);
}

TEST_F(RuntimeTest, SelectIsFairAndNeverLosesAMessage) {
  auto [ta, ra] = rt::unbounded_channel<int>();
  auto [tb, rb] = rt::unbounded_channel<int>();
  for (int i = 0; i < 200; ++i) {
    (void)ta.try_send(i);
    (void)tb.try_send(i);
  }
  // Both always ready: both sides must be picked.
  auto picks = runtime.block_on([](rt::Receiver<int>& a, rt::Receiver<int>& b) -> asio::awaitable<std::pair<int, int>> {
    int na = 0, nb = 0;
    for (int i = 0; i < 100; ++i) {
      auto r = co_await rt::select(a, b);
      (r.index() == 0 ? na : nb)++;
    }
    co_return std::pair{na, nb};
  }(ra, rb));
  EXPECT_GT(picks.first, 10);
  EXPECT_GT(picks.second, 10);

  // Concurrent producers on both; the consumer counts everything until both end.
  std::thread pa([ta = std::move(ta)] { for (int i = 0; i < 5000; ++i) (void)ta.try_send(i); });
  std::thread pb([tb = std::move(tb)] { for (int i = 0; i < 5000; ++i) (void)tb.try_send(i); });
  pa.join();
  pb.join();
  auto total = runtime.block_on([](rt::Receiver<int>& a, rt::Receiver<int>& b) -> asio::awaitable<int> {
    int n = 0;
    bool a_done = false, b_done = false;
    while (!(a_done && b_done)) {
      auto r = co_await rt::select(a, b);
      if (r.index() == 0) {
        if (std::get<0>(r)) ++n; else a_done = true;
      } else {
        if (std::get<1>(r)) ++n; else b_done = true;
      }
    }
    co_return n;
  }(ra, rb));
  EXPECT_EQ(total + picks.first + picks.second, 400 + 10000);
}

TEST_F(RuntimeTest, SelectWakesOnEitherMailbox) {
  auto [ta, ra] = rt::channel<int>(4);
  auto [tb, rb] = rt::channel<std::string>(4);
  auto h = rt::spawn(ex(), [](rt::Receiver<int> a, rt::Receiver<std::string> b) -> asio::awaitable<std::string> {
    auto r = co_await rt::select(a, b);
    co_return r.index() == 1 ? *std::get<1>(r) : std::string("wrong");
  }(std::move(ra), std::move(rb)));
  std::this_thread::sleep_for(10ms);
  ASSERT_EQ(tb.try_send("hello"), rt::TrySend::Ok);
  EXPECT_EQ(h.blocking_join().value(), "hello");
}

TEST(RuntimeShutdown, WakeUpsAfterTheRuntimeIsGoneAreHarmless) {
  // A task parked on a mailbox outlives its runtime; dropping the last sender afterwards
  // must not touch the destroyed context.
  auto [tx, rx] = rt::channel<int>(1);
  auto [otx, orx] = rt::oneshot<int>();
  {
    rt::Runtime runtime(2);
    (void)rt::spawn(runtime.executor(), [](rt::Receiver<int> rx, rt::OneshotReceiver<int> orx) -> asio::awaitable<void> {
      (void)co_await rx.recv();
      (void)co_await orx.recv();
    }(std::move(rx), std::move(orx)));
    std::this_thread::sleep_for(10ms);
  }
  { auto gone = std::move(tx); }
  EXPECT_FALSE(otx.send(1));  // the parked task, and its receiver, went with the runtime
}


TEST_F(RuntimeTest, AsyncMutexServesWaitersInOrderAndSkipsCancelledOnes) {
  rt::AsyncMutex mutex;
  auto first = std::make_shared<rt::AsyncMutex::Guard>(runtime.block_on(mutex.lock()));
  std::mutex order_m;
  std::vector<int> order;
  auto waiter = [](rt::AsyncMutex& m, int id, std::mutex& om, std::vector<int>& out) -> asio::awaitable<void> {
    auto g = co_await m.lock();
    std::lock_guard lk(om);
    out.push_back(id);
  };
  auto queued = [&](std::size_t n) { return morvane::test::eventually([&] { return mutex.waiting() == n; }); };
  auto a = rt::spawn(ex(), waiter(mutex, 1, order_m, order));
  ASSERT_TRUE(queued(1));
  auto b = rt::spawn(ex(), waiter(mutex, 2, order_m, order));
  ASSERT_TRUE(queued(2));
  auto c = rt::spawn(ex(), waiter(mutex, 3, order_m, order));
  ASSERT_TRUE(queued(3));
  b.abort();
  EXPECT_EQ(b.blocking_join().error(), rt::JoinError::Cancelled);
  first.reset();
  ASSERT_TRUE(a.blocking_join());
  ASSERT_TRUE(c.blocking_join());
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  // Free again afterwards.
  auto again = runtime.block_on(rt::timeout(5s, mutex.lock()));
  EXPECT_TRUE(again.has_value());
}

TEST_F(RuntimeTest, NotifyFromAnotherThreadIsNeverMissed) {
  rt::Notify notify;
  std::atomic<int> value{0};
  auto h = rt::spawn(ex(), [](rt::Notify& n, std::atomic<int>& v) -> asio::awaitable<int> {
    // Waits before it looks: a task that starts after every notify still finds the permit the
    // last one left. A lost notification shows as the join timing out.
    int wakeups = 0;
    do {
      co_await n.wait();
      ++wakeups;
    } while (v.load() < 1000);
    co_return wakeups;
  }(notify, value));
  std::thread t([&] {
    for (int i = 0; i < 1000; ++i) {
      value.fetch_add(1);
      notify.notify();
    }
  });
  t.join();
  auto r = h.blocking_join_for(10s);
  ASSERT_TRUE(r);
  EXPECT_GE(r->value(), 1);
}

TEST_F(RuntimeTest, BatchesKeepOrderRoomAndTheEnd) {
  auto [tx, rx] = rt::channel<std::string>(3);
  std::vector<std::string> values{"a", "b", "c", "d"};
  // As many as there is room for; the rest stay with the caller, untouched.
  EXPECT_EQ(tx.try_send_many(values), std::make_pair(rt::TrySend::Full, std::size_t{3}));
  EXPECT_EQ(values[3], "d");
  EXPECT_EQ(tx.try_send_many(std::span(values).subspan(3)), std::make_pair(rt::TrySend::Full, std::size_t{0}));
  // Two senders wait for room; taking two messages lets both in.
  auto s1 = rt::spawn(ex(), [](rt::Sender<std::string> tx) -> asio::awaitable<bool> { co_return co_await tx.send("e"); }(tx));
  auto s2 = rt::spawn(ex(), [](rt::Sender<std::string> tx) -> asio::awaitable<bool> { co_return co_await tx.send("f"); }(tx));
  std::vector<std::string> out;
  EXPECT_EQ(rx.try_recv_many(out, 2), 2u);
  EXPECT_EQ(s1.blocking_join().value(), true);
  EXPECT_EQ(s2.blocking_join().value(), true);
  { auto gone = std::move(tx); }
  // Every buffered message before the end, at most `max` at a time.
  auto got = runtime.block_on([](rt::Receiver<std::string>& rx, std::vector<std::string> out)
                                  -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::size_t> sizes;
    while (auto n = co_await rx.recv_many(out, 2)) sizes.push_back(n);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 1}));
    co_return out;
  }(rx, std::move(out)));
  std::sort(got.begin() + 3, got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "e", "f"}));
  EXPECT_EQ(rx.try_recv_many(got, 10), 0u);

  auto [tx2, rx2] = rt::channel<int>(4);
  { auto gone = std::move(rx2); }
  std::vector<int> ints{1, 2};
  EXPECT_EQ(tx2.try_send_many(ints), std::make_pair(rt::TrySend::Closed, std::size_t{0}));
}

TEST_F(RuntimeTest, ABatchReceiveThatIsAbortedTakesNothingAndLosesNothing) {
  auto [tx, rx] = rt::channel<int>(10);
  auto shared_rx = std::make_shared<rt::Receiver<int>>(std::move(rx));
  auto waiter = rt::spawn(ex(), [](std::shared_ptr<rt::Receiver<int>> rx) -> asio::awaitable<std::size_t> {
    std::vector<int> out;
    co_return co_await rx->recv_many(out, 10);
  }(shared_rx));
  ASSERT_NO_FATAL_FAILURE(abort_and_expect_nothing_taken(waiter, tx, *shared_rx));

  // Producers on every worker against one batch consumer: every message arrives once, each
  // producer's in its order.
  constexpr int kProducers = 4, kEach = 5000;
  auto [btx, brx] = rt::channel<std::pair<int, int>>(16);
  std::vector<rt::JoinHandle<void>> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.push_back(rt::spawn(ex(), [](rt::Sender<std::pair<int, int>> tx, int p) -> asio::awaitable<void> {
      std::vector<std::pair<int, int>> batch;
      for (int i = 0; i < kEach; i += 2) {
        batch = {{p, i}, {p, i + 1}};
        auto [r, n] = tx.try_send_many(batch);
        for (; n < batch.size(); ++n) co_await tx.send(batch[n]);
      }
    }(btx, p)));
  { auto gone = std::move(btx); }
  auto counts = runtime.block_on([](rt::Receiver<std::pair<int, int>>& rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> next(kProducers, 0);
    std::vector<std::pair<int, int>> out;
    while (co_await rx.recv_many(out, 7)) {
      for (auto [p, i] : out) {
        EXPECT_EQ(i, next[p]);
        next[p] = i + 1;
      }
      out.clear();
    }
    co_return next;
  }(brx));
  EXPECT_EQ(counts, std::vector<int>(kProducers, kEach));
  for (auto& p : producers) EXPECT_TRUE(p.blocking_join());
}
