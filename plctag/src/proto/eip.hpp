// EtherNet/IP encapsulation: the 24-byte header and the common packet format items.
#pragma once

#include <cstdint>

#include "proto/bytes.hpp"

namespace morvane::plctag::eip {

inline constexpr size_t kHeaderSize = 24;
inline constexpr uint16_t kRegisterSession = 0x65;
inline constexpr uint16_t kUnregisterSession = 0x66;
inline constexpr uint16_t kSendRRData = 0x6F;
inline constexpr uint16_t kSendUnitData = 0x70;

struct Header {
  uint16_t command = 0;
  uint16_t length = 0;
  uint32_t session = 0;
  uint32_t status = 0;
  uint64_t context = 0;
  uint32_t options = 0;
};

Header parse_header(ByteSpan bytes);  // bytes must hold kHeaderSize bytes

Bytes build_register_session();
Bytes build_unregister_session(uint32_t session);
Bytes build_send_rr_data(uint32_t session, uint64_t context, ByteSpan cip, uint16_t timeout_s = 5);
Bytes build_send_unit_data(uint32_t session, uint32_t connection_id, uint16_t sequence, ByteSpan cip);

// Registered session handle from a RegisterSession reply body; false when malformed.
bool parse_register_reply(const Header& h, ByteSpan body, uint32_t& session);
// CIP data of a SendRRData reply body; returns a library status.
int parse_rr_data(ByteSpan body, ByteSpan& cip);
// Connection id, sequence count and CIP data of a SendUnitData reply body; returns a library status.
// A body in the short layout (item count first, CIP reply at byte 22) is taken as well, decided by
// its lengths; `short_layout` then says so (its sequence count is 0).
int parse_unit_data(ByteSpan body, uint32_t& connection_id, uint16_t& sequence, ByteSpan& cip,
                    bool* short_layout = nullptr);

// What a frame read from the controller is to the request waiting for a reply: keyed by its
// sequence count (connected) or its sender context (unconnected).
struct ReplyMatch {
  enum Kind {
    Reply,   // the awaited reply: `cip` holds its CIP data
    Late,     // a reply to an earlier request, by `key` (an abandoned one's, to be dropped)
    Unkeyed,  // a reply that carries no usable key (short layout): the oldest outstanding one's
    Skip,     // not a reply to this kind of request (another command or connection)
    Failed,   // the awaited exchange failed with `status`
  } kind = Skip;
  // For Late and Unkeyed: `status` and `cip` say what the frame holds if it is the awaited
  // reply after all (a peer that echoes no key).
  int status = 0;
  uint64_t key = 0;
  ByteSpan cip;
};
ReplyMatch match_reply(const Header& h, ByteSpan body, bool connected, uint32_t t2o_connection_id, uint64_t key);

}  // namespace morvane::plctag::eip
