#include "block_manager/block_read.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <span>

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include "runtime/task.hpp"

namespace morvane::block_manager {

namespace mlog = morvane::log;

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// The outcomes of a request's tags go out even when the reader ends early (cancelled, failed,
// unwound): a tag that has none yet gets Timeout, so nobody waits on it for ever, and every tag
// leaves the in-flight set.
class RequestAnswers {
 public:
  RequestAnswers(TagList tags, std::vector<BlockReadJob>& jobs, const ReadResults& results, const rt::Clock& clock,
                 asio::any_io_executor ex)
      : tags_(std::move(tags)), jobs_(jobs), results_(results), clock_(clock), ex_(std::move(ex)),
        answered_(jobs.size(), false) {
    std::size_t n = 0;
    for (const auto& j : jobs) n += j.tags.size();
    pending_.reserve(n);
  }
  RequestAnswers(const RequestAnswers&) = delete;
  RequestAnswers& operator=(const RequestAnswers&) = delete;
  ~RequestAnswers() {
    try {
      const uint64_t ts = unix_millis(clock_);
      for (std::size_t j = 0; j < jobs_.size(); ++j)
        if (!answered_[j]) answer(j, Err{BlockManagerError::timeout()}, ts);
      if (!pending_.empty()) deliver_rest();
    } catch (...) {
      // Out of memory while unwinding: these outcomes are lost; the tags are freed below.
    }
    // Only blocks not freed yet: a freed tag may already be in flight again for a later request.
    for (std::size_t j = 0; j < jobs_.size(); ++j)
      if (!freed_[j])
        for (const auto& t : jobs_[j].tags) t.in_flight->store(false, std::memory_order_release);
  }

  bool answered(std::size_t j) const { return answered_[j]; }

  // Gives every tag of the block its value and frees the tags, before any outcome is sent.
  void answer(std::size_t j, const Result<transport::BlockValues, BlockManagerError>& result, uint64_t ts) {
    answered_[j] = true;
    auto& job = jobs_[j];
    for (const auto& t : job.tags) {
      TagValueResult value =
          result ? element_of((*tags_)[t.index], *job.block, **result) : TagValueResult(Err{result.error()});
      pending_.push_back(TagOutcome{t.index, ts, std::move(value)});
    }
    for (const auto& t : job.tags) t.in_flight->store(false, std::memory_order_release);
    freed_[j] = true;
  }

  // Sends what is ready as one batch; a full channel is waited for.
  asio::awaitable<void> send() {
    if (pending_.empty()) co_return;
    auto [r, back] = results_.try_send_or_return(ReadBatch{tags_, std::move(pending_)});
    pending_.clear();
    if (r != rt::TrySend::Full) co_return;  // sent, or nobody receives: dropped
    // A copy, so a cancelled wait still leaves the outcomes for the unwinding.
    pending_ = back->outcomes;
    (void)co_await results_.send(std::move(*back));
    pending_.clear();
  }

 private:
  void deliver_rest() {
    auto [r, back] = results_.try_send_or_return(ReadBatch{tags_, std::move(pending_)});
    pending_.clear();
    if (r != rt::TrySend::Full) return;
    (void)rt::spawn(ex_, [](ReadBatch batch, ReadResults results) -> asio::awaitable<void> {
      (void)co_await results.send(std::move(batch));
    }(std::move(*back), results_));
  }

  TagList tags_;
  std::vector<BlockReadJob>& jobs_;
  const ReadResults& results_;
  const rt::Clock& clock_;
  asio::any_io_executor ex_;
  std::vector<bool> answered_;
  std::vector<bool> freed_ = std::vector<bool>(answered_.size(), false);
  std::vector<TagOutcome> pending_;
};

// What the reader knows of one block of its request.
struct BlockState {
  std::optional<SteadyTime> deadline;  // the bound in all
  uint32_t retries_left = 0;
  bool outstanding = false;  // handed to the transport, no answer yet
};

constexpr std::size_t kReplyBatch = 1024;

}  // namespace

uint64_t unix_millis(const rt::Clock& clock) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::optional<std::chrono::steady_clock::time_point> block_read_deadline(const types::Block& block,
                                                                         const rt::Clock& clock) {
  const auto timeout = block.device ? block.device->timeout.to_chrono() : std::chrono::nanoseconds(0);
  const uint64_t attempts = uint64_t{block.device ? block.device->retries : 0} + 1;
  using D = std::chrono::steady_clock::duration;
  const auto now = clock.steady_now();
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  const auto per = std::chrono::duration_cast<D>(timeout);
  if (per.count() > 0 && static_cast<uint64_t>(room.count() / per.count()) < attempts) return std::nullopt;
  return now + per * static_cast<D::rep>(attempts);
}

TagValueResult element_of(const tag::Tag& tag, const types::Block& block, const std::vector<types::PlcValue>& values) {
  uint32_t n = 0;
  if (tag.struct_type.is_array()) {
    const uint32_t count = block.dimension.count();
    n = tag.struct_type.index - block.dimension.first_index;
    if (count != 0) n %= count;
  }
  if (n >= values.size())
    return Err{BlockManagerError::from_transport(transport::TransportError::codec(
        fmt::format("no element {} in a read of {} values", n, values.size())))};
  return values[n];
}

