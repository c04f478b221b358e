#include "block_manager/block_read.hpp"

#include <limits>

#include <fmt/format.h>

namespace morvane::block_manager {

namespace mlog = morvane::log;

namespace {

std::optional<BlockReadOutcome> find_outcome(BlockReadState& state, const types::Block& block) {
  std::shared_lock lk(state.results_m);
  auto it = state.results.find(block);
  if (it == state.results.end()) return std::nullopt;
  return it->second;
}

// Publishes Timeout for a block read that ends without an outcome (cancelled, unwound), so
// nobody waiting on it waits for ever.
class BlockReadGuard {
 public:
  BlockReadGuard(BlockReadState& state, const types::Block& block, const rt::Clock& clock)
      : state_(state), block_(block), clock_(clock) {}
  BlockReadGuard(const BlockReadGuard&) = delete;
  BlockReadGuard& operator=(const BlockReadGuard&) = delete;
  ~BlockReadGuard() {
    if (!done_) finish_block_read(state_, block_, BlockReadOutcome{Err{BlockManagerError::timeout()}, unix_millis(clock_)});
  }
  void finish(const BlockReadOutcome& outcome) {
    done_ = true;
    finish_block_read(state_, block_, outcome);
  }

 private:
  BlockReadState& state_;
  const types::Block& block_;
  const rt::Clock& clock_;
  bool done_ = false;
};

// The tag leaves the in-flight set however its reader ends.
class InFlightGuard {
 public:
  InFlightGuard(InFlightTags& set, const tag::Tag& tag) : set_(set), tag_(tag) {}
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  ~InFlightGuard() { release(); }
  void release() {
    if (held_) set_.erase(tag_);
    held_ = false;
  }

 private:
  InFlightTags& set_;
  const tag::Tag& tag_;
  bool held_ = true;
};

asio::awaitable<BlockReadOutcome> read_block_bounded(BlockReadState& state, const types::Block& block,
                                                     const ReaderContext& ctx) {
  mark_block_in_flight(state, block);
  BlockReadGuard guard(state, block, *ctx.clock);
  const mlog::Span reader = MV_INFO_SPAN("Morvane::block_manager", ctx.span, "Reader");
  BlockReadOutcome outcome;
  if (auto deadline = block_read_deadline(block, *ctx.clock)) {
    auto r = co_await rt::timeout_at(*ctx.clock, *deadline, read_block_with_retries(block, ctx.transport, *ctx.clock));
    outcome = r ? std::move(*r) : BlockReadOutcome{Err{BlockManagerError::timeout()}, unix_millis(*ctx.clock)};
  } else {
    outcome = co_await read_block_with_retries(block, ctx.transport, *ctx.clock);
  }
  guard.finish(outcome);
  co_return outcome;
}

}  // namespace

uint64_t unix_millis(const rt::Clock& clock) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

SharedBlockReadState new_block_read_state() { return std::make_shared<BlockReadState>(); }

void mark_block_in_flight(BlockReadState& state, const types::Block& block) {
  std::unique_lock lk(state.requested_m);
  state.requested.insert(block);
}

void finish_block_read(BlockReadState& state, const types::Block& block, BlockReadOutcome outcome) {
  bool requested;
  {
    std::shared_lock lk(state.requested_m);
    requested = state.requested.contains(block);
  }
  if (!requested) mark_block_in_flight(state, block);
  {
    std::unique_lock lk(state.results_m);
    state.results.insert_or_assign(block, std::move(outcome));
  }
  std::vector<rt::OneshotSender<rt::Unit>> woken;
  {
    std::lock_guard lk(state.waiters_m);
    if (auto it = state.waiters.find(block); it != state.waiters.end()) woken.swap(it->second);
  }
  for (auto& tx : woken) tx.send(rt::Unit{});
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

asio::awaitable<void> tags_read_task(tag::Tag tag, types::SharedBlock block, SharedBlockReadState state,
                                     ReaderContext ctx, ReadResults results) {
  InFlightGuard in_flight(*ctx.in_flight, tag);
  MV_DEBUG("Morvane::block_manager", ctx.span, "Reading", mlog::field("tag", tag.id),
           mlog::field("plc_target", block->plc_tag_name), mlog::field("size", block->dimension.count()));

  bool requested;
  {
    std::shared_lock lk(state->requested_m);
    requested = state->requested.contains(*block);
  }
  std::optional<BlockReadOutcome> outcome;
  if (requested) outcome = find_outcome(*state, *block);
  if (requested && !outcome) {
    // Another reader of this request is reading the block: take its outcome.
    auto [tx, rx] = rt::oneshot<rt::Unit>();
    bool wait = false;
    {
      std::lock_guard lk(state->waiters_m);
      outcome = find_outcome(*state, *block);
      if (!outcome) {
        state->waiters[*block].push_back(std::move(tx));
        wait = true;
      }
    }
    if (wait) {
      (void)co_await rx.recv();
      outcome = find_outcome(*state, *block);
    }
  }
  if (!outcome) outcome = co_await read_block_bounded(*state, *block, ctx);

  TagValueResult value = outcome->result ? element_of(tag, *block, **outcome->result)
                                         : TagValueResult(Err{outcome->result.error()});
  in_flight.release();
  (void)co_await results.send(ReadResponse{Reading{TagRead{std::move(tag), outcome->ts, std::move(value)}}});
}

}  // namespace morvane::block_manager
