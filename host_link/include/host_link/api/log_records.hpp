#pragma once
// Log service records: the node's subscription requests read out of Values, their validation,
// and the Value form of one log record for the node.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "host_link/api/messages.hpp"
#include "runtime/result.hpp"
#include "schema/error.hpp"
#include "schema/value.hpp"

namespace morvane::host {

// Objects are read by key (unknown keys skipped, duplicates and missing keys refused),
// Arrays by position (extra elements ignored). Errors are DeserializationError.
schema::SchemaResult<RawSubscribeRequest> raw_subscribe_request_from_value(schema::Value v);
schema::SchemaResult<CancelSubscribeRequest> cancel_subscribe_request_from_value(schema::Value v);
schema::SchemaResult<SubscribeOptions> subscribe_options_from_value(schema::Value v);
schema::SchemaResult<SprintfOptions> sprintf_options_from_value(schema::Value v);

// Validates and compiles; the error text is the answer sent to the node. A level above 4
// names no level and is refused.
morvane::Result<SubscribeRequest, std::string> build_log_filter(RawSubscribeRequest r);

// The handshake response's entries (subscription id, options Value), validated in order;
// failing entries are dropped silently.
std::vector<SubscribeRequest> initial_log_subscriptions(std::vector<std::pair<std::uint32_t, schema::Value>> entries);

// One record for a subscriber. `date` is UTC.
struct LogRecord {
  std::string fmt;
  std::string name;
  std::chrono::system_clock::time_point date;
  std::uint8_t level = 0;
};

// The record's Object: computedFields, date (ms), fields, fmt, level, name, params.
schema::Value serialize_log_event(std::string_view fmt, std::string_view name,
                                  std::chrono::system_clock::time_point date, std::uint8_t level);
inline schema::Value serialize_log_event(const LogRecord& r) {
  return serialize_log_event(r.fmt, r.name, r.date, r.level);
}
// The batch sent in one Log event: an Array holding the one record.
schema::Value log_event_batch(schema::Value record);
// The Log event for subscription `id`, ready to post as ActorCommand::Event.
inline OutgoingEvent log_records_event(std::uint32_t id, const LogRecord& r) {
  return LogRecordsEvent{id, log_event_batch(serialize_log_event(r))};
}

}  // namespace morvane::host
