#pragma once
// One-shot replies. A sender dropped without a value is a lost answer for the
// receiver; a value sent to a receiver that is gone is dropped silently.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/detail/park.hpp"

namespace morvane::rt {

namespace detail {
template <class T>
struct OneshotState {
  std::mutex m;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  NodePtr waiter;
  bool ready() const { return value.has_value() || !sender_alive; }
};
}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { drop(); }

  // False when the receiver is gone (or the sender was already used).
  bool send(T value) {
    if (!st_) return false;
    auto st = std::move(st_);
    detail::NodePtr wake;
    bool delivered;
    {
      std::lock_guard lk(st->m);
      delivered = st->receiver_alive;
      if (delivered) st->value.emplace(std::move(value));
      st->sender_alive = false;
      wake = std::exchange(st->waiter, nullptr);
    }
    st->cv.notify_all();
    if (wake) wake->fire(detail::WakeReason::Notified);
    return delivered;
  }
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->m);
    return !st_->receiver_alive;
  }
  explicit operator bool() const { return st_ != nullptr; }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  void drop() {
    if (!st_) return;
    detail::NodePtr wake;
    {
      std::lock_guard lk(st_->m);
      st_->sender_alive = false;
      wake = std::exchange(st_->waiter, nullptr);
    }
    st_->cv.notify_all();
    if (wake) wake->fire(detail::WakeReason::Notified);
    st_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { drop(); }

  // The value, or nullopt when the sender was dropped without one.
  asio::awaitable<std::optional<T>> recv() { return wait(std::nullopt); }

  // As recv, with a time limit: nullopt also when the time ran out (is_pending() tells).
  asio::awaitable<std::optional<T>> recv_until(std::chrono::steady_clock::time_point deadline) {
    return wait(deadline);
  }

  // For plain threads.
  std::optional<T> blocking_recv() {
    if (!st_) return std::nullopt;
    {
      std::unique_lock lk(st_->m);
      st_->cv.wait(lk, [&] { return st_->ready(); });
    }
    return take();
  }
  std::optional<T> blocking_recv_for(std::chrono::steady_clock::duration d) {
    if (!st_) return std::nullopt;
    {
      std::unique_lock lk(st_->m);
      st_->cv.wait_for(lk, d, [&] { return st_->ready(); });
    }
    return take();
  }

  std::optional<T> try_recv() { return take(); }
  // True while the sender is alive and nothing was sent yet.
  bool is_pending() const {
    if (!st_) return false;
    std::lock_guard lk(st_->m);
    return !st_->ready();
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  asio::awaitable<std::optional<T>> wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto st = st_;
    if (!st) co_return std::nullopt;
    co_await detail::park(
        [st](const detail::NodePtr& n) {
          std::lock_guard lk(st->m);
          if (st->ready()) return true;
          st->waiter = n;
          return false;
        },
        [st](const detail::NodePtr& n) {
          std::lock_guard lk(st->m);
          if (st->waiter == n) st->waiter = nullptr;
        },
        deadline);
    co_return take();
  }
  std::optional<T> take() {
    if (!st_) return std::nullopt;
    std::lock_guard lk(st_->m);
    return std::exchange(st_->value, std::nullopt);
  }
  void drop() {
    if (!st_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lk(st_->m);
      st_->receiver_alive = false;
      dropped.swap(st_->value);
    }
    st_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace morvane::rt
