#pragma once
// Creation of the libplctag tags of blocks and of single named PLC tags.
#include <asio/any_io_executor.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "device/config.hpp"
#include "logger/log.hpp"
#include "runtime/result.hpp"
#include "runtime/time.hpp"
#include "transport/error.hpp"
#include "transport/plc_tag.hpp"
#include "plctag/plctag_api.hpp"
#include "types/block.hpp"

namespace morvane::transport {

using plctag::PlcTagApi;
using plctag::PlcTagCallback;

// What every part of the transport needs to reach libplctag and the runtime.
struct TransportContext {
  const PlcTagApi* api = nullptr;
  asio::any_io_executor ex;
  log::Span span;
  // Paces the creation retries of block tags.
  const rt::Clock* clock = &rt::SystemClock::instance();
};

// A refused attribute set is logged ("Error creating block: {}") and gives nothing, as does a
// creation libplctag refuses.
std::optional<PlcTag> create_block_tag(const TransportContext& ctx, const types::Block& block);

// A block tag whose creation failed, or still hangs, is created anew: the first time the
// device's timeout after the first attempt, then each time after twice the wait before, at
// most kMaxCreationRetryWait. A controller that failed the first read of a tag (a bad reply,
// a tag it did not have yet) is thus reached again without a new tag model.
inline constexpr std::chrono::seconds kMaxCreationRetryWait{30};
struct CreationRetry {
  std::chrono::steady_clock::time_point due{};
  std::chrono::nanoseconds wait{0};
};
// The retry of a block tag whose creation started now.
CreationRetry first_creation_retry(const TransportContext& ctx, const types::Block& block);
// Before a read, with the block's lock held: replaces `tag` once its retry is due and it is
// not created; a created tag ends the retries.
void renew_block_tag(const TransportContext& ctx, const types::Block& block, PlcTag& tag, CreationRetry& retry);

// Refused attributes: Codec with the refusal; failed creation: Codec "TagError - {}".
Result<PlcTag, TransportError> create_value_tag(const TransportContext& ctx, const device::Device& dev,
                                                const std::string& plc_tag_name);

}  // namespace morvane::transport
