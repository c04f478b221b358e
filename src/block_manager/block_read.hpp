#pragma once
// Block reads: one transport read per block and request shared by the request's reader tasks,
// with retries, each tag then taking its own element.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "block_manager/block_manager.hpp"
#include "logger/log.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/time.hpp"
#include "tag/config.hpp"
#include "transport/transport.hpp"
#include "types/block.hpp"
#include "types/value.hpp"

namespace morvane::block_manager {

using BlockValues = std::shared_ptr<const std::vector<types::PlcValue>>;

// What one block read came to, and when its last answer arrived (ms since the Unix epoch).
struct BlockReadOutcome {
  Result<BlockValues, BlockManagerError> result;
  uint64_t ts = 0;
};

// Tags whose reader task is running; shared by the block manager and its reader tasks.
class InFlightTags {
 public:
  bool contains(const tag::Tag& t) const {
    std::lock_guard lk(m_);
    return tags_.contains(t);
  }
  void insert(const tag::Tag& t) {
    std::lock_guard lk(m_);
    tags_.insert(t);
  }
  void erase(const tag::Tag& t) {
    std::lock_guard lk(m_);
    tags_.erase(t);
  }

 private:
  mutable std::mutex m_;
  std::unordered_set<tag::Tag, tag::TagHash> tags_;
};
using SharedInFlightTags = std::shared_ptr<InFlightTags>;

// The reader tasks of one request share one transport read per block through this.
// The locks are held only for a lookup or an update, never across a wait.
struct BlockReadState {
  std::shared_mutex results_m;
  std::unordered_map<types::Block, BlockReadOutcome, types::BlockHash> results;
  std::shared_mutex requested_m;
  std::unordered_set<types::Block, types::BlockHash> requested;
  std::mutex waiters_m;
  std::unordered_map<types::Block, std::vector<rt::OneshotSender<rt::Unit>>, types::BlockHash> waiters;
};
using SharedBlockReadState = std::shared_ptr<BlockReadState>;

SharedBlockReadState new_block_read_state();
void mark_block_in_flight(BlockReadState& state, const types::Block& block);
// Stores the outcome, then wakes the block's waiters.
void finish_block_read(BlockReadState& state, const types::Block& block, BlockReadOutcome outcome);

uint64_t unix_millis(const rt::Clock& clock);

// Reads a block through the transport, again after a Timeout or a lost answer up to the
// device's retries.
asio::awaitable<BlockReadOutcome> read_block_with_retries(const types::Block& block,
                                                          const transport::TransportHandle& transport,
                                                          const rt::Clock& clock);

// The longest a block read may take in all: (retries + 1) times the device timeout; none when
// that is beyond the clock's range.
std::optional<std::chrono::steady_clock::time_point> block_read_deadline(const types::Block& block,
                                                                         const rt::Clock& clock);

// The tag's element of a successful read: (index - first) mod count; a single tag takes element 0.
// A reply shorter than its block is a Codec error rather than a read past its end.
TagValueResult element_of(const tag::Tag& tag, const types::Block& block, const std::vector<types::PlcValue>& values);

struct ReaderContext {
  transport::TransportHandle transport;
  SharedInFlightTags in_flight;
  const rt::Clock* clock = nullptr;
  log::Span span;  // the block manager's
};

// One reader per tag: reads (or waits for) the block and sends the tag's Reading on `results`.
asio::awaitable<void> tags_read_task(tag::Tag tag, types::SharedBlock block, SharedBlockReadState state,
                                     ReaderContext ctx, ReadResults results);

}  // namespace morvane::block_manager
