#pragma once
// The write-request handler: keeps the configured tags by id, casts each node write to the
// tag's data type and carries it out through the block manager, one write at a time.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "block_manager/block_manager.hpp"
#include "host_link/value/tag_value.hpp"
#include "runtime/actor.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/result.hpp"
#include "tag/config.hpp"
#include "types/value.hpp"

namespace morvane::write_request {

using block_manager::BlockManagerError;
using block_manager::BlockManagerHandle;
using block_manager::TagList;

struct WriteError {
  enum class Kind { BlockManager, TagNotFound, Cast };
  Kind kind = Kind::TagNotFound;
  BlockManagerError block_manager;  // BlockManager only
  std::string tag_id;               // TagNotFound only
  types::CastError cast;            // Cast only

  static WriteError from_block_manager(BlockManagerError e) { return {Kind::BlockManager, std::move(e), {}, {}}; }
  static WriteError tag_not_found(std::string id) { return {Kind::TagNotFound, {}, std::move(id), {}}; }
  static WriteError from_cast(types::CastError e) { return {Kind::Cast, {}, {}, std::move(e)}; }

  // "Block manager {}", "Tag not found {}", "Cannot cast {} type to {}".
  std::string to_string() const;

  bool operator==(const WriteError&) const = default;
};

using WriteReply = Result<void, WriteError>;

// Created tags and new versions of updated ones; a tag replaces the one stored under its id.
struct Add {
  TagList tags;
};
// Removed tags and old versions of updated ones; only the id counts.
struct Remove {
  TagList tags;
};
// No answer (the reply sender released) when the block manager gave none.
struct Write {
  std::string tag_id;
  host::TagValue value;
  rt::OneshotSender<WriteReply> tx;
};

using WriteRequestMessage = std::variant<Add, Remove, Write>;
std::string debug_write_request_message(const WriteRequestMessage& m);

using WriteRequestHandle = rt::ActorHandle<WriteRequestMessage>;

inline constexpr std::size_t kWriteRequestMailbox = 10000;

WriteRequestHandle spawn_write_request(asio::any_io_executor ex, BlockManagerHandle block_manager);

// The PLC value of `type` for a host value, or the refusal: `from` is the host cast's error
// in its debug form, `to` the type's word ("u8", "string2", ...).
types::CastResult<types::PlcValue> cast_write_value(tag::DataType type, const host::TagValue& value);

}  // namespace morvane::write_request

template <>
struct fmt::formatter<morvane::write_request::WriteError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const morvane::write_request::WriteError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
