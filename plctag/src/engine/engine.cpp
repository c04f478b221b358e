#include "engine/engine.hpp"

#include <fmt/format.h>

#include <climits>

#include "engine/log.hpp"
#include "plctag/libplctag_api.h"
#include "proto/status.hpp"

namespace morvane::plctag::engine {

namespace {
// Trivially destructible, so it stays readable while other statics are torn down at exit.
std::atomic<bool> g_engine_gone{false};
}  // namespace

bool UserLock::lock() {
  std::unique_lock lock(mu_);
  const auto me = std::this_thread::get_id();
  if (depth_ > 0 && owner_ == me) {
    ++depth_;
    return true;
  }
  cv_.wait(lock, [&] { return closed_ || depth_ == 0; });
  if (closed_) return false;
  owner_ = me;
  depth_ = 1;
  return true;
}

int UserLock::unlock(bool& released) {
  std::lock_guard lock(mu_);
  released = false;
  if (depth_ == 0 || owner_ != std::this_thread::get_id()) return PLCTAG_ERR_MUTEX_UNLOCK;
  if (--depth_ == 0) {
    owner_ = {};
    released = true;
    cv_.notify_one();
  }
  return PLCTAG_STATUS_OK;
}

bool UserLock::held_by_other(std::thread::id a, std::thread::id b) {
  std::lock_guard lock(mu_);
  return depth_ > 0 && owner_ != a && owner_ != b;
}

bool UserLock::held_by(std::thread::id me) {
  std::lock_guard lock(mu_);
  return depth_ > 0 && owner_ == me;
}

void UserLock::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

Engine& Engine::get() {
  static Engine engine;
  return engine;
}

Engine* Engine::instance() { return g_engine_gone.load() ? nullptr : &get(); }

Engine::Engine() = default;

Engine::~Engine() {
  // Process exit: no callbacks into user code any more, just stop the I/O thread. Calls
  // made later (from other statics' destructors) find no tags.
  g_engine_gone.store(true);
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void Engine::ensure_thread() {
  std::lock_guard lock(thread_mu_);
  if (thread_.joinable()) return;
  work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_.get_executor());
  thread_ = std::thread([this] { io_.run(); });
}

void Engine::set_timings(SessionTimings t) {
  std::lock_guard lock(sessions_mu_);
  timings_ = t;
}

size_t Engine::session_count() {
  std::lock_guard lock(sessions_mu_);
  return sessions_.size();
}

TagPtr Engine::find(int32_t id) {
  std::shared_lock lock(tags_mu_);
  auto it = tags_.find(id);
  return it == tags_.end() ? nullptr : it->second;
}

std::shared_ptr<Session> Engine::acquire_session(const Tag& tag, const SessionParams& p) {
  const Attributes& a = tag.attrs;
  std::string route;
  for (uint8_t b : p.route) route += fmt::format("{:02x}", b);
  std::string key = fmt::format("{}:{}|{}|{}|{}|{}|{}|{}|{}|{}", a.host, a.port, route, static_cast<int>(a.kind),
                                p.connected, a.connection_group_id, p.large_fo_size, p.small_fo_size, p.packing,
                                p.unconnected_size);
  if (!a.share_session) key += fmt::format("#{}", tag.id);
  std::lock_guard lock(sessions_mu_);
  SessionEntry& e = sessions_[key];
  if (!e.session) {
    e.session = std::make_shared<Session>(io_, a.host, a.port, p, timings_);
    session_keys_[e.session.get()] = key;
    ++running_sessions_;
    e.session->on_finished = [this] {
      std::lock_guard l(sessions_mu_);
      --running_sessions_;
      sessions_cv_.notify_all();
    };
    e.session->start();
    log(tag.id, PLCTAG_DEBUG_INFO, "new session to {}:{}", a.host, a.port);
  }
  ++e.tags;
  return e.session;
}

void Engine::release_session(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(sessions_mu_);
  auto k = session_keys_.find(s.get());
  if (k == session_keys_.end()) return;
  auto it = sessions_.find(k->second);
  if (it == sessions_.end() || it->second.session != s) return;
  if (--it->second.tags > 0) return;
  log(0, PLCTAG_DEBUG_INFO, "closing session {}", k->second);
  sessions_.erase(it);
  session_keys_.erase(k);
  s->shutdown();
}

void Engine::cancel_inflight(Tag& t) {
  if (!t.inflight) return;
  t.inflight->cancelled.store(true);
  // The session may be waiting for this very reply: it need not any more.
  if (t.session) t.session->request_cancelled();
}

void Engine::abandon(Tag& t) {
  cancel_inflight(t);
  t.inflight.reset();
  ++t.gen;
  t.op = Tag::Op::None;
}

void Engine::finish(Tag& t, int st) {
  const Tag::Op op = t.op;
  t.op = Tag::Op::None;
  t.inflight.reset();
  t.status = st;
  t.record_outcome(st);
  const bool ok = st == PLCTAG_STATUS_OK;
  static constexpr const char* names[] = {"none", "creation", "read", "write"};
  log(t.id, ok ? PLCTAG_DEBUG_DETAIL : PLCTAG_DEBUG_WARN, "{} ended: {}", names[static_cast<int>(op)],
      status_name(st));
  switch (op) {
    case Tag::Op::Create:
      t.created = true;
      if (ok && t.proto->read_on_create()) {
        t.has_read = true;
        t.last_read = std::chrono::steady_clock::now();
      }
      t.fire(PLCTAG_EVENT_CREATED, st);
      break;
    case Tag::Op::Read:
      if (ok) {
        t.has_read = true;
        t.last_read = std::chrono::steady_clock::now();
      }
      t.fire(PLCTAG_EVENT_READ_COMPLETED, st);
      break;
    case Tag::Op::Write:
      t.fire(PLCTAG_EVENT_WRITE_COMPLETED, st);
      break;
    case Tag::Op::None:
      break;
  }
  t.cv.notify_all();
}

void Engine::start_exchange(const TagPtr& t, uint64_t gen) {
  Request req;
  int st = t->proto->next_request(req, t->session->max_request(), t->session->max_reply());
  if (st != PLCTAG_STATUS_OK) return finish(*t, st);
  auto p = std::make_shared<Pending>();
  if (log_enabled(PLCTAG_DEBUG_SPEW))
    log_message(t->id, PLCTAG_DEBUG_SPEW, fmt::format("request of {} bytes: {:02x}", req.message.size(),
                                                      fmt::join(req.message, " ")));
  p->message = std::move(req.message);
  p->reply_estimate = req.reply_estimate;
  p->packable = t->attrs.allow_packing;
  p->persistent = t->op == Tag::Op::Create;
  std::weak_ptr<Tag> weak = t;
  p->done = [this, weak, gen](int status, ByteSpan reply) {
    if (TagPtr tag = weak.lock()) on_reply(tag, gen, status, reply);
  };
  t->inflight = p;
  t->session->enqueue(std::move(p));
}

void Engine::on_reply(const TagPtr& t, uint64_t gen, int status, ByteSpan reply) {
  std::lock_guard lock(t->mu);
  if (t->destroyed || t->gen != gen || t->op == Tag::Op::None) return;
  if (defer_while_locked(t, [this, weak = std::weak_ptr<Tag>(t), gen, status, copy = Bytes(reply.begin(), reply.end())] {
        if (TagPtr tag = weak.lock()) on_reply(tag, gen, status, copy);
      }))
    return;
  t->inflight.reset();
  if (status != PLCTAG_STATUS_OK) return finish(*t, status);
  if (log_enabled(PLCTAG_DEBUG_SPEW))
    log_message(t->id, PLCTAG_DEBUG_SPEW, fmt::format("reply of {} bytes: {:02x}", reply.size(), fmt::join(reply, " ")));
  int st;
  if (t->op == Tag::Op::Read && t->dirty && t->attrs.auto_sync_write_ms > 0) {
    // Changes waiting for their automatic write win over older data from the controller.
    Bytes discard;
    st = t->proto->on_reply(reply, discard);
  } else {
    st = t->proto->on_reply(reply, t->buf);
  }
  if (st == PLCTAG_STATUS_PENDING) return start_exchange(t, gen);
  if (st == kAskAgainLater) return start_exchange_after_pause(t, gen);
  finish(*t, st);
}

// With the tag's lock held. The operation stays in flight; its caller's time limit (or an
// abort) ends it.
void Engine::start_exchange_after_pause(const TagPtr& t, uint64_t gen) {
  t->pause = t->pause.count() == 0 ? t->pause_min : std::min(t->pause * 2, t->pause_max);
  auto timer = std::make_shared<asio::steady_timer>(io_, t->pause);
  std::weak_ptr<Tag> weak = t;
  timer->async_wait([this, weak, gen, timer](const asio::error_code& ec) {
    TagPtr tag = weak.lock();
    if (ec || !tag) return;
    std::lock_guard lock(tag->mu);
    if (tag->destroyed || tag->gen != gen || tag->op == Tag::Op::None) return;
    start_exchange(tag, gen);
  });
}

int Engine::wait_op(const TagPtr& t, std::unique_lock<std::recursive_mutex>& lock, uint64_t gen, int timeout_ms,
                    int completed_event) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const bool done = t->cv.wait_until(lock, deadline, [&] { return t->destroyed || t->gen != gen || t->op == Tag::Op::None; });
  if (t->destroyed) return PLCTAG_ERR_ABORT;
  if (auto r = t->outcome_of(gen)) return *r;
  if (done) return PLCTAG_ERR_ABORT;  // abandoned on another thread
  if (completed_event == PLCTAG_EVENT_CREATED) {
    // Creation ran out of time: it ends here, with that status.
    cancel_inflight(*t);
    finish(*t, PLCTAG_ERR_TIMEOUT);
    ++t->gen;
    return PLCTAG_ERR_TIMEOUT;
  }
  abandon(*t);
  t->status = PLCTAG_ERR_ABORT;
  t->fire(PLCTAG_EVENT_ABORTED, PLCTAG_ERR_ABORT);
  t->status = PLCTAG_ERR_TIMEOUT;
  t->fire(completed_event, PLCTAG_ERR_TIMEOUT);
  t->cv.notify_all();
  return PLCTAG_ERR_TIMEOUT;
}

