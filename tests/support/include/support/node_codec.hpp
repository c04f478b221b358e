#pragma once
// The node's side of the API stream for the host link's tests: encoders of what the node
// writes and decoders of what the module writes. The module's own codec has none of this;
// node-sim carries an encoder of its own, written apart, as an independent check.
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "host_link/api/codec.hpp"
#include "host_link/api/messages.hpp"

namespace morvane::test {

using host::HostResult;

// What the node reads (the module's messages).
struct NodeRequestMessage {
  host::RequestId id = 0;
  std::optional<host::OutgoingRequest> request;  // none: not decodable
};
struct NodeEventMessage {
  std::optional<host::OutgoingEvent> event;  // none: not decodable
};
using NodeInboundMessage = std::variant<NodeRequestMessage, host::ReplyMessage, NodeEventMessage>;

// What the node writes.
struct NodeOutRequestMessage {
  host::RequestId id = 0;
  host::IncomingRequest request;
};
struct NodeOutEventMessage {
  host::IncomingEvent event;
};
using NodeOutboundMessage = std::variant<NodeOutRequestMessage, host::OutgoingReplyMessage, NodeOutEventMessage>;

// Appends one frame; on failure `out` is left as it was.
HostResult<void> encode_node_frame(const NodeOutboundMessage& m, std::vector<std::uint8_t>& out);
HostResult<void> encode_node_message(const NodeOutboundMessage& m, std::vector<std::uint8_t>& out);
// One complete frame off the buffer and its message; nullopt while no frame is complete.
HostResult<std::optional<NodeInboundMessage>> decode_node_frame(host::FrameBuffer& in);
HostResult<NodeInboundMessage> decode_node_message(std::span<const std::uint8_t> message);

// Bodies: namespace byte, sub-code, payload.
HostResult<void> encode_incoming_request(const host::IncomingRequest& r, schema::SchemaWriter& w);
HostResult<void> encode_incoming_event(const host::IncomingEvent& e, schema::SchemaWriter& w);
HostResult<host::OutgoingRequest> decode_outgoing_request(schema::ByteCursor& in);
HostResult<host::OutgoingEvent> decode_outgoing_event(schema::ByteCursor& in);

// Object forms of the log service's requests, as the node writes them.
schema::Value raw_subscribe_request_to_value(const host::RawSubscribeRequest& r);
schema::Value subscribe_options_to_value(const host::SubscribeOptions& o);
schema::Value cancel_subscribe_request_to_value(const host::CancelSubscribeRequest& r);

}  // namespace morvane::test
