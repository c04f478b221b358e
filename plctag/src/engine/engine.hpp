// The engine behind the C API: the tag table, the I/O thread and the shared sessions.
#pragma once
#include <array>
#include <optional>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "engine/session.hpp"
#include "proto/attrs.hpp"
#include "proto/protocol.hpp"

namespace morvane::plctag::engine {

using Callback = void (*)(int32_t tag_id, int event, int status, void* userdata);
using SimpleCallback = void (*)(int32_t tag_id, int event, int status);

// plc_tag_lock's mutex: held across the caller's calls, so it is not the API lock. Owned by one
// thread, which may take it again; the I/O thread's work on the tag waits while another holds it.
class UserLock {
 public:
  // False when the tag went away while waiting.
  bool lock();
  // PLCTAG_ERR_MUTEX_UNLOCK unless the calling thread holds it; `released` tells whether it is free now.
  int unlock(bool& released);
  // Whether a thread other than `a` and `b` holds it.
  bool held_by_other(std::thread::id a, std::thread::id b = {});
  bool held_by(std::thread::id me);
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread::id owner_;
  int depth_ = 0;
  bool closed_ = false;
};

struct Tag {
  int32_t id = 0;
  std::recursive_mutex mu;  // the tag's API lock; held while its callback runs
  std::condition_variable_any cv;
  Callback cb = nullptr;
  SimpleCallback simple_cb = nullptr;  // plc_tag_register_callback's form, without userdata
  void* user = nullptr;
  UserLock user_lock;
  // The thread that started the operation in flight: its replies go on while that thread holds
  // the user lock; other work waits here until the lock is free.
  std::thread::id op_thread;
  std::vector<std::function<void()>> deferred;
  Attributes attrs;
  std::unique_ptr<TagProtocol> proto;
  std::shared_ptr<Session> session;
  StringLayout strings;
  bool float_words_swapped = false;
  int bit = -1;
  Bytes buf;
  int status = 1;  // PLCTAG_STATUS_PENDING until creation ends

  enum class Op { None, Create, Read, Write };
  Op op = Op::None;
  uint64_t gen = 0;  // bumped whenever the operation in flight is started, abandoned or the tag dies
  // Outcomes of the last operations that ran to their end, by gen (getters rewrite `status`,
  // and an automatic read may finish before a blocked caller wakes up to look).
  struct OpOutcome {
    uint64_t gen = 0;
    int result = 0;
  };
  std::array<OpOutcome, 8> outcomes{};
  std::size_t next_outcome = 0;
  void record_outcome(int result) {
    outcomes[next_outcome] = OpOutcome{gen, result};
    next_outcome = (next_outcome + 1) % outcomes.size();
  }
  // The outcome of operation `g`, if it ended recently.
  std::optional<int> outcome_of(uint64_t g) const {
    for (const auto& o : outcomes)
      if (o.gen == g && g != 0) return o.result;
    return std::nullopt;
  }
  // Pause before asking again after a reply with nothing to continue from (kAskAgainLater):
  // grows from `pause_min` to `pause_max` within one operation.
  std::chrono::milliseconds pause{0};
  std::chrono::milliseconds pause_min{0};
  std::chrono::milliseconds pause_max{0};
  bool created = false;
  bool destroyed = false;
  PendingPtr inflight;
  bool has_read = false;
  std::chrono::steady_clock::time_point last_read;
  // Automatic sync: setters mark the buffer dirty; the timer lives on the I/O thread.
  bool dirty = false;
  std::chrono::steady_clock::time_point dirty_since;
  std::chrono::steady_clock::time_point last_sync_read;
  std::unique_ptr<asio::steady_timer> sync_timer;
  uint64_t sync_gen = 0;  // bumped when the intervals change; older timer chains stop
  void touch() {
    if (!dirty) dirty_since = std::chrono::steady_clock::now();
    dirty = true;
  }

  void fire(int event, int st) {
    if (destroyed) return;
    if (cb) cb(id, event, st, user);
    else if (simple_cb) simple_cb(id, event, st);
  }
};
using TagPtr = std::shared_ptr<Tag>;

class Engine {
 public:
  static Engine& get();
  // Null once the engine has been torn down at process exit.
  static Engine* instance();
  ~Engine();

  int32_t create(const char* attrs, Callback cb, void* user, int timeout_ms);
  int destroy(int32_t id);
  int read(int32_t id, int timeout_ms);
  int write(int32_t id, int timeout_ms);
  int abort(int32_t id);
  int status(int32_t id);
  void shutdown();
  int lock(int32_t id);
  int unlock(int32_t id);
  // With the tag's lock held: the automatic read/write intervals changed.
  void restart_sync(const TagPtr& t);

  TagPtr find(int32_t id);

  // Test hooks.
  void set_timings(SessionTimings t);
  size_t session_count();
  std::thread::native_handle_type io_thread_handle() {
    ensure_thread();
    return thread_.native_handle();
  }

 private:
  Engine();
  void ensure_thread();
  std::shared_ptr<Session> acquire_session(const Tag& tag, const SessionParams& params);
  void release_session(const std::shared_ptr<Session>& s);
  // With the tag's lock held.
  void start_exchange(const TagPtr& t, uint64_t gen);
  void start_exchange_after_pause(const TagPtr& t, uint64_t gen);
  void on_reply(const TagPtr& t, uint64_t gen, int status, ByteSpan reply);
  void finish(Tag& t, int status);
  void abandon(Tag& t);
  void cancel_inflight(Tag& t);
  int start_op(const TagPtr& t, uint64_t& gen, bool write);
  // Starts a read or write and, with a timeout, waits for it (the bodies of read and write).
  int run_op(int32_t id, int timeout_ms, bool write);
  void schedule_sync(const TagPtr& t, uint64_t sync_gen);
  // With the tag's lock held: keeps `work` for later when another thread holds the user lock.
  bool defer_while_locked(const TagPtr& t, std::function<void()> work);
  // With the tag's lock held, on the user lock's holder: what waited for the lock runs now.
  void run_deferred_for_holder(const TagPtr& t);
  int wait_op(const TagPtr& t, std::unique_lock<std::recursive_mutex>& lock, uint64_t gen, int timeout_ms,
              int completed_event);

  asio::io_context io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::mutex thread_mu_;

  std::shared_mutex tags_mu_;
  std::unordered_map<int32_t, TagPtr> tags_;
  int32_t next_id_ = 1;

  std::mutex sessions_mu_;
  std::condition_variable sessions_cv_;
  struct SessionEntry {
    std::shared_ptr<Session> session;
    int tags = 0;
  };
  std::map<std::string, SessionEntry> sessions_;
  std::unordered_map<Session*, std::string> session_keys_;
  int running_sessions_ = 0;
  SessionTimings timings_;
};

}  // namespace morvane::plctag::engine
