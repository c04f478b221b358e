#pragma once
// The host handle: publishes the readings of the read-request handler to the node through
// the host link, in the order received, what is queued at once as one batch.
#include <asio/any_io_executor.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

#include "host_link/api/handle.hpp"
#include "host_link/value/tag_value.hpp"
#include "read_request.hpp"
#include "types/value.hpp"

namespace morvane::tarvik_v1 {

using read_request::ReadUpdate;
using read_request::TagUpdate;

// The same handle the read-request handler sends its updates to.
using TarvikHandle = read_request::UpdateSink;

inline constexpr std::size_t kTarvikHandleMailbox = 10000;

TarvikHandle spawn_tarvik_handle(asio::any_io_executor ex, host::ApiHandle api);

// Aborts the task (messages still queued are dropped) and lets go of this handle.
void abort_task(TarvikHandle& handle);

// Numbers become Float (64-bit integers to the nearest double, F32 widened exactly).
host::TagValue tag_value_from_plc_value(const types::PlcValue& value);

// Publishes one update; the outcome is not reported. Updates of a shape the reader never
// makes (no quality, or a timestamp without a value) are dropped; false then.
bool forward_tag_update(const host::ApiHandle& api, std::string_view path, ReadUpdate update);

// The update as the host link carries it; none for a shape the reader never makes.
std::optional<host::TagUpdateData> tag_update_data(ReadUpdate update);

}  // namespace morvane::tarvik_v1
