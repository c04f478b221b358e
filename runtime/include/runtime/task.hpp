#pragma once
// Tasks: spawn a coroutine on its own strand and get a copyable join handle.
//
//   auto h = rt::spawn(ex, my_task(args));
//   h.abort();                               // cancellation at the task's next wait
//   auto r = co_await h.join();              // Result<T, JoinError>
//   auto r = co_await h.join_for(5s);        // nullopt when it did not end in time
//
// A task that throws (rt::Fatal or anything else) ends alone after the fatal hook ran.
#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime/detail/park.hpp"
#include "runtime/fatal.hpp"
#include "runtime/result.hpp"

namespace morvane::rt {

enum class JoinError {
  Cancelled,  // aborted
  Failed,     // ended by an exception (a fatal error)
  Taken,      // the value was already taken by another join
};

const char* join_error_text(JoinError e);

struct Unit {
  bool operator==(const Unit&) const = default;
};

namespace detail {

bool is_cancellation(std::exception_ptr e);

template <class T>
struct TaskState {
  using Value = std::conditional_t<std::is_void_v<T>, Unit, T>;
  explicit TaskState(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // used on the strand only
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  bool abort_requested = false;
  std::optional<Value> value;
  std::optional<JoinError> error;
  std::vector<NodePtr> joiners;

  void finish(std::optional<Value> v, std::optional<JoinError> e) {
    std::vector<NodePtr> wake;
    {
      std::lock_guard lk(m);
      finished = true;
      value = std::move(v);
      error = e;
      wake.swap(joiners);
    }
    cv.notify_all();
    for (auto& n : wake) n->fire(WakeReason::Notified);
  }
};

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  using Value = typename detail::TaskState<T>::Value;
  JoinHandle() = default;

  // Cancels the task at its next wait. Safe from any thread, any number of times.
  void abort() const {
    if (!st_) return;
    {
      std::lock_guard lk(st_->m);
      if (st_->finished) return;
      st_->abort_requested = true;
    }
    auto st = st_;
    asio::post(st->strand, [st] { st->signal.emit(asio::cancellation_type::all); });
  }

  bool is_finished() const {
    if (!st_) return true;
    std::lock_guard lk(st_->m);
    return st_->finished;
  }
  bool valid() const { return st_ != nullptr; }

  asio::awaitable<Result<Value, JoinError>> join() const {
    auto st = st_;
    co_await detail::park(
        [st](const detail::NodePtr& n) {
          std::lock_guard lk(st->m);
          if (st->finished) return true;
          st->joiners.push_back(n);
          return false;
        },
        [st](const detail::NodePtr& n) { remove_joiner(*st, n); });
    co_return take(*st);
  }

  // nullopt when the task did not end within d (it keeps running).
  asio::awaitable<std::optional<Result<Value, JoinError>>> join_for(std::chrono::steady_clock::duration d) const {
    auto st = st_;
    auto r = co_await detail::park(
        [st](const detail::NodePtr& n) {
          std::lock_guard lk(st->m);
          if (st->finished) return true;
          st->joiners.push_back(n);
          return false;
        },
        [st](const detail::NodePtr& n) { remove_joiner(*st, n); },
        std::chrono::steady_clock::now() + d);
    if (r == detail::WakeReason::TimedOut) co_return std::nullopt;
    co_return take(*st);
  }

  Result<Value, JoinError> blocking_join() const {
    std::unique_lock lk(st_->m);
    st_->cv.wait(lk, [&] { return st_->finished; });
    lk.unlock();
    return take(*st_);
  }
  std::optional<Result<Value, JoinError>> blocking_join_for(std::chrono::steady_clock::duration d) const {
    std::unique_lock lk(st_->m);
    if (!st_->cv.wait_for(lk, d, [&] { return st_->finished; })) return std::nullopt;
    lk.unlock();
    return take(*st_);
  }

 private:
  template <class U, class Ex>
  friend JoinHandle<U> spawn(const Ex& ex, asio::awaitable<U> task);
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  static void remove_joiner(detail::TaskState<T>& st, const detail::NodePtr& n) {
    std::lock_guard lk(st.m);
    std::erase(st.joiners, n);
  }
  static Result<Value, JoinError> take(detail::TaskState<T>& st) {
    std::lock_guard lk(st.m);
    if (st.error) return Err(*st.error);
    if (!st.value) return Err(JoinError::Taken);
    if constexpr (std::is_copy_constructible_v<Value>) {
      return *st.value;
    } else {
      auto v = std::move(*st.value);
      st.value.reset();
      return v;
    }
  }

  std::shared_ptr<detail::TaskState<T>> st_;
};

// Spawns `task` on a strand of its own on `ex`.
template <class T, class Ex>
JoinHandle<T> spawn(const Ex& ex, asio::awaitable<T> task) {
  auto st = std::make_shared<detail::TaskState<T>>(asio::any_io_executor(ex));
  auto on_done = [st](std::exception_ptr e, auto... v) -> void {
    if (e) {
      if (detail::is_cancellation(e)) {
        st->finish(std::nullopt, JoinError::Cancelled);
      } else {
        report_fatal(describe_exception(e));
        st->finish(std::nullopt, JoinError::Failed);
      }
      return;
    }
    if constexpr (sizeof...(v) == 0) {
      st->finish(std::optional<typename detail::TaskState<T>::Value>(std::in_place), std::nullopt);
    } else {
      st->finish(std::optional<typename detail::TaskState<T>::Value>(std::move(v)...), std::nullopt);
    }
  };
  asio::co_spawn(st->strand, std::move(task), asio::bind_cancellation_slot(st->signal.slot(), std::move(on_done)));
  return JoinHandle<T>(st);
}

// Aborts the task when the guard goes (RAII for tasks a scope owns).
template <class T>
class AbortOnDrop {
 public:
  AbortOnDrop() = default;
  explicit AbortOnDrop(JoinHandle<T> h) : h_(std::move(h)) {}
  AbortOnDrop(AbortOnDrop&&) noexcept = default;
  AbortOnDrop& operator=(AbortOnDrop&& o) noexcept {
    if (this != &o) {
      h_.abort();
      h_ = std::move(o.h_);
      o.h_ = {};
    }
    return *this;
  }
  ~AbortOnDrop() { h_.abort(); }
  const JoinHandle<T>& handle() const { return h_; }

 private:
  JoinHandle<T> h_;
};

}  // namespace morvane::rt
