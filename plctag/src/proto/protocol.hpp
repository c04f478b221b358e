// The wire protocol of a tag, chosen by plc kind.
//
// The engine (sessions, packing, the API) knows nothing of tag services. Each tag owns a
// `TagProtocol` that turns a read or a write into a sequence of CIP messages and folds their
// replies into the tag's buffer. The engine drives it:
//
//   begin_read() / begin_write(data)
//   loop: next_request(req, limits) -> send req.message (connected, or unconnected along the
//         route) -> on_reply(reply, buffer) returns PENDING for another round, OK or a failure.
//
// `make_tag_protocol` is the registration point. Logix, Micro800 and Omron use the CIP
// symbolic implementation (logix_protocol.cpp). The PCCC kinds (plc5, slc500, micrologix,
// logixpccc) are served by `pccc::make_protocol` (src/pccc/). A PCCC implementation returns its own `SessionParams`
// (unconnected, no packing, its packet limit) and builds Execute PCCC messages to the PCCC
// object; the engine routes them through Unconnected Send when the route is not empty.
#pragma once

#include <cstddef>
#include <memory>

#include "proto/attrs.hpp"
#include "proto/bytes.hpp"

namespace morvane::plctag {

// How a session to the controller is set up; tags with equal params share a session.
struct SessionParams {
  bool connected = true;         // Forward Open and connected messages
  uint32_t large_fo_size = 4002;  // 0 = go straight to the small Forward Open
  uint16_t small_fo_size = 508;
  bool packing = false;          // the controller takes Multiple Service Packets
  size_t unconnected_size = 508;  // message limit without a connection
  Bytes route;                   // parsed path (even length)
};

// How the string functions see the tag's buffer.
struct StringLayout {
  int count_bytes = 4;    // 0 = zero-terminated, no count
  int capacity = 82;      // 0 = not fixed: the stored length is the capacity
  int total_length = 88;  // fixed element size; 0 = count + length (+1 when zero-terminated)
  bool zero_terminated = false;  // a counted string that also ends in a zero byte
  bool swapped_pairs = false;    // characters travel as words, the earlier one in the second byte
};

struct Request {
  Bytes message;             // CIP request as sent to the Message Router / target object
  size_t reply_estimate = 0; // expected reply size, to decide what may share a packet
};

class TagProtocol {
 public:
  virtual ~TagProtocol() = default;
  // Whether creation reads the tag once (to learn its type and size).
  virtual bool read_on_create() const { return true; }
  virtual StringLayout string_layout() const { return {}; }
  // Size of the buffer before the first read.
  virtual size_t initial_size() const { return 0; }
  // The buffer holds 32-bit floats in word order 2,3,0,1 (the float getters and setters swap).
  virtual bool float_words_swapped() const { return false; }
  // A bit address: the buffer holds its whole word and the getters give this bit; -1 otherwise.
  virtual int bit() const { return -1; }
  // The element type the controller reported (CIP type word) or the PCCC file type code; 0 unknown.
  virtual int elem_type() const { return 0; }

  virtual int begin_read() = 0;
  // The buffer to send; PLCTAG_ERR_UNSUPPORTED when the tag cannot be written.
  virtual int begin_write(const Bytes& data) = 0;
  // The next message; limits are the session's for one request and one reply.
  virtual int next_request(Request& out, size_t max_request, size_t max_reply) = 0;
  // PENDING: call next_request again; kAskAgainLater: the same after a pause; OK: done (a read
  // has replaced `buffer`); else the failure.
  virtual int on_reply(ByteSpan reply, Bytes& buffer) = 0;
};

// What on_reply returns when the controller answered "more data follows" with nothing to
// continue from: the same request again, but not at once (the engine paces it with its back-off).
inline constexpr int kAskAgainLater = 2;

struct ProtocolChoice {
  int status = 0;
  std::unique_ptr<TagProtocol> protocol;
  SessionParams params;
};

ProtocolChoice make_tag_protocol(const Attributes& attrs);
ProtocolChoice make_logix_protocol(const Attributes& attrs);

namespace pccc {
// Defined under src/pccc/ (see above).
ProtocolChoice make_protocol(const Attributes& attrs);
}  // namespace pccc

}  // namespace morvane::plctag