int32_t Engine::create(const char* attrs, Callback cb, void* user, int timeout_ms) {
  if (!attrs) return PLCTAG_ERR_NULL_PTR;
  if (timeout_ms < 0) return PLCTAG_ERR_BAD_PARAM;
  auto parsed = parse_attributes(attrs);
  if (parsed.status != PLCTAG_STATUS_OK) {
    log(0, PLCTAG_DEBUG_ERROR, "attribute string refused: {}", status_name(parsed.status));
    return parsed.status;
  }
  // The "debug" attribute sets the library's level.
  if (parsed.attrs.debug > PLCTAG_DEBUG_NONE) set_debug_level(parsed.attrs.debug);
  auto choice = make_tag_protocol(parsed.attrs);
  if (choice.status != PLCTAG_STATUS_OK || !choice.protocol) {
    const int st = choice.status != PLCTAG_STATUS_OK ? choice.status : PLCTAG_ERR_UNSUPPORTED;
    log(0, PLCTAG_DEBUG_ERROR, "tag \"{}\" refused: {}", parsed.attrs.name, status_name(st));
    return st;
  }
  ensure_thread();

  auto t = std::make_shared<Tag>();
  t->cb = cb;
  t->user = user;
  t->attrs = std::move(parsed.attrs);
  t->proto = std::move(choice.protocol);
  t->strings = t->proto->string_layout();
  t->float_words_swapped = t->proto->float_words_swapped();
  t->bit = t->proto->bit();
  t->buf.assign(t->proto->initial_size(), 0);
  {
    std::lock_guard sl(sessions_mu_);
    t->pause_min = std::max(timings_.backoff_min, std::chrono::milliseconds(1));
    t->pause_max = std::max(timings_.backoff_max, t->pause_min);
  }
  // The id is visible to other threads as soon as it is in the table: they wait on the tag's
  // lock until creation has started.
  std::unique_lock lock(t->mu);
  int32_t id;
  {
    std::unique_lock tl(tags_mu_);
    do {
      id = next_id_;
      next_id_ = next_id_ == INT32_MAX ? 1 : next_id_ + 1;
    } while (tags_.count(id));
    t->id = id;
    tags_.emplace(id, t);
  }
  log(id, PLCTAG_DEBUG_INFO, "created tag \"{}\" on {}:{}", t->attrs.name, t->attrs.host, t->attrs.port);
  t->session = acquire_session(*t, choice.params);
  t->op = Tag::Op::Create;
  t->op_thread = std::this_thread::get_id();
  t->status = PLCTAG_STATUS_PENDING;
  t->pause = std::chrono::milliseconds(0);
  const uint64_t gen = ++t->gen;
  if (t->proto->read_on_create()) {
    int st = t->proto->begin_read();
    if (st != PLCTAG_STATUS_OK) finish(*t, st);
    else start_exchange(t, gen);
  } else {
    // Nothing to ask the controller yet; report creation from the I/O thread as for any tag.
    std::weak_ptr<Tag> weak = t;
    std::function<void()> created = [this, weak, gen] {
      if (TagPtr tag = weak.lock()) {
        std::lock_guard l(tag->mu);
        if (!tag->destroyed && tag->gen == gen && tag->op == Tag::Op::Create) finish(*tag, PLCTAG_STATUS_OK);
      }
    };
    asio::post(io_, [this, weak, created] {
      if (TagPtr tag = weak.lock()) {
        std::lock_guard l(tag->mu);
        if (defer_while_locked(tag, created)) return;
      }
      created();
    });
  }
  restart_sync(t);
  if (timeout_ms == 0) return id;
  int st = t->op == Tag::Op::None ? t->outcome_of(gen).value_or(t->status)
                                  : wait_op(t, lock, gen, timeout_ms, PLCTAG_EVENT_CREATED);
  lock.unlock();
  if (st != PLCTAG_STATUS_OK) {
    destroy(id);
    return st;
  }
  return id;
}

