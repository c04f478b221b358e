#pragma once
// Waiting primitives for tasks: a FIFO asynchronous mutex and a wake-up signal that any
// thread (a library callback, say) can raise. Both are safe to cancel: a cancelled waiter
// leaves the queue and takes nothing with it.
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/detail/park.hpp"

namespace morvane::rt {

// Admits one holder; waiters are served in the order they asked.
class AsyncMutex {
  struct State {
    std::mutex m;
    bool locked = false;
    std::deque<detail::NodePtr> waiters;
  };

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : st_(std::move(o.st_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    bool owns_lock() const { return st_ != nullptr; }

    // Hands the lock to the first waiter still waiting, or frees it.
    void release() {
      auto st = std::move(st_);
      if (!st) return;
      for (;;) {
        detail::NodePtr next;
        {
          std::lock_guard lk(st->m);
          if (st->waiters.empty()) {
            st->locked = false;
            return;
          }
          next = std::move(st->waiters.front());
          st->waiters.pop_front();
        }
        if (next->fire(detail::WakeReason::Notified)) return;  // ownership passed on
      }
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  // How many tasks wait for the lock now.
  std::size_t waiting() const {
    std::lock_guard lk(st_->m);
    return st_->waiters.size();
  }

  // The lock when it is free and nobody waits for it; none otherwise.
  std::optional<Guard> try_lock() {
    {
      std::lock_guard lk(st_->m);
      if (st_->locked) return std::nullopt;
      st_->locked = true;
    }
    return Guard(st_);
  }

  asio::awaitable<Guard> lock() {
    auto st = st_;
    co_await detail::park(
        [st](const detail::NodePtr& n) {
          std::lock_guard lk(st->m);
          if (!st->locked) {
            st->locked = true;
            return true;
          }
          st->waiters.push_back(n);
          return false;
        },
        [st](const detail::NodePtr& n) {
          std::lock_guard lk(st->m);
          std::erase(st->waiters, n);
        });
    co_return Guard(st);
  }


 private:
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// A wake-up signal: notify() wakes every task waiting now, or, when none is, lets the next
// wait() pass at once. Meant for "check a condition under your lock, else wait" loops, where a
// spurious wake-up is harmless and a missed one is not.
class Notify {
  struct State {
    std::mutex m;
    bool permit = false;
    std::vector<detail::NodePtr> waiters;
  };

 public:
  void notify() {
    std::vector<detail::NodePtr> wake;
    {
      std::lock_guard lk(st_->m);
      if (st_->waiters.empty()) {
        st_->permit = true;
        return;
      }
      wake.swap(st_->waiters);
    }
    for (auto& n : wake) n->fire(detail::WakeReason::Notified);
  }

  // As wait, with a limit on the steady clock: false when it came first.
  asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline) {
    co_return co_await wait_for_permit(deadline) != detail::WakeReason::TimedOut;
  }

  asio::awaitable<void> wait() { (void)co_await wait_for_permit(std::nullopt); }

 private:
  asio::awaitable<detail::WakeReason> wait_for_permit(std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto st = st_;
    return detail::park(
        [st](const detail::NodePtr& n) {
          std::lock_guard lk(st->m);
          if (st->permit) {
            st->permit = false;
            return true;
          }
          st->waiters.push_back(n);
          return false;
        },
        [st](const detail::NodePtr& n) {
          std::lock_guard lk(st->m);
          std::erase(st->waiters, n);
        },
        deadline);
  }

  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace morvane::rt
