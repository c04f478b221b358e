#include "proto/eip.hpp"

#include "plctag/libplctag_api.h"

namespace morvane::plctag::eip {

namespace {

void header(ByteWriter& w, uint16_t command, size_t length, uint32_t session, uint64_t context) {
  w.u16(command).u16(static_cast<uint16_t>(length)).u32(session).u32(0).u64(context).u32(0);
}

}  // namespace

Header parse_header(ByteSpan bytes) {
  ByteReader r(bytes);
  Header h;
  h.command = r.u16();
  h.length = r.u16();
  h.session = r.u32();
  h.status = r.u32();
  h.context = static_cast<uint64_t>(r.u32());
  h.context |= static_cast<uint64_t>(r.u32()) << 32;
  h.options = r.u32();
  return h;
}

Bytes build_register_session() {
  Bytes out;
  ByteWriter w(out);
  // Some servers refuse a RegisterSession whose sender context is not zero.
  header(w, kRegisterSession, 4, 0, 0);
  w.u16(1).u16(0);
  return out;
}

Bytes build_unregister_session(uint32_t session) {
  Bytes out;
  ByteWriter w(out);
  header(w, kUnregisterSession, 0, session, 0);
  return out;
}

Bytes build_send_rr_data(uint32_t session, uint64_t context, ByteSpan cip, uint16_t timeout_s) {
  Bytes out;
  out.reserve(kHeaderSize + 16 + cip.size());
  ByteWriter w(out);
  header(w, kSendRRData, 16 + cip.size(), session, context);
  w.u32(0).u16(timeout_s).u16(2);
  w.u16(0x0000).u16(0);
  w.u16(0x00B2).u16(static_cast<uint16_t>(cip.size())).bytes(cip);
  return out;
}

Bytes build_send_unit_data(uint32_t session, uint32_t connection_id, uint16_t sequence, ByteSpan cip) {
  Bytes out;
  out.reserve(kHeaderSize + 22 + cip.size());
  ByteWriter w(out);
  header(w, kSendUnitData, 22 + cip.size(), session, 0);
  w.u32(0).u16(0).u16(2);
  w.u16(0x00A1).u16(4).u32(connection_id);
  w.u16(0x00B1).u16(static_cast<uint16_t>(2 + cip.size())).u16(sequence).bytes(cip);
  return out;
}

bool parse_register_reply(const Header& h, ByteSpan body, uint32_t& session) {
  if (h.command != kRegisterSession || h.status != 0 || body.size() < 4 || h.session == 0) return false;
  session = h.session;
  return true;
}

namespace {

struct Items {
  uint16_t addr_type = 0xFFFF;
  ByteSpan addr;
  uint16_t data_type = 0xFFFF;
  ByteSpan data;
};

bool parse_items(ByteSpan body, Items& items) {
  ByteReader r(body);
  r.u32();  // interface handle
  r.u16();  // timeout
  uint16_t count = r.u16();
  if (!r.ok() || count < 2) return false;
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t type = r.u16();
    uint16_t len = r.u16();
    ByteSpan value = r.take(len);
    if (!r.ok()) return false;
    if (i == 0) {
      items.addr_type = type;
      items.addr = value;
    } else if (i == 1) {
      items.data_type = type;
      items.data = value;
    }
  }
  return true;
}

}  // namespace

int parse_rr_data(ByteSpan body, ByteSpan& cip) {
  Items items;
  if (!parse_items(body, items) || items.addr_type != 0x0000 || items.data_type != 0x00B2) return PLCTAG_ERR_BAD_REPLY;
  cip = items.data;
  return PLCTAG_STATUS_OK;
}

namespace {

// The layout some servers send: the item count at byte 0 (no interface handle, no timeout),
// then the address item, the data item and 6 stale bytes before the CIP reply, which starts at
// byte 22 as in the full layout. Its sequence count says nothing.
constexpr size_t kShortCipAt = 22;

bool parse_short_unit_data(ByteSpan body, uint32_t& connection_id, ByteSpan& cip) {
  ByteReader r(body);
  const uint16_t count = r.u16();
  const uint16_t addr_type = r.u16();
  const uint16_t addr_len = r.u16();
  connection_id = r.u32();
  const uint16_t data_type = r.u16();
  r.u16();  // data item length: counts the stale bytes or not, depending on the server
  if (!r.ok() || count != 2 || addr_type != 0x00A1 || addr_len != 4 || data_type != 0x00B1 ||
      body.size() < kShortCipAt)
    return false;
  cip = body.subspan(kShortCipAt);
  return true;
}

}  // namespace

int parse_unit_data(ByteSpan body, uint32_t& connection_id, uint16_t& sequence, ByteSpan& cip, bool* short_layout) {
  if (short_layout) *short_layout = false;
  Items items;
  if (parse_items(body, items) && items.addr_type == 0x00A1 && items.addr.size() == 4 && items.data_type == 0x00B1 &&
      items.data.size() >= 2) {
    ByteReader a(items.addr);
    connection_id = a.u32();
    ByteReader d(items.data);
    sequence = d.u16();
    cip = d.rest();
    return PLCTAG_STATUS_OK;
  }
  if (!parse_short_unit_data(body, connection_id, cip)) return PLCTAG_ERR_BAD_REPLY;
  sequence = 0;
  if (short_layout) *short_layout = true;
  return PLCTAG_STATUS_OK;
}

ReplyMatch match_reply(const Header& h, ByteSpan body, bool connected, uint32_t t2o_connection_id, uint64_t key) {
  ReplyMatch m;
  if (connected) {
    if (h.command != kSendUnitData) return m;
    m.kind = ReplyMatch::Failed;
    if (h.status != 0) {
      m.status = PLCTAG_ERR_BAD_CONNECTION;
      return m;
    }
    uint32_t id = 0;
    uint16_t seq = 0;
    bool short_layout = false;
    m.status = parse_unit_data(body, id, seq, m.cip, &short_layout);
    if (m.status != PLCTAG_STATUS_OK) return m;
    if (id != t2o_connection_id) {
      m.kind = ReplyMatch::Skip;
      m.cip = {};
    } else if (short_layout) {
      m.kind = ReplyMatch::Unkeyed;
    } else if (seq != static_cast<uint16_t>(key)) {
      m.kind = ReplyMatch::Late;
      m.key = seq;
    } else {
      m.kind = ReplyMatch::Reply;
    }
    return m;
  }
  if (h.command != kSendRRData) return m;
  m.kind = ReplyMatch::Failed;
  if (h.status != 0) {
    m.status = PLCTAG_ERR_BAD_CONNECTION;
  } else {
    m.status = parse_rr_data(body, m.cip);
    if (m.status == PLCTAG_STATUS_OK) m.kind = ReplyMatch::Reply;
  }
  if (h.context != key) {
    // What it would be as the answer stays in status and cip, for a peer that does not echo.
    m.kind = ReplyMatch::Late;
    m.key = h.context;
  }
  return m;
}

}  // namespace morvane::plctag::eip
