#pragma once
// Time: sleeping, time limits, and a clock interface so schedulers can run on a manual clock.
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <map>
#include <vector>
#include <chrono>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include "runtime/mailbox.hpp"
#include "runtime/task.hpp"

namespace morvane::rt {

inline asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  return sleep_until(std::chrono::steady_clock::now() + d);
}

namespace detail {
// Races op against a wait; when the caller's cancellation ends both branches, it is reported
// as one cancellation rather than asio's pair of exceptions.
template <class T, class W>
asio::awaitable<std::optional<std::conditional_t<std::is_void_v<T>, Unit, T>>> race_limit(asio::awaitable<T> op,
                                                                                        asio::awaitable<W> limit) {
  using namespace asio::experimental::awaitable_operators;
  using V = std::conditional_t<std::is_void_v<T>, Unit, T>;
  try {
    auto r = co_await (std::move(op) || std::move(limit));
    if (r.index() == 1) co_return std::nullopt;
    if constexpr (std::is_void_v<T>) {
      co_return Unit{};
    } else {
      co_return V(std::move(std::get<0>(r)));
    }
  } catch (const asio::multiple_exceptions& e) {
    std::rethrow_exception(e.first_exception());
  }
}
}  // namespace detail

// Runs `op` until `stop` completes: nullopt when stop came first (op is cancelled). The
// caller's cancellation of both is one cancellation, as with timeout(). Only for operations
// whose cancellation loses nothing.
template <class T, class W>
asio::awaitable<std::optional<std::conditional_t<std::is_void_v<T>, Unit, T>>> unless(asio::awaitable<T> op,
                                                                                    asio::awaitable<W> stop) {
  return detail::race_limit(std::move(op), std::move(stop));
}

// Runs `op` with a time limit: nullopt when the time ran out first (op is cancelled). A limit
// too far away to be a time point means no limit. Only for operations whose cancellation loses
// nothing; a mailbox wait with a limit is Receiver::recv_until.
template <class T>
asio::awaitable<std::optional<std::conditional_t<std::is_void_v<T>, Unit, T>>> timeout(
    std::chrono::steady_clock::duration d, asio::awaitable<T> op) {
  const auto now = std::chrono::steady_clock::now();
  if (d > std::chrono::steady_clock::time_point::max() - now) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      co_return Unit{};
    } else {
      co_return co_await std::move(op);
    }
  }
  co_return co_await detail::race_limit(std::move(op), sleep_until(now + d));
}

// Wall-clock and monotonic time, replaceable in tests. Waits are measured on the monotonic
// side; the wall clock only stamps values.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  // Completes once steady_now() has reached `t` (at once when it already has); cancellable.
  virtual asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point t) const = 0;
  asio::awaitable<void> wait_for(std::chrono::steady_clock::duration d) const { return wait_until(steady_now() + d); }
  // Where a parked wait's deadline on this clock goes; none: a steady timer (real time).
  virtual const detail::DeadlineSource* deadlines() const { return nullptr; }
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point t) const override { return sleep_until(t); }
  static const SystemClock& instance() {
    static SystemClock c;
    return c;
  }
};

// A clock that moves only when told to; waits on it end when advance() reaches them.
class ManualClock final : public Clock, private detail::DeadlineSource {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{})
      : wall_(start), steady_(std::chrono::steady_clock::time_point{}) {}
  std::chrono::system_clock::time_point now() const override {
    std::lock_guard lk(m_);
    return wall_;
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    std::lock_guard lk(m_);
    return steady_;
  }
  asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point t) const override {
    co_await detail::park(
        [this, t](const detail::NodePtr& n) {
          std::lock_guard lk(m_);
          if (steady_ >= t) return true;
          waiters_.emplace(t, Waiter{n, detail::WakeReason::Notified});
          cv_.notify_all();
          return false;
        },
        [this](const detail::NodePtr& n) { forget(n); });
  }

  // Moves both clocks forward and ends every wait that is now due.
  void advance(std::chrono::nanoseconds d) {
    std::vector<Waiter> due;
    {
      std::lock_guard lk(m_);
      wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
      steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
      auto end = waiters_.upper_bound(steady_);
      for (auto it = waiters_.begin(); it != end; ++it) due.push_back(it->second);
      waiters_.erase(waiters_.begin(), end);
      cv_.notify_all();
    }
    for (auto& w : due) w.node->fire(w.reason);
  }
  // Steps the wall clock alone (a clock set by the operator); waits are not affected.
  void set(std::chrono::system_clock::time_point t) {
    std::lock_guard lk(m_);
    wall_ = t;
  }

  // Parked waits right now.
  std::size_t waiters() const {
    std::lock_guard lk(m_);
    return waiters_.size();
  }
  // For test threads: blocks until at least `n` waits are parked; false after `limit` (real time).
  bool wait_for_waiters(std::size_t n, std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) const {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return waiters_.size() >= n; });
  }
  // The earliest parked deadline, if any.
  std::optional<std::chrono::steady_clock::time_point> next_deadline() const {
    std::lock_guard lk(m_);
    if (waiters_.empty()) return std::nullopt;
    return waiters_.begin()->first;
  }

 private:
  const detail::DeadlineSource* deadlines() const override { return this; }
  void watch(std::chrono::steady_clock::time_point t, const detail::NodePtr& n) const override {
    std::vector<Waiter> due;
    {
      std::lock_guard lk(m_);
      if (steady_ < t) {
        waiters_.emplace(t, Waiter{n, detail::WakeReason::TimedOut});
        cv_.notify_all();
        return;
      }
    }
    n->fire(detail::WakeReason::TimedOut);
  }
  void unwatch(const detail::WaitNode* n) const override { forget(n); }

  struct Waiter {
    detail::NodePtr node;
    detail::WakeReason reason;
  };
  void forget(const detail::NodePtr& n) const { forget(n.get()); }
  void forget(const detail::WaitNode* n) const {
    std::lock_guard lk(m_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->second.node.get() == n) {
        waiters_.erase(it);
        break;
      }
    }
    cv_.notify_all();
  }
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point steady_;
  mutable std::multimap<std::chrono::steady_clock::time_point, Waiter> waiters_;
};

// Receiver::recv_many with a limit on `clock`: Timeout once `deadline` (none: no limit) has
// passed with nothing buffered; Closed at the end.
template <class T>
asio::awaitable<Result<std::size_t, RecvError>> recv_many_until(Receiver<T>& rx, std::vector<T>& out, std::size_t max,
                                                                const Clock& clock,
                                                                std::optional<std::chrono::steady_clock::time_point> deadline) {
  return rx.recv_many_until(out, max, deadline, clock.deadlines());
}

// Runs `op` with a time limit measured on `clock`: nullopt when `deadline` came first (op is
// cancelled). The same rule as timeout(): only for operations whose cancellation loses nothing.
template <class T>
asio::awaitable<std::optional<std::conditional_t<std::is_void_v<T>, Unit, T>>> timeout_at(
    const Clock& clock, std::chrono::steady_clock::time_point deadline, asio::awaitable<T> op) {
  return detail::race_limit(std::move(op), clock.wait_until(deadline));
}

}  // namespace morvane::rt
