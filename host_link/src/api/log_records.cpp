#include "host_link/api/log_records.hpp"

#include <re2/re2.h>

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "../detail/try.hpp"
#include "schema/convert.hpp"

namespace morvane::host {

using schema::SchemaCodecError;
using schema::SchemaResult;
using schema::Value;

namespace {

SchemaCodecError de(std::string text) { return SchemaCodecError::deserialization(std::move(text)); }

SchemaResult<std::uint32_t> u32_field(Value& v) { return schema::u32_from_value(std::move(v)); }
SchemaResult<std::uint8_t> u8_field(Value& v) { return schema::u8_from_value(std::move(v)); }
SchemaResult<bool> bool_field(Value& v) { return schema::bool_from_value(std::move(v)); }
SchemaResult<std::string> string_field(Value& v) { return schema::string_from_value(std::move(v)); }

// Fields of a record: by key from an Object (first missing key reported in field order), by
// position from an Array.
template <std::size_t N>
SchemaResult<std::array<Value, N>> record_fields(Value v, const std::array<std::string_view, N>& keys,
                                                 std::string_view record) {
  std::array<Value, N> out;
  if (auto obj = v.get_if<schema::Object>()) {
    // An Object's keys are unique, so a duplicate field cannot occur here.
    std::array<bool, N> seen{};
    for (auto& [k, val] : *obj) {
      for (std::size_t i = 0; i < N; ++i) {
        if (k == keys[i]) {
          out[i] = std::move(val);
          seen[i] = true;
        }
      }
    }
    for (std::size_t i = 0; i < N; ++i)
      if (!seen[i]) return Err{de(fmt::format("missing field `{}`", keys[i]))};
    return out;
  }
  if (auto arr = v.get_if<schema::Array>()) {
    if (arr->size() < N)
      return Err{de(fmt::format("invalid length {}, expected struct {} with {} elements", arr->size(), record, N))};
    for (std::size_t i = 0; i < N; ++i) out[i] = std::move((*arr)[i]);
    return out;
  }
  return Err{de(fmt::format("invalid type: {}, expected struct {}", schema::kind_name(v.kind()), record))};
}

}  // namespace

SchemaResult<SprintfOptions> sprintf_options_from_value(Value v) {
  MV_TRY_ASSIGN(f, record_fields<2>(std::move(v), {"enable", "messageFilter"}, "SprintfOptions"));
  MV_TRY_ASSIGN(enable, bool_field(f[0]));
  MV_TRY_ASSIGN(filter, string_field(f[1]));
  return SprintfOptions{enable, std::move(filter)};
}

SchemaResult<SubscribeOptions> subscribe_options_from_value(Value v) {
  MV_TRY_ASSIGN(f, record_fields<3>(std::move(v), {"sprintf", "filterLevel", "nameFilter"}, "SubscribeOptions"));
  MV_TRY_ASSIGN(sp, sprintf_options_from_value(std::move(f[0])));
  MV_TRY_ASSIGN(level, u8_field(f[1]));
  MV_TRY_ASSIGN(name, string_field(f[2]));
  return SubscribeOptions{std::move(sp), level, std::move(name)};
}

SchemaResult<RawSubscribeRequest> raw_subscribe_request_from_value(Value v) {
  MV_TRY_ASSIGN(f, record_fields<2>(std::move(v), {"id", "options"}, "RawSubscribeRequest"));
  MV_TRY_ASSIGN(id, u32_field(f[0]));
  MV_TRY_ASSIGN(opts, subscribe_options_from_value(std::move(f[1])));
  return RawSubscribeRequest{id, std::move(opts)};
}

SchemaResult<CancelSubscribeRequest> cancel_subscribe_request_from_value(Value v) {
  MV_TRY_ASSIGN(f, record_fields<1>(std::move(v), {"id"}, "CancelSubscribeRequest"));
  MV_TRY_ASSIGN(id, u32_field(f[0]));
  return CancelSubscribeRequest{id};
}

namespace {
Value narrow_unsigned(std::uint64_t n) { return schema::value_from_u64(n); }
}  // namespace

morvane::Result<SubscribeRequest, std::string> build_log_filter(RawSubscribeRequest r) {
  if (!r.options.sprintf.enable) return Err{std::string("Native modules only support log subscription with sprintf: true")};
  auto compile = [](const std::string& text) -> morvane::Result<std::shared_ptr<const re2::RE2>, std::string> {
    if (text.empty()) return std::shared_ptr<const re2::RE2>();
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_shared<const re2::RE2>(text, opts);
    if (!re->ok()) return Err{re->error()};
    return std::shared_ptr<const re2::RE2>(std::move(re));
  };
  MV_TRY_ASSIGN(message, compile(r.options.sprintf.message_filter));
  MV_TRY_ASSIGN(name, compile(r.options.name_filter));
  // Only 0 (trace) to 4 (error) name a level.
  if (r.options.level_filter > 4) return Err{fmt::format("Invalid log level: {}", r.options.level_filter)};
  return SubscribeRequest{r.id, r.options.level_filter, std::move(message), std::move(name)};
}

std::vector<SubscribeRequest> initial_log_subscriptions(std::vector<std::pair<std::uint32_t, Value>> entries) {
  std::vector<SubscribeRequest> out;
  for (auto& [id, v] : entries) {
    auto opts = subscribe_options_from_value(std::move(v));
    if (!opts) continue;
    auto sub = build_log_filter(RawSubscribeRequest{id, std::move(*opts)});
    if (sub) out.push_back(std::move(*sub));
  }
  return out;
}

Value serialize_log_event(std::string_view fmt_text, std::string_view name, std::chrono::system_clock::time_point date,
                          std::uint8_t level) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(date.time_since_epoch()).count();
  // Milliseconds, rounded down; dates before 1970 do not occur for records made now.
  std::uint64_t ms = ns <= 0 ? 0 : static_cast<std::uint64_t>(ns / 1'000'000);
  schema::Object o;
  o.reserve(7);
  o.emplace("computedFields", Value(std::string()));
  o.emplace("date", narrow_unsigned(ms));
  o.emplace("fields", Value());
  o.emplace("fmt", Value(std::string(fmt_text)));
  o.emplace("level", narrow_unsigned(level));
  o.emplace("name", Value(std::string(name)));
  o.emplace("params", Value(schema::Array{}));
  return Value(std::move(o));
}

Value log_event_batch(Value record) { return schema::log_event_to_value(std::move(record)); }

}  // namespace morvane::host
