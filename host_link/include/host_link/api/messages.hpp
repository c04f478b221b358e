#pragma once
// The host API's message model: the records of the log, module and tag services, requests,
// replies and events in both directions, and the answers to the node's requests.
//
// Direction names are the module's: "Incoming" comes from the node, "Outgoing" goes to it.
// The node's side of the wire is not shared with the module: node-sim has a codec of its own,
// written apart as a check, and the host link's tests one in tests/support.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "host_link/value/tag_value.hpp"
#include "runtime/result.hpp"
#include "schema/value.hpp"

namespace re2 {
class RE2;
}

namespace morvane::host {

using RequestId = std::uint32_t;

// Namespace bytes differ by direction.
namespace ns {
inline constexpr std::uint8_t kLogFromNode = 0;
inline constexpr std::uint8_t kModuleFromNode = 1;
inline constexpr std::uint8_t kTagFromNode = 3;
inline constexpr std::uint8_t kLogToNode = 6;
inline constexpr std::uint8_t kModuleToNode = 7;
inline constexpr std::uint8_t kTagToNode = 11;
}  // namespace ns

// ---- Log service ----------------------------------------------------------------------------

struct SprintfOptions {
  bool enable = false;
  std::string message_filter;  // empty: none
  bool operator==(const SprintfOptions&) const = default;
};
struct SubscribeOptions {
  SprintfOptions sprintf;
  std::uint8_t level_filter = 0;
  std::string name_filter;  // empty: none
  bool operator==(const SubscribeOptions&) const = default;
};
struct RawSubscribeRequest {
  std::uint32_t id = 0;
  SubscribeOptions options;
  bool operator==(const RawSubscribeRequest&) const = default;
};
struct CancelSubscribeRequest {
  std::uint32_t id = 0;
  bool operator==(const CancelSubscribeRequest&) const = default;
};
using LogRequest = std::variant<RawSubscribeRequest, CancelSubscribeRequest>;

// A validated subscription: level 0 trace .. 4 error, compiled patterns.
struct SubscribeRequest {
  std::uint32_t id = 0;
  std::uint8_t level_filter = 0;
  std::shared_ptr<const re2::RE2> message_filter;
  std::shared_ptr<const re2::RE2> name_filter;
};

// ---- Module service -------------------------------------------------------------------------

struct JsonArgument {
  std::string text;  // JSON text exactly as received
  bool operator==(const JsonArgument&) const = default;
};
struct IncomingCallMethodRequest {
  std::string method;
  std::vector<JsonArgument> args;
  bool operator==(const IncomingCallMethodRequest&) const = default;
};

struct ModuleRequest {
  // Declaration order; the wire sub-codes are 0, 3, 12, 13.
  enum class Kind : std::uint8_t { LoadConfig, Stop, GetConfigData, SetConfigData };
  Kind kind = Kind::LoadConfig;
  schema::Value value;
  bool operator==(const ModuleRequest&) const = default;
};
std::uint8_t module_request_subcode(ModuleRequest::Kind k) noexcept;

struct LoadConfigOptions {
  std::string module;
};
struct LoadConfigRequest {
  std::string name;
  LoadConfigOptions options;
};

// ---- Tag service ----------------------------------------------------------------------------

struct ModelSubscription {
  bool own = false;   // false: All
  bool flag = false;  // Own's flag
  bool operator==(const ModelSubscription&) const = default;
};
struct SubscribeModelRequest {
  std::optional<bool> flag;
  ModelSubscription subscription;
  bool operator==(const SubscribeModelRequest&) const = default;
};
struct TagReadRequest {
  schema::Value value;
  bool operator==(const TagReadRequest&) const = default;
};
struct OutgoingTagWriteRequest {
  std::string path;
  TagValue value;
  std::string actor;
  bool operator==(const OutgoingTagWriteRequest&) const = default;
};
struct IncomingTagWriteRequest {
  std::string path;
  TagValue value;
  bool operator==(const IncomingTagWriteRequest&) const = default;
};

struct TagUpdateEntry {
  std::uint32_t id = 0;
  TagData data;
  std::optional<TagStatus> status;
  bool operator==(const TagUpdateEntry&) const = default;
};
struct TagModelEntry {
  std::string full_path;
  std::optional<std::string> remote;
  TagType tag_type;
  TagData data;
  TagStatus status;
  std::optional<schema::Value> extension;
  // Why an extension present on the wire could not be read (nested too deep); none otherwise.
  std::optional<std::string> unreadable_extension;
  bool operator==(const TagModelEntry&) const = default;
};

// A tag update as the module receives it, after the incoming id map.
struct IncomingTagUpdate {
  std::string path;
  TagData data;
  std::optional<TagStatus> status;
  bool operator==(const IncomingTagUpdate&) const = default;
};

// ---- Requests and events --------------------------------------------------------------------

// From the node.
using IncomingRequest = std::variant<LogRequest, IncomingCallMethodRequest, IncomingTagWriteRequest>;

struct ModuleStopEvent {
  bool operator==(const ModuleStopEvent&) const = default;
};
struct TagUpdatesEvent {
  std::vector<TagUpdateEntry> entries;
  bool operator==(const TagUpdatesEvent&) const = default;
};
struct TagIdMapEvent {
  std::vector<std::pair<std::uint32_t, std::string>> pairs;
  bool operator==(const TagIdMapEvent&) const = default;
};
struct NewModelEvent {
  bool operator==(const NewModelEvent&) const = default;
};
struct TagModelEvent {
  std::vector<TagModelEntry> entries;
  bool operator==(const TagModelEvent&) const = default;
};
using IncomingEvent = std::variant<ModuleStopEvent, TagUpdatesEvent, TagIdMapEvent, NewModelEvent, TagModelEvent>;

// To the node.
using OutgoingRequest = std::variant<ModuleRequest, SubscribeModelRequest, TagReadRequest, OutgoingTagWriteRequest>;

struct LogRecordsEvent {
  std::uint32_t subscription = 0;
  schema::Value batch;  // an Array of one record Object
  bool operator==(const LogRecordsEvent&) const = default;
};
struct TagUpdateEvent {
  std::uint32_t id = 0;
  TagUpdateData data;
  bool operator==(const TagUpdateEvent&) const = default;
};
struct ClearIdMapEvent {
  bool operator==(const ClearIdMapEvent&) const = default;
};
struct AddIdMapEvent {
  std::uint32_t id = 0;
  std::string path;
  bool operator==(const AddIdMapEvent&) const = default;
};
using OutgoingEvent = std::variant<LogRecordsEvent, TagUpdateEvent, ClearIdMapEvent, AddIdMapEvent>;

// ---- Answers to the node's requests ---------------------------------------------------------

struct LogResponse {
  enum class Kind : std::uint8_t { Subscribe, CancelSubscribe };
  Kind kind = Kind::Subscribe;
  bool operator==(const LogResponse&) const = default;
};
struct CallMethodResponse {
  schema::Value value;
  bool operator==(const CallMethodResponse&) const = default;
};
struct TagWriteResponse {
  bool operator==(const TagWriteResponse&) const = default;
};
using ApiResponse = std::variant<LogResponse, CallMethodResponse, TagWriteResponse>;
// Success, or the error text sent to the node.
using ApiResult = morvane::Result<ApiResponse, std::string>;

// ---- Messages -------------------------------------------------------------------------------

// What the module reads. An undecodable request keeps its id (answered "Unsupported request");
// an undecodable event is ignored. Reply payloads stay undecoded for the requester.
struct RequestMessage {
  RequestId id = 0;
  std::optional<IncomingRequest> request;
};
struct ReplyMessage {
  RequestId id = 0;
  std::vector<std::uint8_t> payload;
};
struct EventMessage {
  std::optional<IncomingEvent> event;
};
using ApiMessage = std::variant<RequestMessage, ReplyMessage, EventMessage>;

// What the module writes. The node writes its replies with OutgoingReplyMessage too (the
// reply payload has one form in both directions).
struct OutgoingRequestMessage {
  RequestId id = 0;
  OutgoingRequest request;
};
struct OutgoingReplyMessage {
  RequestId id = 0;
  ApiResult answer;
};
struct OutgoingEventMessage {
  OutgoingEvent event;
};
using OutgoingMessage = std::variant<OutgoingRequestMessage, OutgoingReplyMessage, OutgoingEventMessage>;

// ---- Debug forms (log fields) ---------------------------------------------------------------

std::string debug_string(const IncomingRequest& r);
std::string debug_string(const IncomingEvent& e);
std::string debug_string(const OutgoingRequest& r);
std::string debug_string(const OutgoingEvent& e);
std::string debug_string(const ApiResult& r);
std::string debug_string(const RawSubscribeRequest& r);
std::string debug_string(const IncomingCallMethodRequest& r);
std::string debug_string(const IncomingTagWriteRequest& r);
std::string debug_string(const TagModelEntry& e);
std::string debug_string(const SubscribeRequest& r);

}  // namespace morvane::host