int Engine::destroy(int32_t id) {
  if (id <= 0) return PLCTAG_ERR_NULL_PTR;
  TagPtr t;
  {
    std::unique_lock lock(tags_mu_);
    auto it = tags_.find(id);
    if (it == tags_.end()) return PLCTAG_ERR_NOT_FOUND;
    t = std::move(it->second);
    tags_.erase(it);
  }
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(t->mu);
    abandon(*t);
    t->fire(PLCTAG_EVENT_DESTROYED, PLCTAG_STATUS_OK);
    t->destroyed = true;
    t->cb = nullptr;
    t->simple_cb = nullptr;
    t->deferred.clear();
    t->user_lock.close();
    log(id, PLCTAG_DEBUG_INFO, "destroyed");
    t->cv.notify_all();
    s = std::move(t->session);
    if (t->sync_timer) {
      // The timer belongs to the I/O thread: cancel and free it there.
      asio::post(io_, [timer = std::shared_ptr<asio::steady_timer>(std::move(t->sync_timer))] { timer->cancel(); });
    }
  }
  if (s) release_session(s);
  return PLCTAG_STATUS_OK;
}

// With the tag's lock held and nothing in flight. Returns PENDING while the operation runs.
int Engine::start_op(const TagPtr& t, uint64_t& gen, bool write) {
  if (!write && t->attrs.read_cache_ms > 0 && t->has_read &&
      std::chrono::steady_clock::now() - t->last_read < std::chrono::milliseconds(t->attrs.read_cache_ms)) {
    t->fire(PLCTAG_EVENT_READ_STARTED, PLCTAG_STATUS_OK);
    t->status = PLCTAG_STATUS_OK;
    t->fire(PLCTAG_EVENT_READ_COMPLETED, PLCTAG_STATUS_OK);
    return PLCTAG_STATUS_OK;
  }
  // WRITE_STARTED comes first, so the callback may still fill the buffer.
  t->fire(write ? PLCTAG_EVENT_WRITE_STARTED : PLCTAG_EVENT_READ_STARTED, PLCTAG_STATUS_OK);
  if (t->destroyed) return PLCTAG_ERR_ABORT;  // the callback destroyed it
  if (t->op != Tag::Op::None) return PLCTAG_ERR_BUSY;
  t->op = write ? Tag::Op::Write : Tag::Op::Read;
  t->op_thread = std::this_thread::get_id();
  t->status = PLCTAG_STATUS_PENDING;
  log(t->id, PLCTAG_DEBUG_DETAIL, "{} started", write ? "write" : "read");
  if (write) t->dirty = false;
  t->pause = std::chrono::milliseconds(0);
  gen = ++t->gen;
  int st = write ? t->proto->begin_write(t->buf) : t->proto->begin_read();
  if (st != PLCTAG_STATUS_OK) {
    finish(*t, st);
    return st;
  }
  start_exchange(t, gen);
  if (auto r = t->outcome_of(gen)) return *r;
  if (t->op == Tag::Op::None || t->gen != gen) return t->status;
  return PLCTAG_STATUS_PENDING;
}

