#include "proto/cip.hpp"

#include "plctag/libplctag_api.h"
#include "proto/status.hpp"

namespace morvane::plctag::cip {

namespace {
constexpr uint8_t kConnectionManagerPath[] = {0x20, 0x06, 0x24, 0x01};
constexpr uint8_t kMessageRouterPath[] = {0x20, 0x02, 0x24, 0x01};
}  // namespace

bool parse_reply(ByteSpan bytes, Reply& out) {
  ByteReader r(bytes);
  out = Reply{};
  out.service = r.u8();
  r.u8();
  out.general = r.u8();
  uint8_t words = r.u8();
  if (!r.ok() || !(out.service & 0x80)) return false;
  for (uint8_t i = 0; i < words; ++i) {
    uint16_t w = r.u16();
    if (i < 2) out.ext[i] = w;
  }
  if (!r.ok()) return false;
  out.ext_count = words;
  out.data = r.rest();
  return true;
}

void begin_request(Bytes& out, uint8_t service, ByteSpan path) {
  out.push_back(service);
  out.push_back(static_cast<uint8_t>(path.size() / 2));
  out.insert(out.end(), path.begin(), path.end());
}

Bytes build_forward_open(const ConnectionParams& p, bool large) {
  Bytes out;
  ByteWriter w(out);
  begin_request(out, large ? kLargeForwardOpen : kForwardOpen, kConnectionManagerPath);
  w.u8(0x0A).u8(0x0E);      // priority/time tick, timeout ticks
  w.u32(0);                  // O->T connection id: chosen by the target
  w.u32(p.t2o_connection_id);
  w.u16(p.connection_serial).u16(p.vendor_id).u32(p.originator_serial);
  w.u8(1).zeros(3);          // timeout multiplier, reserved
  for (int dir = 0; dir < 2; ++dir) {
    w.u32(p.rpi_us);
    if (large) w.u32(0x42000000u | (p.size & 0xFFFF));
    else w.u16(static_cast<uint16_t>(0x4200 | (p.size & 0x1FF)));
  }
  w.u8(0xA3);
  w.u8(static_cast<uint8_t>(p.connection_path.size() / 2));
  w.bytes(p.connection_path);
  return out;
}

Bytes build_forward_close(const ConnectionParams& p) {
  Bytes out;
  ByteWriter w(out);
  begin_request(out, kForwardClose, kConnectionManagerPath);
  w.u8(0x0A).u8(0x0E);
  w.u16(p.connection_serial).u16(p.vendor_id).u32(p.originator_serial);
  w.u8(static_cast<uint8_t>(p.connection_path.size() / 2)).u8(0);
  w.bytes(p.connection_path);
  return out;
}

int parse_forward_open_reply(ByteSpan cip, ForwardOpenResult& out, Reply& reply) {
  if (!parse_reply(cip, reply)) return PLCTAG_ERR_BAD_REPLY;
  if (reply.service != (kForwardOpen | 0x80) && reply.service != (kLargeForwardOpen | 0x80))
    return PLCTAG_ERR_BAD_REPLY;
  if (reply.general != 0) return cip_status_to_plctag(reply.general, reply.extended());
  ByteReader r(reply.data);
  out.o2t_connection_id = r.u32();
  out.t2o_connection_id = r.u32();
  if (!r.ok()) return PLCTAG_ERR_BAD_REPLY;
  return PLCTAG_STATUS_OK;
}

Bytes wrap_unconnected_send(ByteSpan message, ByteSpan route) {
  Bytes out;
  out.reserve(message.size() + route.size() + 16);
  ByteWriter w(out);
  begin_request(out, kUnconnectedSend, kConnectionManagerPath);
  w.u8(0x0A).u8(0x0E);
  w.u16(static_cast<uint16_t>(message.size())).bytes(message);
  if (message.size() % 2) w.u8(0);
  w.u8(static_cast<uint8_t>(route.size() / 2)).u8(0).bytes(route);
  return out;
}

Bytes build_msp(const std::vector<ByteSpan>& requests) {
  Bytes out;
  size_t total = kMspRequestOverhead + kMspPerItem * requests.size();
  for (auto r : requests) total += r.size();
  out.reserve(total);
  ByteWriter w(out);
  begin_request(out, kMultipleServicePacket, kMessageRouterPath);
  w.u16(static_cast<uint16_t>(requests.size()));
  size_t offset = 2 + 2 * requests.size();
  for (auto r : requests) {
    w.u16(static_cast<uint16_t>(offset));
    offset += r.size();
  }
  for (auto r : requests) w.bytes(r);
  return out;
}

bool split_msp_reply(ByteSpan data, size_t count, std::vector<ByteSpan>& out) {
  out.clear();
  ByteReader r(data);
  uint16_t n = r.u16();
  if (!r.ok() || n != count) return false;
  std::vector<uint16_t> offsets(n);
  for (auto& o : offsets) o = r.u16();
  if (!r.ok()) return false;
  for (size_t i = 0; i < n; ++i) {
    size_t begin = offsets[i];
    size_t end = i + 1 < n ? offsets[i + 1] : data.size();
    if (begin < 2 + 2 * size_t{n} || begin > end || end > data.size()) return false;
    out.push_back(data.subspan(begin, end - begin));
  }
  return true;
}

}  // namespace morvane::plctag::cip
