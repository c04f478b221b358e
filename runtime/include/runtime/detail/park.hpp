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
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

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

// Deadlines kept by something other than a steady timer (a manual clock): watch() fires the
// node with TimedOut once its time is reached; unwatch() forgets it.
class DeadlineSource {
 public:
  virtual void watch(std::chrono::steady_clock::time_point t, const NodePtr& n) const = 0;
  virtual void unwatch(const WaitNode* n) const = 0;

 protected:
  ~DeadlineSource() = default;
};

// Keeps track of the waits parked on one execution context, so that the context's
// destruction can drop them (as asio drops its own pending operations): a wake-up that
// comes later, from any thread, then finds nothing to run and never touches the dead context.
class ParkRegistry : public asio::execution_context::service {
 public:
  using key_type = ParkRegistry;
  static inline asio::execution_context::id id;

  struct State {
    std::shared_mutex m;  // shared: posting a wake-up; exclusive: shutting down
    bool dead = false;
    std::mutex nodes_m;
    std::unordered_map<WaitNode*, std::weak_ptr<WaitNode>> pending;
  };

  explicit ParkRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  const std::shared_ptr<State>& state() const { return state_; }

  static std::shared_ptr<State> of(const asio::any_io_executor& ex) {
    return asio::use_service<ParkRegistry>(asio::query(ex, asio::execution::context)).state_;
  }

 private:
  void shutdown() override {
    std::vector<std::function<void(WakeReason)>> dropped;
    {
      std::unique_lock lk(state_->m);
      state_->dead = true;
      std::lock_guard nl(state_->nodes_m);
      for (auto& [raw, weak] : state_->pending) {
        if (auto n = weak.lock()) {
          if (auto f = n->take()) dropped.push_back(std::move(f));
        }
      }
      state_->pending.clear();
    }
    // Destroying the handlers destroys the parked coroutines; wake-ups they cause now see `dead`.
    dropped.clear();
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// arm(node) runs once, synchronously; it must either return true (the condition
// already holds: do not wait) or register the node where a notifier finds it,
// atomically with its check. disarm(node) unregisters it after a cancel/time-out.
// A deadline goes to a steady timer, or to `source` when one is given.
template <class Arm, class Disarm>
asio::awaitable<WakeReason> park(Arm arm, Disarm disarm,
                                 std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                                 const DeadlineSource* source = nullptr) {
  auto node = std::make_shared<WaitNode>();
  auto init = [&](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    std::shared_ptr<asio::steady_timer> timer;
    const DeadlineSource* watcher = deadline ? source : nullptr;
    if (deadline && !watcher) timer = std::make_shared<asio::steady_timer>(ex, *deadline);
    auto reg = ParkRegistry::of(ex);
    {
      std::lock_guard nl(reg->nodes_m);
      reg->pending.emplace(node.get(), node);
    }
    {
      std::lock_guard lk(node->m);
      node->fn = [h, ex, timer, reg, watcher, raw = node.get()](WakeReason r) {
        if (watcher) watcher->unwatch(raw);
        std::shared_lock alive(reg->m);
        if (reg->dead) return;
        {
          std::lock_guard nl(reg->nodes_m);
          reg->pending.erase(raw);
        }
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
    if (watcher) watcher->watch(*deadline, node);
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
