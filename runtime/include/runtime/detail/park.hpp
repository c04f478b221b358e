#pragma once
// The one waiting primitive of the runtime: a coroutine parks on a WaitNode that
// another thread completes (notify), that asio cancellation aborts, or that an
// optional deadline times out. Exactly one of the three wins.
#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace morvane::rt::detail {

enum class WakeReason { Notified, Cancelled, TimedOut };

struct WaitNode {
  std::mutex m;
  std::function<void(WakeReason)> fn;  // set while the wait is pending

  std::function<void(WakeReason)> take() {
    std::lock_guard lk(m);
    auto f = std::move(fn);
    fn = nullptr;
    return f;
  }
  // Completes the wait if it is still pending; returns whether it was.
  bool fire(WakeReason r) {
    auto f = take();
    if (!f) return false;
    f(r);
    return true;
  }
};

using NodePtr = std::shared_ptr<WaitNode>;

// arm(node) runs once, synchronously; it must either return true (the condition
// already holds: do not wait) or register the node where a notifier finds it,
// atomically with its check. disarm(node) unregisters it after a cancel/time-out.
template <class Arm, class Disarm>
asio::awaitable<WakeReason> park(Arm arm, Disarm disarm,
                                 std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  auto node = std::make_shared<WaitNode>();
  auto init = [&](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    std::shared_ptr<asio::steady_timer> timer;
    if (deadline) timer = std::make_shared<asio::steady_timer>(ex, *deadline);
    {
      std::lock_guard lk(node->m);
      node->fn = [h, ex, timer](WakeReason r) {
        asio::post(ex, [h, timer, r]() mutable {
          if (timer) timer->cancel();
          (*h)(r);
        });
      };
    }
    if (arm(node)) {
      node->fire(WakeReason::Notified);
      return;
    }
    if (slot.is_connected()) {
      std::weak_ptr<WaitNode> weak = node;
      slot.assign([weak, disarm](asio::cancellation_type) mutable {
        if (auto n = weak.lock()) {
          if (auto f = n->take()) {
            disarm(n);
            f(WakeReason::Cancelled);
          }
        }
      });
    }
    if (timer) {
      std::weak_ptr<WaitNode> weak = node;
      timer->async_wait([weak, disarm](std::error_code ec) mutable {
        if (ec) return;
        if (auto n = weak.lock()) {
          if (auto f = n->take()) {
            disarm(n);
            f(WakeReason::TimedOut);
          }
        }
      });
    }
  };
  WakeReason r = co_await asio::async_initiate<decltype(asio::use_awaitable), void(WakeReason)>(
      init, asio::use_awaitable);
  if (r == WakeReason::Cancelled) throw std::system_error(asio::error::operation_aborted);
  co_return r;
}

}  // namespace morvane::rt::detail
