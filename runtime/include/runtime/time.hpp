#pragma once
// Time: sleeping, time limits, and a clock interface so schedulers can run on a manual clock.
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include "runtime/task.hpp"

namespace morvane::rt {

inline asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  return sleep_until(std::chrono::steady_clock::now() + d);
}

// Runs `op` with a time limit: nullopt when the time ran out first (op is cancelled).
// Only for operations whose cancellation loses nothing; a mailbox wait with a limit
// is Receiver::recv_until.
template <class T>
asio::awaitable<std::optional<std::conditional_t<std::is_void_v<T>, Unit, T>>> timeout(
    std::chrono::steady_clock::duration d, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  using V = std::conditional_t<std::is_void_v<T>, Unit, T>;
  auto r = co_await (std::move(op) || sleep_for(d));
  if (r.index() == 1) co_return std::nullopt;
  if constexpr (std::is_void_v<T>) {
    co_return Unit{};
  } else {
    co_return V(std::move(std::get<0>(r)));
  }
}

// Wall-clock and monotonic time, replaceable in tests.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  static const SystemClock& instance() {
    static SystemClock c;
    return c;
  }
};

// A clock that moves only when told to.
class ManualClock final : public Clock {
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
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(m_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
  void set(std::chrono::system_clock::time_point t) {
    std::lock_guard lk(m_);
    wall_ = t;
  }

 private:
  mutable std::mutex m_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point steady_;
};

}  // namespace morvane::rt
