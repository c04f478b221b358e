#pragma once
// The block manager: knows the block of every configured tag, hands the block list to the
// transport, reads tags through their blocks and writes them through the block writer.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "runtime/actor.hpp"
#include "runtime/mailbox.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/result.hpp"
#include "runtime/time.hpp"
#include "tag/config.hpp"
#include "transport/error.hpp"
#include "transport/transport.hpp"
#include "types/value.hpp"

namespace morvane::block_manager {

struct BlockManagerError {
  enum class Kind { Timeout, Transport, NotFoundBlock };
  Kind kind = Kind::Timeout;
  transport::TransportError transport;  // Transport only: Codec, Write or NotFoundBlock
  std::string text;                     // NotFoundBlock only: the tag's id

  static BlockManagerError timeout() { return {Kind::Timeout, {}, {}}; }
  static BlockManagerError from_transport(transport::TransportError e) { return {Kind::Transport, std::move(e), {}}; }
  static BlockManagerError not_found_block(std::string id) { return {Kind::NotFoundBlock, {}, std::move(id)}; }

  // "Timeout error", "Codec error {transport error}", "Bad config {id}".
  std::string to_string() const;
  // Timeout, Transport(Codec("...")), NotFoundBlock("...").
  std::string debug_string() const;

  bool operator==(const BlockManagerError&) const = default;
};

using TagValueResult = Result<types::PlcValue, BlockManagerError>;

// One reading of one tag; ts in milliseconds since the Unix epoch.
struct TagRead {
  tag::Tag tag;
  uint64_t ts = 0;
  TagValueResult value;
};
// TagRead { tag: ..., ts: 1, value: Ok(U8(3)) }
std::string debug_tag_read(const TagRead& r);
std::string debug_tag_read(const tag::Tag& tag, uint64_t ts, const TagValueResult& value);

// A tag that was read.
struct Reading {
  TagRead read;
};
// A tag skipped because its reader from an earlier request has not finished.
struct OnFlight {
  tag::Tag tag;
};
using ReadResponse = std::variant<Reading, OnFlight>;
std::string debug_read_response(const ReadResponse& r);

using TagList = std::shared_ptr<const std::vector<tag::Tag>>;

// What one tag of a request came to, the tag named by its place in the request's list.
struct TagOutcome {
  uint32_t index = 0;
  uint64_t ts = 0;
  std::optional<TagValueResult> value;  // none: skipped, a reader of it from an earlier request still runs
};
// The outcomes of a request that are ready together, in order; the list keeps the tags alive.
struct ReadBatch {
  TagList tags;
  std::vector<TagOutcome> outcomes;
};
// The batch as one response per tag (copies of the tags): Reading, or OnFlight when skipped.
std::vector<ReadResponse> read_responses(const ReadBatch& batch);

using ReadResults = rt::Sender<ReadBatch>;
using WriteResult = Result<void, BlockManagerError>;

struct Add {
  TagList tags;
};
struct Remove {
  TagList tags;
};
// Every tag of the list reaches `results` once, in batches; the channel closes after the last.
struct Read {
  TagList tags;
  ReadResults results;
};
// `value` is already of the tag's data type.
struct Write {
  tag::Tag tag;
  types::PlcValue value;
  rt::OneshotSender<WriteResult> tx;
};

using BlockManagerMessage = std::variant<Add, Remove, Read, Write>;
std::string debug_block_manager_message(const BlockManagerMessage& m);

inline constexpr std::size_t kBlockManagerMailbox = 10000;

using BlockManagerHandle = rt::ActorHandle<BlockManagerMessage>;

// Starts the block manager over the transport. `clock` must outlive the manager and its tasks;
// it stamps readings and bounds reads and writes.
BlockManagerHandle spawn_block_manager(asio::any_io_executor ex, transport::TransportHandle transport,
                                       const rt::Clock& clock = rt::SystemClock::instance());

// Waits for room in the mailbox; the message comes back when the block manager has ended.
asio::awaitable<Result<void, BlockManagerMessage>> send_block_manager_message(const BlockManagerHandle& handle,
                                                                              BlockManagerMessage message);

}  // namespace morvane::block_manager

template <>
struct fmt::formatter<morvane::block_manager::BlockManagerError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const morvane::block_manager::BlockManagerError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
