#include "block_manager/block_read.hpp"

#include <iterator>
#include <limits>
#include <span>

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include "runtime/task.hpp"

namespace morvane::block_manager {

namespace mlog = morvane::log;

namespace {

// The readings of a block's tags go out even when the reader ends early (cancelled, failed,
// unwound): a tag that has no reading yet gets Timeout, so nobody waits on it for ever, and every
// tag leaves the in-flight set.
class BlockAnswers {
 public:
  BlockAnswers(const BlockReadJob& job, const ReadResults& results, const rt::Clock& clock, asio::any_io_executor ex)
      : job_(job), results_(results), clock_(clock), ex_(std::move(ex)) {}
  BlockAnswers(const BlockAnswers&) = delete;
  BlockAnswers& operator=(const BlockAnswers&) = delete;
  ~BlockAnswers() {
    try {
      if (!answered_) answer(BlockReadOutcome{Err{BlockManagerError::timeout()}, unix_millis(clock_)});
      if (sent_ < responses_.size()) deliver_rest();
    } catch (...) {
      // Out of memory while unwinding: these readings are lost; the tags are freed below.
    }
    for (const auto& t : job_.tags) t.in_flight->store(false, std::memory_order_release);
  }

  // Gives every tag its value from the outcome and frees the tags, before any reading is sent.
  void answer(const BlockReadOutcome& outcome) {
    answered_ = true;
    responses_.reserve(job_.tags.size());
    for (const auto& t : job_.tags) {
      TagValueResult value = outcome.result ? element_of(t.tag, *job_.block, **outcome.result)
                                            : TagValueResult(Err{outcome.result.error()});
      responses_.emplace_back(Reading{TagRead{t.tag, outcome.ts, std::move(value)}});
    }
    for (const auto& t : job_.tags) t.in_flight->store(false, std::memory_order_release);
  }

  // Sends the readings in tag order, many under one lock while the channel has room.
  asio::awaitable<void> send() {
    while (sent_ < responses_.size()) {
      auto [r, n] = results_.try_send_many(std::span(responses_).subspan(sent_));
      sent_ += n;
      if (r == rt::TrySend::Closed) {
        sent_ = responses_.size();  // nobody receives: the rest are dropped
        break;
      }
      if (r == rt::TrySend::Full) {
        // A copy, so a cancelled wait still leaves the reading for the unwinding.
        if (!co_await results_.send(ReadResponse(responses_[sent_]))) sent_ = responses_.size();
        else ++sent_;
      }
    }
  }

 private:
  void deliver_rest() {
    auto rest = std::span(responses_).subspan(sent_);
    auto [r, n] = results_.try_send_many(rest);
    if (r != rt::TrySend::Full) return;
    std::vector<ReadResponse> left(std::make_move_iterator(rest.begin() + static_cast<std::ptrdiff_t>(n)),
                                   std::make_move_iterator(rest.end()));
    (void)rt::spawn(ex_, [](std::vector<ReadResponse> left, ReadResults results) -> asio::awaitable<void> {
      for (auto& response : left)
        if (!co_await results.send(std::move(response))) co_return;
    }(std::move(left), results_));
  }

  const BlockReadJob& job_;
  const ReadResults& results_;
  const rt::Clock& clock_;
  asio::any_io_executor ex_;
  bool answered_ = false;
  std::vector<ReadResponse> responses_;
  std::size_t sent_ = 0;
};

asio::awaitable<BlockReadOutcome> read_block_bounded(const types::Block& block, const ReaderContext& ctx) {
  const mlog::Span reader = MV_INFO_SPAN("Morvane::block_manager", ctx.span, "Reader");
  BlockReadOutcome outcome;
  if (auto deadline = block_read_deadline(block, *ctx.clock)) {
    auto r = co_await rt::timeout_at(*ctx.clock, *deadline, read_block_with_retries(block, ctx.transport, *ctx.clock));
    outcome = r ? std::move(*r) : BlockReadOutcome{Err{BlockManagerError::timeout()}, unix_millis(*ctx.clock)};
  } else {
    outcome = co_await read_block_with_retries(block, ctx.transport, *ctx.clock);
  }
  co_return outcome;
}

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

asio::awaitable<BlockReadOutcome> read_block_with_retries(const types::Block& block,
                                                          const transport::TransportHandle& transport,
                                                          const rt::Clock& clock) {
  const uint32_t retries = block.device ? block.device->retries : 0;
  uint32_t attempt = 0;
  for (;;) {
    auto [tx, rx] = rt::oneshot<transport::ReadReply>();
    // An ended transport hands the message back; its reply sender goes with it (a lost answer).
    (void)co_await transport::send_transport_message(transport, transport::Read{block, std::move(tx)});
    auto reply = co_await rx.recv();
    const uint64_t ts = unix_millis(clock);
    if (reply && *reply)
      co_return BlockReadOutcome{std::make_shared<const std::vector<types::PlcValue>>(std::move(**reply)), ts};
    if (reply && reply->error().kind != transport::TransportError::Kind::Timeout)
      co_return BlockReadOutcome{Err{BlockManagerError::from_transport(reply->error())}, ts};
    if (attempt < retries) {
      ++attempt;
      continue;
    }
    co_return BlockReadOutcome{Err{BlockManagerError::timeout()}, ts};
  }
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

asio::awaitable<void> block_read_task(BlockReadJob job, ReaderContext ctx, ReadResults results) {
  BlockAnswers answers(job, results, *ctx.clock, co_await asio::this_coro::executor);
  if (MV_ENABLED("Morvane::block_manager", mlog::Level::Debug))
    for (const auto& t : job.tags)
      MV_DEBUG("Morvane::block_manager", ctx.span, "Reading", mlog::field("tag", t.tag.id),
               mlog::field("plc_target", job.block->plc_tag_name), mlog::field("size", job.block->dimension.count()));
  answers.answer(co_await read_block_bounded(*job.block, ctx));
  co_await answers.send();
}

}  // namespace morvane::block_manager
