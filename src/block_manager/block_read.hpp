#pragma once
// Block reads: one transport read per block and request (all of a request's blocks in one
// message), with retries, each tag of the request then taking its own element.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <atomic>
#include <optional>
#include <vector>

#include "block_manager/block_manager.hpp"
#include "logger/log.hpp"
#include "runtime/time.hpp"
#include "tag/config.hpp"
#include "transport/transport.hpp"
#include "types/block.hpp"
#include "types/value.hpp"

namespace morvane::block_manager {

uint64_t unix_millis(const rt::Clock& clock);

// The longest a block read may take in all: (retries + 1) times the device timeout; none when
// that is beyond the clock's range.
std::optional<std::chrono::steady_clock::time_point> block_read_deadline(const types::Block& block,
                                                                         const rt::Clock& clock);

// The tag's element of a successful read: (index - first) mod count; a single tag takes element 0.
// A reply shorter than its block is a Codec error rather than a read past its end.
TagValueResult element_of(const tag::Tag& tag, const types::Block& block, const std::vector<types::PlcValue>& values);

// Set while a reader of the tag is running. The block manager sets it when it starts the
// reader; the reader clears it once the tag has its value.
using InFlightFlag = std::shared_ptr<std::atomic<bool>>;

struct ReaderTag {
  uint32_t index = 0;  // in the request's list
  InFlightFlag in_flight;
};

// The tags of one request that belong to one block: one transport read serves them all.
struct BlockReadJob {
  types::SharedBlock block;
  std::vector<ReaderTag> tags;
};

struct ReaderContext {
  transport::TransportHandle transport;
  const rt::Clock* clock = nullptr;
  log::Span span;  // the block manager's
};

// One reader per request: hands the transport every block of the request in one message, reads
// each block again after a Timeout or a lost answer up to its device's retries, bounds each
// block in all (block_read_deadline), and sends every tag its own outcome on `results` as its
// block is done, the outcomes ready together in one batch. However it ends (cancelled, failed),
// every tag still gets an outcome (Timeout when its block had none) and leaves the in-flight set.
asio::awaitable<void> request_read_task(TagList tags, std::vector<BlockReadJob> jobs, ReaderContext ctx,
                                        ReadResults results);

}  // namespace morvane::block_manager
