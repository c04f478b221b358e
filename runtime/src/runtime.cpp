#include "runtime/runtime.hpp"

#include <asio/error.hpp>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <system_error>

#include "runtime/fatal.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

namespace morvane::rt {

namespace {
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
FatalHook& hook_slot() {
  static FatalHook h;
  return h;
}
void default_hook(const FatalInfo& info) {
  if (info.has_message) {
    std::fprintf(stderr, "fatal error: %s", info.message.c_str());
  } else {
    std::fprintf(stderr, "fatal error with non-string payload");
  }
  if (!info.file.empty()) std::fprintf(stderr, " at %s:%u:%u", info.file.c_str(), info.line, info.column);
  std::fputc('\n', stderr);
}
}  // namespace

FatalHook set_fatal_hook(FatalHook hook) {
  std::lock_guard lk(hook_mutex());
  auto prev = std::move(hook_slot());
  hook_slot() = std::move(hook);
  if (!prev) prev = default_hook;
  return prev;
}

void report_fatal(const FatalInfo& info) {
  FatalHook h;
  {
    std::lock_guard lk(hook_mutex());
    h = hook_slot();
  }
  if (h) {
    h(info);
  } else {
    default_hook(info);
  }
}

FatalInfo describe_exception(std::exception_ptr e) {
  FatalInfo info;
  try {
    std::rethrow_exception(e);
  } catch (const Fatal& f) {
    info.has_message = true;
    info.message = f.what();
    info.file = f.where().file_name();
    info.line = f.where().line();
    info.column = f.where().column();
  } catch (const std::exception& x) {
    info.has_message = true;
    info.message = x.what();
  } catch (const std::string& s) {
    info.has_message = true;
    info.message = s;
  } catch (const char* s) {
    info.has_message = true;
    info.message = s ? s : "";
  } catch (...) {
  }
  return info;
}

const char* join_error_text(JoinError e) {
  switch (e) {
    case JoinError::Cancelled: return "task was cancelled";
    case JoinError::Failed: return "task failed";
    case JoinError::Taken: return "task result already taken";
  }
  return "task error";
}

namespace detail {
bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& x) {
    return x.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

bool coin_flip() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return (gen() & 1u) != 0;
}
}  // namespace detail

unsigned Runtime::configured_workers() {
  if (const char* v = std::getenv("MORVANE_WORKERS")) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 10);
    if (end != v && *end == '\0' && n >= 1 && n <= 64) return static_cast<unsigned>(n);
  }
  return kDefaultWorkers;
}

// Hint 1: work a worker posts stays in its own queue and wakes no idle worker; posts from
// other threads (library callbacks, timers) still wake one.
Runtime::Runtime(unsigned threads) : ctx_(1), work_(asio::make_work_guard(ctx_)) {
  if (threads == 0) threads = configured_workers();
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { ctx_.run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (threads_.empty()) return;
  work_.reset();
  ctx_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace morvane::rt