int Engine::read(int32_t id, int timeout_ms) { return run_op(id, timeout_ms, false); }
int Engine::write(int32_t id, int timeout_ms) { return run_op(id, timeout_ms, true); }

int Engine::run_op(int32_t id, int timeout_ms, bool write) {
  TagPtr t = find(id);
  if (!t) return PLCTAG_ERR_NOT_FOUND;
  if (timeout_ms < 0) return PLCTAG_ERR_BAD_PARAM;
  std::unique_lock lock(t->mu);
  if (t->destroyed) return PLCTAG_ERR_NOT_FOUND;
  run_deferred_for_holder(t);
  if (!t->created || t->op != Tag::Op::None) return PLCTAG_ERR_BUSY;
  uint64_t gen = 0;
  int st = start_op(t, gen, write);
  if (st != PLCTAG_STATUS_PENDING || timeout_ms == 0) return st;
  return wait_op(t, lock, gen, timeout_ms, write ? PLCTAG_EVENT_WRITE_COMPLETED : PLCTAG_EVENT_READ_COMPLETED);
}

void Engine::restart_sync(const TagPtr& t) {
  const uint64_t g = ++t->sync_gen;
  const bool on = t->attrs.auto_sync_read_ms > 0 || t->attrs.auto_sync_write_ms > 0;
  if (!on && !t->sync_timer) return;
  if (!t->sync_timer) {
    t->sync_timer = std::make_unique<asio::steady_timer>(io_);
    t->last_sync_read = std::chrono::steady_clock::now();
  }
  std::weak_ptr<Tag> weak = t;
  asio::post(io_, [this, weak, g] {
    TagPtr tag = weak.lock();
    if (!tag) return;
    std::lock_guard l(tag->mu);
    if (tag->destroyed || !tag->sync_timer || tag->sync_gen != g) return;
    tag->sync_timer->cancel();
    schedule_sync(tag, g);
  });
}

