#pragma once
// Frame codec of the API stream: a frame is a 4-byte big-endian length and one message.
// The codec holds no state and knows no sockets; the caller owns the buffers.
//
// Module side:
//   std::vector<std::uint8_t> out;
//   encode_frame(OutgoingMessage{OutgoingEventMessage{AddIdMapEvent{0, "A"}}}, out);  // then write `out`
//   FrameBuffer in;  in.append(bytes_read);
//   while (auto m = decode_frame(in)) { if (!*m) break;  /* incomplete */  use(**m); }
//   // an error (UnknownData: undecodable message or frame too long) ends the connection
// The node's side is not here (see messages.hpp).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "host_link/api/error.hpp"
#include "host_link/api/messages.hpp"
#include "schema/typed.hpp"

namespace morvane::host {

// Largest message accepted from the peer; a longer announced frame is UnknownData.
inline constexpr std::uint32_t kMaxFrameLength = 64u * 1024u * 1024u;

// A read buffer with a moving start, so frames are taken off without shifting each time.
class FrameBuffer {
 public:
  explicit FrameBuffer(std::size_t initial_capacity = 8192) { buf_.reserve(initial_capacity); }
  void append(std::span<const std::uint8_t> bytes);
  // Room for at least n more bytes at the end; fill it, then commit() what was written.
  std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t n);
  std::span<const std::uint8_t> data() const noexcept { return {buf_.data() + start_, buf_.size() - start_}; }
  std::size_t size() const noexcept { return buf_.size() - start_; }
  bool empty() const noexcept { return size() == 0; }
  void consume(std::size_t n);
  // Makes sure `total` buffered bytes fit without growing again.
  void reserve_total(std::size_t total);
  std::size_t capacity() const noexcept { return buf_.capacity(); }

 private:
  void compact();
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;
  std::size_t pending_ = 0;  // end of the committed bytes while a prepare() is open
};

// ---- Frames ---------------------------------------------------------------------------------

// Appends one frame; on failure `out` is left as it was.
HostResult<void> encode_frame(const OutgoingMessage& m, std::vector<std::uint8_t>& out);

// One complete frame off the buffer and its message; nullopt while no frame is complete.
HostResult<std::optional<ApiMessage>> decode_frame(FrameBuffer& in);

// The layer beneath, the same in both directions.
// Appends a frame around what `write_message` appends to `out`; on failure `out` is left as it was.
HostResult<void> write_frame(std::vector<std::uint8_t>& out, const std::function<HostResult<void>()>& write_message);
// The message of the first complete frame, taken off the buffer; nullopt while none is complete.
HostResult<std::optional<std::vector<std::uint8_t>>> take_frame_message(FrameBuffer& in);
// A message's kind byte (0 request, 1 reply, 2 event) and, for requests and replies, its id.
struct MessageHeader {
  std::uint8_t kind = 0;
  RequestId id = 0;
  schema::ByteCursor rest;
};
HostResult<MessageHeader> read_message_header(std::span<const std::uint8_t> message);

// ---- Messages (the bytes inside one frame) --------------------------------------------------

HostResult<void> encode_message(const OutgoingMessage& m, std::vector<std::uint8_t>& out);
HostResult<ApiMessage> decode_message(std::span<const std::uint8_t> frame);

// ---- Bodies: namespace byte, sub-code, payload ----------------------------------------------

HostResult<void> encode_outgoing_request(const OutgoingRequest& r, schema::SchemaWriter& w);
HostResult<void> encode_outgoing_event(const OutgoingEvent& e, schema::SchemaWriter& w);
HostResult<IncomingRequest> decode_incoming_request(schema::ByteCursor& in);
HostResult<IncomingEvent> decode_incoming_event(schema::ByteCursor& in);

// ---- Reply payloads -------------------------------------------------------------------------

// 00 + u32 length + text; 01 + Value for a method call; 01 alone for the others.
HostResult<void> encode_reply(const ApiResult& answer, schema::SchemaWriter& w);

// The requester's decoders. Success with a Value / without one; the node's error text as
// the error side of the answer. UnknownData when the first byte is neither 00 nor 01 or the
// payload ends early; SchemaError when the Value does not decode.
HostResult<morvane::Result<schema::Value, std::string>> decode_value_reply(std::span<const std::uint8_t> payload);
HostResult<morvane::Result<void, std::string>> decode_empty_reply(std::span<const std::uint8_t> payload);
// The plain outcome: an error answer becomes ApiError with the text.
HostResult<schema::Value> into_outcome(HostResult<morvane::Result<schema::Value, std::string>> r);
HostResult<void> into_outcome(HostResult<morvane::Result<void, std::string>> r);
// Both steps at once: the Value, or ApiError with the node's text (or the decoding error).
inline HostResult<schema::Value> value_reply(std::span<const std::uint8_t> payload) {
  return into_outcome(decode_value_reply(payload));
}
inline HostResult<void> empty_reply(std::span<const std::uint8_t> payload) {
  return into_outcome(decode_empty_reply(payload));
}

}  // namespace morvane::host
