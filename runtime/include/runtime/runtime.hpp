#pragma once
// The multi-threaded runtime: one io_context run by a small pool of worker threads.
#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/task.hpp"

namespace morvane::rt {

class Runtime {
 public:
  // threads 0: MORVANE_WORKERS from the environment when it is a number from 1 to 64, else
  // kDefaultWorkers.
  explicit Runtime(unsigned threads = 0);
  static constexpr unsigned kDefaultWorkers = 2;
  // The worker count a Runtime(0) gets.
  static unsigned configured_workers();
  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return ctx_.get_executor(); }
  asio::io_context& context() { return ctx_; }

  // Runs `task` on the runtime and blocks the calling thread until it ends;
  // its exception, if any, is rethrown here.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    std::promise<std::conditional_t<std::is_void_v<T>, Unit, T>> p;
    auto f = p.get_future();
    asio::co_spawn(asio::make_strand(ctx_), std::move(task), [&p](std::exception_ptr e, auto... v) -> void {
      if (e) {
        p.set_exception(e);
      } else if constexpr (sizeof...(v) == 0) {
        if constexpr (std::is_void_v<T>) p.set_value(Unit{});
      } else {
        if constexpr (!std::is_void_v<T>) p.set_value(std::move(v)...);
      }
    });
    if constexpr (std::is_void_v<T>) {
      f.get();
    } else {
      return f.get();
    }
  }

  // Stops the workers and joins them; pending handlers are destroyed.
  void shutdown();

 private:
  asio::io_context ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace morvane::rt
