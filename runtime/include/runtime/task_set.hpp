#pragma once
// The tasks one actor or task has started and owns: they end with it. Dropping the set aborts
// every task still running; a stop can abort them and wait for them to end.
//
// Used from its owner's own task only (not shared between threads).
#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/task.hpp"

namespace morvane::rt {

// Ends once every one of `tasks` has ended.
inline asio::awaitable<void> join_all(std::vector<JoinHandle<void>> tasks) {
  for (const auto& t : tasks) (void)co_await t.join();
}

class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&& o) noexcept {
    if (this != &o) {
      abort_all();
      tasks_ = std::move(o.tasks_);
    }
    return *this;
  }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  template <class Ex, class T>
  void spawn(const Ex& ex, asio::awaitable<T> task) {
    // Ended tasks are let go of now and then, so a long-lived owner does not pile them up.
    if (tasks_.size() >= prune_at_) {
      std::erase_if(tasks_, [](const JoinHandle<void>& t) { return t.is_finished(); });
      prune_at_ = std::max<std::size_t>(16, 2 * tasks_.size());
    }
    if constexpr (std::is_void_v<T>) {
      tasks_.push_back(rt::spawn(ex, std::move(task)));
    } else {
      tasks_.push_back(rt::spawn(ex, [](asio::awaitable<T> t) -> asio::awaitable<void> { (void)co_await std::move(t); }(std::move(task))));
    }
  }

  // Cancels every task at its next wait.
  void abort_all() const {
    for (const auto& t : tasks_) t.abort();
  }
  // Ends once every task has ended.
  asio::awaitable<void> join_all() const { return rt::join_all(tasks_); }
  std::size_t running() const {
    std::size_t n = 0;
    for (const auto& t : tasks_) n += !t.is_finished();
    return n;
  }

 private:
  std::vector<JoinHandle<void>> tasks_;
  std::size_t prune_at_ = 16;
};

}  // namespace morvane::rt