asio::awaitable<void> request_read_task(TagList tags, std::vector<BlockReadJob> jobs, ReaderContext ctx,
                                        ReadResults results) {
  RequestAnswers answers(tags, jobs, results, *ctx.clock, co_await asio::this_coro::executor);
  const mlog::Span reader = MV_INFO_SPAN("Morvane::block_manager", ctx.span, "Reader");
  if (MV_ENABLED("Morvane::block_manager", mlog::Level::Debug))
    for (const auto& job : jobs)
      for (const auto& t : job.tags)
        MV_DEBUG("Morvane::block_manager", ctx.span, "Reading", mlog::field("tag", (*tags)[t.index].id),
                 mlog::field("plc_target", job.block->plc_tag_name), mlog::field("size", job.block->dimension.count()));

  std::vector<BlockState> state(jobs.size());
  std::vector<std::size_t> to_read;
  to_read.reserve(jobs.size());
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    state[j].deadline = block_read_deadline(*jobs[j].block, *ctx.clock);
    state[j].retries_left = jobs[j].block->device ? jobs[j].block->device->retries : 0;
    to_read.push_back(j);
  }
  // The blocks with a bound, soonest first; those before `due` are answered.
  std::vector<std::size_t> by_deadline;
  for (std::size_t j = 0; j < jobs.size(); ++j)
    if (state[j].deadline) by_deadline.push_back(j);
  std::stable_sort(by_deadline.begin(), by_deadline.end(),
                   [&](std::size_t a, std::size_t b) { return *state[a].deadline < *state[b].deadline; });
  std::size_t due = 0;
  auto skip_answered = [&] {
    while (due < by_deadline.size() && answers.answered(by_deadline[due])) ++due;
  };
  std::size_t left = jobs.size();
  auto [first_tx, replies] = rt::unbounded_channel<transport::BlockReply>();
  // Kept weak: the channel ends once the transport has let go of every batch.
  auto weak = first_tx.weak();
  std::optional<rt::Sender<transport::BlockReply>> fresh(std::move(first_tx));
  std::vector<transport::BlockReply> got;
  got.reserve(std::min(jobs.size(), kReplyBatch));

  // An answer that is a Timeout, or none at all, is read again while retries are left.
  auto timed_out = [&](std::size_t j, uint64_t ts) {
    if (state[j].retries_left > 0) {
      --state[j].retries_left;
      to_read.push_back(j);
    } else {
      answers.answer(j, Err{BlockManagerError::timeout()}, ts);
      --left;
    }
  };

  while (left > 0) {
    if (!to_read.empty()) {
      std::optional<rt::Sender<transport::BlockReply>> tx = fresh ? std::move(fresh) : weak.upgrade();
      if (!tx) {
        // Every earlier batch is over: the retries get a channel of their own.
        auto [next_tx, next_rx] = rt::unbounded_channel<transport::BlockReply>();
        weak = next_tx.weak();
        replies = std::move(next_rx);
        tx.emplace(std::move(next_tx));
      }
      fresh.reset();
      transport::ReadBlocks msg{{}, std::move(*tx)};
      msg.blocks.reserve(to_read.size());
      for (auto j : to_read) {
        msg.blocks.push_back(transport::BlockToRead{jobs[j].block, j});
        state[j].outstanding = true;
      }
      to_read.clear();
      // An ended transport hands the message back; its reply sender goes with it (lost answers).
      (void)co_await transport::send_transport_message(ctx.transport, std::move(msg));
    }

    skip_answered();
    std::optional<SteadyTime> next;
    if (due < by_deadline.size()) next = state[by_deadline[due]].deadline;
    got.clear();
    auto r = co_await rt::recv_many_until(replies, got, kReplyBatch, *ctx.clock, next);
    const uint64_t ts = unix_millis(*ctx.clock);
    for (auto& reply : got) {
      const std::size_t j = reply.token;
      if (j >= jobs.size() || answers.answered(j) || !state[j].outstanding) continue;
      state[j].outstanding = false;
      if (reply.reply) {
        answers.answer(j, std::move(*reply.reply), ts);
        --left;
      } else if (reply.reply.error().kind != transport::TransportError::Kind::Timeout) {
        answers.answer(j, Err{BlockManagerError::from_transport(reply.reply.error())}, ts);
        --left;
      } else {
        timed_out(j, ts);
      }
    }
    if (!r && r.error() == rt::RecvError::Closed) {
      // Lost answers.
      for (std::size_t j = 0; j < jobs.size(); ++j) {
        if (answers.answered(j) || !state[j].outstanding) continue;
        state[j].outstanding = false;
        timed_out(j, ts);
      }
    }
    // Blocks past their bound in all end now, whatever their transport reads still do.
    const auto now = ctx.clock->steady_now();
    for (skip_answered(); due < by_deadline.size() && *state[by_deadline[due]].deadline <= now; skip_answered()) {
      const std::size_t j = by_deadline[due];
      std::erase(to_read, j);
      answers.answer(j, Err{BlockManagerError::timeout()}, ts);
      --left;
    }
    co_await answers.send();
  }
  co_await answers.send();
}

}  // namespace morvane::block_manager
