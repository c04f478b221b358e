#include "transport/plc_tag.hpp"

#include "runtime/time.hpp"

#include <asio/multiple_exceptions.hpp>
#include <asio/system_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <variant>

namespace morvane::transport {

PlcTagState::PlcTagState(const PlcTagApi& api, asio::any_io_executor) : api_(&api) {}

PlcTagState::~PlcTagState() {
  // After destroy returns no callback for the tag runs again, so the state may go.
  if (id_ > 0) api_->destroy(id_);
}

PlcTagState::Creation PlcTagState::creation() const {
  std::lock_guard lk(m_);
  if (!created_) return Creation::Pending;
  return create_status_ == PLCTAG_STATUS_OK ? Creation::Done : Creation::Failed;
}

void CompletionQueue::push(std::size_t token) {
  bool first;
  {
    std::lock_guard lk(m_);
    first = tokens_.empty();
    tokens_.push_back(token);
  }
  // Later pushes find the waiter already woken (or its permit set).
  if (first) wake_.notify();
}

void CompletionQueue::take(std::vector<std::size_t>& out) {
  std::lock_guard lk(m_);
  out.insert(out.end(), tokens_.begin(), tokens_.end());
  tokens_.clear();
}

asio::awaitable<bool> CompletionQueue::wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
  {
    std::lock_guard lk(m_);
    if (!tokens_.empty()) co_return true;
  }
  if (!deadline) {
    co_await wake_.wait();
    co_return true;
  }
  co_return co_await wake_.wait_until(*deadline);
}

void PlcTagState::watch(std::shared_ptr<CompletionQueue> queue, std::size_t token) {
  std::lock_guard lk(m_);
  watcher_ = std::move(queue);
  token_ = token;
}

void PlcTagState::unwatch() {
  std::shared_ptr<CompletionQueue> gone;
  std::lock_guard lk(m_);
  gone.swap(watcher_);
}

PlcTagState::Progress PlcTagState::progress() {
  std::lock_guard lk(m_);
  return Progress{created_, create_status_, completions_, last_status_};
}

void PlcTagState::on_event(int32_t, int event, int status, void* userdata) {
  auto* s = static_cast<PlcTagState*>(userdata);
  std::shared_ptr<CompletionQueue> watcher;
  std::size_t token = 0;
  {
    std::lock_guard lk(s->m_);
    switch (event) {
      case PLCTAG_EVENT_CREATED:
        s->created_ = true;
        s->create_status_ = status;
        break;
      case PLCTAG_EVENT_READ_COMPLETED:
      case PLCTAG_EVENT_WRITE_COMPLETED:
        ++s->completions_;
        s->last_status_ = status;
        break;
      default: return;
    }
    watcher = s->watcher_;
    token = s->token_;
  }
  if (watcher) watcher->push(token);
  else s->wake_.notify();
}

struct PlcTagAccess {
  // Waits until pred() holds under the state's mutex.
  template <class Pred>
  static asio::awaitable<void> wait(PlcTagState& s, Pred pred) {
    for (;;) {
      {
        std::lock_guard lk(s.m_);
        if (pred()) co_return;
      }
      co_await s.wake_.wait();
    }
  }

  static asio::awaitable<Result<void, int>> run(PlcTag tag, bool write) {
    PlcTagState& s = *tag;
    co_await wait(s, [&] { return s.created_; });
    int create_status;
    uint64_t seen;
    {
      std::lock_guard lk(s.m_);
      create_status = s.create_status_;
      seen = s.completions_;
    }
    if (create_status != PLCTAG_STATUS_OK) co_return Err{create_status};

    const int rc = write ? s.api_->write(s.id_, 0) : s.api_->read(s.id_, 0);
    if (rc == PLCTAG_STATUS_OK) co_return ok();
    if (rc != PLCTAG_STATUS_PENDING) co_return Err{rc};

    // Aborts the operation if this coroutine is torn down (cancelled) before it completed.
    struct InFlight {
      PlcTagState* s;
      ~InFlight() {
        if (s) s->api_->abort(s->id_);
      }
    } in_flight{&s};
    co_await wait(s, [&] { return s.completions_ != seen; });
    in_flight.s = nullptr;
    int status;
    {
      std::lock_guard lk(s.m_);
      status = s.last_status_;
    }
    if (status != PLCTAG_STATUS_OK) co_return Err{status};
    co_return ok();
  }

  static void set_id(PlcTagState& s, int32_t id) { s.id_ = id; }
  static auto callback() { return &PlcTagState::on_event; }
};

Result<PlcTag, int> create_plc_tag(const PlcTagApi& api, asio::any_io_executor ex, const std::string& attrs) {
  auto tag = std::make_shared<PlcTagState>(api, std::move(ex));
  const int32_t id = api.create_ex(attrs.c_str(), PlcTagAccess::callback(), tag.get(), 0);
  if (id < 0) return Err{static_cast<int>(id)};
  PlcTagAccess::set_id(*tag, id);
  return tag;
}

asio::awaitable<Result<void, int>> read_tag_op(PlcTag tag) { return PlcTagAccess::run(std::move(tag), false); }
asio::awaitable<Result<void, int>> write_tag_op(PlcTag tag) { return PlcTagAccess::run(std::move(tag), true); }

namespace {

asio::awaitable<OpResult> within(PlcTag tag, std::chrono::nanoseconds timeout, bool write) {
  auto op = [](PlcTag t, bool w) -> asio::awaitable<OpResult> {
    auto r = w ? co_await write_tag_op(std::move(t)) : co_await read_tag_op(std::move(t));
    if (r) co_return OpResult{OpOutcome::Done, PLCTAG_STATUS_OK};
    co_return OpResult{OpOutcome::Failed, r.error()};
  };
  // A negative device timeout sets no limit.
  if (timeout.count() < 0) co_return co_await op(std::move(tag), write);
  auto r = co_await rt::timeout(timeout, op(std::move(tag), write));
  if (r) co_return *r;
  co_return OpResult{OpOutcome::TimedOut, PLCTAG_ERR_TIMEOUT};
}

}  // namespace

asio::awaitable<OpResult> read_tag_within(PlcTag tag, std::chrono::nanoseconds timeout) {
  return within(std::move(tag), timeout, false);
}
asio::awaitable<OpResult> write_tag_within(PlcTag tag, std::chrono::nanoseconds timeout) {
  return within(std::move(tag), timeout, true);
}

std::string tag_error_text(const PlcTagApi& api, int status) {
  return fmt::format("TagError - {}", api.decode_error(status));
}

}  // namespace morvane::transport
