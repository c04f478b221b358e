#pragma once
// The read-request handler: turns each polled tag list into a block manager Read and each
// reading that comes back into an update (value, quality, timestamp) for the host side.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "block_manager/block_manager.hpp"
#include "host_link/value/tag_value.hpp"
#include "logger/log.hpp"
#include "repeated_warnings.hpp"
#include "runtime/actor.hpp"
#include "runtime/mailbox.hpp"
#include "runtime/time.hpp"
#include "tag/config.hpp"
#include "types/value.hpp"

namespace morvane::read_request {

using block_manager::BlockManagerHandle;
using block_manager::ReadResponse;
using block_manager::TagList;
using block_manager::TagRead;
using block_manager::TagValueResult;

// One update of a tag for the host: a good read has all three, a failed one a quality alone.
struct ReadUpdate {
  std::optional<types::PlcValue> value;
  std::optional<host::TagQuality> quality;
  std::optional<uint64_t> ts;  // milliseconds since the Unix epoch
  bool operator==(const ReadUpdate&) const = default;
};

// What the handler sends on: the tag's path (its id), by the tag's own key, and the update.
struct TagUpdate {
  TagUpdate(tag::SharedPathKey key, ReadUpdate update) : key(std::move(key)), update(std::move(update)) {}
  // A key of its own for the path.
  TagUpdate(std::string path, ReadUpdate update)
      : key(std::make_shared<const tag::PathKey>(std::move(path))), update(std::move(update)) {}
  const std::string& path() const { return key->path; }

  tag::SharedPathKey key;
  ReadUpdate update;
};

// Whoever publishes the updates (the host handle).
using UpdateSink = rt::ActorHandle<TagUpdate>;

// The handler's mailbox carries one shared tag list per polling cycle.
using ReadRequestMessage = TagList;
using ReadRequestHandle = rt::ActorHandle<ReadRequestMessage>;

inline constexpr std::size_t kReadRequestMailbox = 10000;
// A request's results channel, in batches. Each tag of the list has one outcome in it, so what it
// holds never passes the list's own size.
inline constexpr std::size_t kReadResultsCapacity = 10000;
// A full block manager is reported at most this often, with the count of lists it refused.
inline constexpr std::chrono::seconds kRefusedWarnInterval{1};

// Starts the handler. `clock` must outlive it; it paces the warnings about refused lists.
ReadRequestHandle spawn_read_request(asio::any_io_executor ex, BlockManagerHandle block_manager, UpdateSink host,
                                     const rt::Clock& clock = rt::SystemClock::instance());

// The per-tag read warnings of one handler, shared by its response tasks: the same error
// again for a tag is logged at most once a minute, and a tag that reads again after one gets
// a "Read recovered." line. `clock` must outlive it.
class ReadWarnings {
 public:
  explicit ReadWarnings(const rt::Clock& clock) : clock_(clock) {}
  RepeatedWarnings::Decision warn(const std::string& tag, const std::string& error);
  std::optional<uint64_t> recovered(const std::string& tag);

 private:
  const rt::Clock& clock_;
  std::mutex mutex_;
  RepeatedWarnings limiter_;
  std::atomic<bool> any_{false};  // good reads skip the lock while no tag is warning
};

// Logs the reading and maps it: a value with quality 192 and its time; Timeout 24,
// NotFoundBlock 4, a transport error 0, each alone. Without `warnings` every failure is logged.
ReadUpdate tag_update_from_read(TagRead read, const log::Span& span = log::no_span, ReadWarnings* warnings = nullptr);
ReadUpdate tag_update_from_read(const tag::Tag& tag, uint64_t ts, block_manager::TagValueResult value,
                                const log::Span& span = log::no_span, ReadWarnings* warnings = nullptr);

// Counts tag lists the block manager refused and says when a warning is due.
class RefusedReads {
 public:
  // One more refused list at `now`: the count to report now, or nullopt inside the interval.
  std::optional<uint64_t> refused(std::chrono::steady_clock::time_point now);
  // The count not reported yet once the interval has passed (nullopt: nothing due).
  std::optional<uint64_t> due(std::chrono::steady_clock::time_point now);
  // What is still unreported, whatever the time.
  uint64_t take_pending() { return std::exchange(pending_, 0); }
  uint64_t pending() const { return pending_; }

 private:
  uint64_t pending_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace morvane::read_request