// Automatic reads and writes ("auto_sync_read_ms", "auto_sync_write_ms"), on the I/O thread.
void Engine::schedule_sync(const TagPtr& t, uint64_t sync_gen) {
  const int r = t->attrs.auto_sync_read_ms, w = t->attrs.auto_sync_write_ms;
  if (r <= 0 && w <= 0) return;
  const int tick = r > 0 && w > 0 ? std::min(r, w) : std::max(r, w);
  t->sync_timer->expires_after(std::chrono::milliseconds(std::max(tick, 1)));
  std::weak_ptr<Tag> weak = t;
  t->sync_timer->async_wait([this, weak, sync_gen](const asio::error_code& ec) {
    if (ec) return;
    TagPtr tag = weak.lock();
    if (!tag) return;
    std::lock_guard lock(tag->mu);
    if (tag->destroyed || tag->sync_gen != sync_gen) return;
    const auto now = std::chrono::steady_clock::now();
    // While a caller holds the user lock, the library starts nothing of its own on the tag.
    if (tag->created && tag->op == Tag::Op::None && !tag->user_lock.held_by_other(std::this_thread::get_id())) {
      uint64_t gen = 0;
      if (tag->attrs.auto_sync_write_ms > 0 && tag->dirty &&
          now - tag->dirty_since >= std::chrono::milliseconds(tag->attrs.auto_sync_write_ms)) {
        start_op(tag, gen, true);
      } else if (tag->attrs.auto_sync_read_ms > 0 &&
                 now - tag->last_sync_read >= std::chrono::milliseconds(tag->attrs.auto_sync_read_ms)) {
        tag->last_sync_read = now;
        start_op(tag, gen, false);
      }
    }
    if (!tag->destroyed && tag->sync_gen == sync_gen) schedule_sync(tag, sync_gen);
  });
}

