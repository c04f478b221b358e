#pragma once
// Creation of the libplctag tags of blocks and of single named PLC tags.
#include <asio/any_io_executor.hpp>

#include <optional>
#include <string>

#include "device/config.hpp"
#include "logger/log.hpp"
#include "runtime/result.hpp"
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
};

// A refused attribute set is logged ("Error creating block: {}") and gives nothing, as does a
// creation libplctag refuses.
std::optional<PlcTag> create_block_tag(const TransportContext& ctx, const types::Block& block);

// Refused attributes: Codec with the refusal; failed creation: Codec "TagError - {}".
Result<PlcTag, TransportError> create_value_tag(const TransportContext& ctx, const device::Device& dev,
                                                const std::string& plc_tag_name);

}  // namespace morvane::transport
