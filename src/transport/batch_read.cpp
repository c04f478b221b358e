#include "transport/batch_read.hpp"

#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/task.hpp"
#include "transport/decode.hpp"

namespace morvane::transport {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Locks handed over to the batch by the tasks that waited for them.
struct Grants {
  std::shared_ptr<CompletionQueue> queue = std::make_shared<CompletionQueue>();
  std::mutex m;
  std::vector<std::pair<std::size_t, rt::AsyncMutex::Guard>> granted;
};

// Waits for a block tag another read or a write holds, then hands the lock to the batch.
asio::awaitable<void> lock_waiter_task(SharedBlockTag bt, std::shared_ptr<Grants> grants, std::size_t i) {
  auto guard = co_await bt->lock.lock();
  {
    std::lock_guard lk(grants->m);
    grants->granted.emplace_back(i, std::move(guard));
  }
  grants->queue->push(i);
}

enum class Step { WaitLock, WaitCreate, Reading, Done };

struct Item {
  BatchBlock b;
  Step step = Step::WaitLock;
  rt::AsyncMutex::Guard guard;
  uint64_t seen = 0;
  std::optional<SteadyTime> deadline;
};

std::optional<SteadyTime> deadline_after(const types::Block& block, SteadyTime now) {
  const auto timeout = block.device ? block.device->timeout.to_chrono() : std::chrono::nanoseconds(0);
  if (timeout.count() < 0) return std::nullopt;
  const auto d = std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  if (d > SteadyTime::max() - now) return std::nullopt;
  return now + d;
}

class Batch {
 public:
  Batch(TransportContext ctx, std::vector<BatchBlock> blocks, BatchReplies replies)
      : ctx_(std::move(ctx)), replies_(std::move(replies)) {
    items_.reserve(blocks.size());
    for (auto& b : blocks) items_.push_back(Item{std::move(b)});
    left_ = items_.size();
  }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  // Torn down early (the runtime going): reads under way are aborted and their tags let go.
  ~Batch() {
    for (auto& it : items_) {
      if (it.step != Step::WaitCreate && it.step != Step::Reading) continue;
      it.b.tag->tag->unwatch();
      if (it.step == Step::Reading) it.b.tag->tag->api().abort(it.b.tag->tag->id());
    }
  }

  asio::awaitable<void> run() {
    const auto ex = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      auto& it = items_[i];
      if (!it.b.tag) {
        finish(it, Err{TransportError::not_found_block(it.b.block->plc_tag_name)});
        continue;
      }
      if (auto g = it.b.tag->lock.try_lock()) {
        begin(i, std::move(*g));
      } else {
        (void)rt::spawn(ex, lock_waiter_task(it.b.tag, grants_, i));
      }
    }
    std::vector<std::size_t> tokens;
    while (left_ > 0) {
      flush();
      const bool woken = co_await grants_->queue->wait_until(next_deadline_);
      tokens.clear();
      grants_->queue->take(tokens);
      take_grants();
      for (auto i : tokens) advance(items_[i]);
      if (!woken || (next_deadline_ && std::chrono::steady_clock::now() >= *next_deadline_)) expire();
    }
    flush();
  }

 private:
  void take_grants() {
    std::vector<std::pair<std::size_t, rt::AsyncMutex::Guard>> granted;
    {
      std::lock_guard lk(grants_->m);
      granted.swap(grants_->granted);
    }
    for (auto& [i, g] : granted) begin(i, std::move(g));
  }

  // The lock is held: the deadline starts now.
  void begin(std::size_t i, rt::AsyncMutex::Guard guard) {
    auto& it = items_[i];
    it.guard = std::move(guard);
    // A tag whose creation failed is made anew once its retry is due.
    renew_block_tag(ctx_, *it.b.block, it.b.tag->tag, it.b.tag->retry);
    it.step = Step::WaitCreate;
    it.deadline = deadline_after(*it.b.block, std::chrono::steady_clock::now());
    if (it.deadline && (!next_deadline_ || *it.deadline < *next_deadline_)) next_deadline_ = it.deadline;
    it.b.tag->tag->watch(grants_->queue, i);
    advance(it);
  }

