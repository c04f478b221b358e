// Feeds arbitrary bytes to every parser of controller replies (and of attribute strings).
// Shared by the libFuzzer target and the regression test that replays saved inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plctag/libplctag_api.h"
#include "proto/attrs.hpp"
#include "proto/cip.hpp"
#include "proto/cip_path.hpp"
#include "proto/eip.hpp"
#include "proto/protocol.hpp"

namespace morvane::plctag::fuzz {

// Splits the input into replies: each is one length byte (times 8, plus the next byte) and data.
inline void drive(TagProtocol& p, ByteSpan in, bool write) {
  Bytes buffer(16, 0);
  if (write) {
    if (p.begin_write(buffer) != PLCTAG_STATUS_OK) return;
  } else if (p.begin_read() != PLCTAG_STATUS_OK) {
    return;
  }
  ByteReader r(in);
  for (int round = 0; round < 64 && r.remaining() >= 2; ++round) {
    Request req;
    const size_t limit = 40 + (in.size() % 500);
    if (p.next_request(req, limit, limit) != PLCTAG_STATUS_OK) return;
    if (req.message.size() > 4000) __builtin_trap();
    size_t n = static_cast<size_t>(r.u8()) * 8 + r.u8();
    ByteSpan reply = r.take(std::min(n, r.remaining()));
    int st = p.on_reply(reply, buffer);
    if (st != PLCTAG_STATUS_PENDING && st != kAskAgainLater) return;
  }
}

inline void one_input(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const uint8_t selector = data[0];
  ByteSpan in(data + 1, size - 1);
  switch (selector % 8) {
    case 0: {
      if (in.size() >= eip::kHeaderSize) (void)eip::parse_header(in);
      uint32_t id = 0, session = 0;
      uint16_t seq = 0;
      ByteSpan cip;
      (void)eip::parse_unit_data(in, id, seq, cip);
      (void)eip::parse_rr_data(in, cip);
      eip::Header h;
      h.command = eip::kRegisterSession;
      h.session = 1;
      (void)eip::parse_register_reply(h, in, session);
      break;
    }
    case 1: {
      cip::Reply r;
      if (cip::parse_reply(in, r)) {
        std::vector<ByteSpan> parts;
        (void)cip::split_msp_reply(r.data, selector / 8 + 1, parts);
      }
      cip::ForwardOpenResult fo;
      (void)cip::parse_forward_open_reply(in, fo, r);
      break;
    }
    case 2:
    case 3: {
      const char* plc = selector & 0x40 ? "omron-njnx" : selector & 0x20 ? "micro800" : "controllogix";
      auto a = parse_attributes(std::string("protocol=ab-eip&gateway=h&path=1,0&plc=") + plc +
                                "&name=Tag[2]&elem_count=" + std::to_string(1 + selector / 8 % 4));
      auto c = make_tag_protocol(a.attrs);
      if (c.protocol) drive(*c.protocol, in, selector % 8 == 3);
      break;
    }
    case 4: {
      auto a = parse_attributes(selector & 0x80 ? "protocol=ab-eip&gateway=h&path=1,0&plc=lgx&name=Program:P.@tags"
                                                : "protocol=ab-eip&gateway=h&path=1,0&plc=lgx&name=@tags");
      auto c = make_tag_protocol(a.attrs);
      if (c.protocol) drive(*c.protocol, in, false);
      break;
    }
    case 5: {
      auto a = parse_attributes("protocol=ab-eip&gateway=h&path=1,0&plc=lgx&name=@udt/77");
      auto c = make_tag_protocol(a.attrs);
      if (c.protocol) drive(*c.protocol, in, false);
      break;
    }
    case 6: {
      std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
      auto a = parse_attributes(text);
      if (a.status == PLCTAG_STATUS_OK) (void)make_tag_protocol(a.attrs);
      break;
    }
    case 7: {
      std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
      ParsedName n;
      (void)parse_tag_name(text, n);
      Bytes route;
      (void)parse_route(text, route);
      break;
    }
  }
}

}  // namespace morvane::plctag::fuzz