bool Engine::defer_while_locked(const TagPtr& t, std::function<void()> work) {
  // The operation's own thread, and the holder itself, go on.
  if (!t->user_lock.held_by_other(t->op_thread, std::this_thread::get_id())) return false;
  t->deferred.push_back(std::move(work));
  return true;
}

void Engine::run_deferred_for_holder(const TagPtr& t) {
  // An operation whose reply waits for the lock would keep the holder's own operations BUSY.
  if (t->deferred.empty() || !t->user_lock.held_by(std::this_thread::get_id())) return;
  std::vector<std::function<void()>> work;
  work.swap(t->deferred);
  for (auto& w : work) w();
}

int Engine::lock(int32_t id) {
  TagPtr t = find(id);
  if (!t) return PLCTAG_ERR_NOT_FOUND;
  // Not under the API lock: the holder goes on calling the API while others wait here.
  return t->user_lock.lock() ? PLCTAG_STATUS_OK : PLCTAG_ERR_NOT_FOUND;
}

int Engine::unlock(int32_t id) {
  TagPtr t = find(id);
  if (!t) return PLCTAG_ERR_NOT_FOUND;
  bool released = false;
  const int st = t->user_lock.unlock(released);
  if (released) {
    // What waited for the lock runs on the I/O thread, as it would have.
    std::weak_ptr<Tag> weak = t;
    asio::post(io_, [weak] {
      TagPtr tag = weak.lock();
      if (!tag) return;
      std::vector<std::function<void()>> work;
      {
        std::lock_guard l(tag->mu);
        work.swap(tag->deferred);
      }
      for (auto& w : work) w();
    });
  }
  return st;
}

int Engine::abort(int32_t id) {
  TagPtr t = find(id);
  if (!t) return PLCTAG_ERR_NOT_FOUND;
  std::lock_guard lock(t->mu);
  if (t->destroyed) return PLCTAG_ERR_NOT_FOUND;
  const Tag::Op op = t->op;
  if (op == Tag::Op::Create) {
    abandon(*t);
    t->created = true;
    t->status = PLCTAG_ERR_ABORT;
    t->fire(PLCTAG_EVENT_CREATED, PLCTAG_ERR_ABORT);
  } else if (op != Tag::Op::None) {
    abandon(*t);
    t->status = PLCTAG_ERR_ABORT;
  }
  t->fire(PLCTAG_EVENT_ABORTED, PLCTAG_ERR_ABORT);
  t->cv.notify_all();
  return PLCTAG_STATUS_OK;
}

int Engine::status(int32_t id) {
  TagPtr t = find(id);
  if (!t) return PLCTAG_ERR_NOT_FOUND;
  std::lock_guard lock(t->mu);
  run_deferred_for_holder(t);
  if (t->op != Tag::Op::None) return PLCTAG_STATUS_PENDING;
  return t->status;
}

void Engine::shutdown() {
  std::vector<int32_t> ids;
  {
    std::shared_lock lock(tags_mu_);
    for (const auto& [id, t] : tags_) ids.push_back(id);
  }
  for (int32_t id : ids) destroy(id);
  // Let the sessions say goodbye to their controllers, within reason.
  std::unique_lock lock(sessions_mu_);
  sessions_cv_.wait_for(lock, std::chrono::seconds(2), [this] { return running_sessions_ == 0; });
}

}  // namespace morvane::plctag::engine