  void advance(Item& it) {
    if (it.step != Step::WaitCreate && it.step != Step::Reading) return;
    PlcTagState& tag = *it.b.tag->tag;
    auto p = tag.progress();
    if (it.step == Step::WaitCreate) {
      if (!p.created) return;
      if (p.create_status != PLCTAG_STATUS_OK) return failed(it, p.create_status);
      it.seen = p.completions;
      const int rc = tag.api().read(tag.id(), 0);
      if (rc == PLCTAG_STATUS_OK) return done(it);
      if (rc != PLCTAG_STATUS_PENDING) return failed(it, rc);
      it.step = Step::Reading;
      // The completion may have come inside the call.
      p = tag.progress();
    }
    if (p.completions == it.seen) return;
    if (p.last_status != PLCTAG_STATUS_OK) return failed(it, p.last_status);
    done(it);
  }

  // Reads whose time ran out are aborted; the earliest deadline left is the next wait's.
  void expire() {
    const auto now = std::chrono::steady_clock::now();
    next_deadline_.reset();
    for (auto& it : items_) {
      if ((it.step != Step::WaitCreate && it.step != Step::Reading) || !it.deadline) continue;
      if (*it.deadline <= now) {
        PlcTagState& tag = *it.b.tag->tag;
        tag.unwatch();
        if (it.step == Step::Reading) tag.api().abort(tag.id());
        finish(it, Err{TransportError::timeout()});
      } else if (!next_deadline_ || *it.deadline < *next_deadline_) {
        next_deadline_ = it.deadline;
      }
    }
  }

  void done(Item& it) {
    // Decoded under the lock: a write waiting for the tag cannot change its buffer first.
    it.b.tag->tag->unwatch();
    finish(it, decode_block(*ctx_.api, *it.b.tag, *it.b.block));
  }

  void failed(Item& it, int status) {
    it.b.tag->tag->unwatch();
    // The library's own TIMEOUT (a controller out of reach) is a timed-out read too.
    if (status == PLCTAG_ERR_TIMEOUT) return finish(it, Err{TransportError::timeout()});
    finish(it, Err{TransportError::codec(tag_error_text(*ctx_.api, status))});
  }

  void finish(Item& it, ReadReply reply) {
    it.step = Step::Done;
    it.guard.release();
    it.b.tag.reset();
    --left_;
    out_.push_back(BlockReply{it.b.token, std::move(reply)});
  }

  void flush() {
    if (out_.empty()) return;
    if (auto* tx = std::get_if<rt::Sender<BlockReply>>(&replies_)) {
      (void)tx->try_send_many(std::span(out_));
    } else {
      std::get<rt::OneshotSender<ReadReply>>(replies_).send(std::move(out_.front().reply));
    }
    out_.clear();
  }

  TransportContext ctx_;
  BatchReplies replies_;
  std::vector<Item> items_;
  std::size_t left_ = 0;
  std::shared_ptr<Grants> grants_ = std::make_shared<Grants>();
  std::optional<SteadyTime> next_deadline_;
  std::vector<BlockReply> out_;
};

}  // namespace

ReadReply decode_block(const PlcTagApi& api, BlockTag& bt, const types::Block& block) {
  if (bt.values && bt.values.use_count() == 1) {
    // Seen alone (use_count is a relaxed load): dropping a copy is an acquire on the count, so
    // the last holder's reads of the values come before the writes below.
    (void)std::shared_ptr(bt.values);
  } else {
    bt.values = std::make_shared<std::vector<types::PlcValue>>();
  }
  if (auto r = read_block_elements(api, bt.tag->id(), block, *bt.values); !r) return Err{std::move(r).error()};
  return BlockValues(bt.values);
}

asio::awaitable<void> batch_read_task(TransportContext ctx, std::vector<BatchBlock> blocks, BatchReplies replies) {
  Batch batch(std::move(ctx), std::move(blocks), std::move(replies));
  co_await batch.run();
}

}  // namespace morvane::transport
