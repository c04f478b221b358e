// The engine's reading of controller frames: a byte stream cut into encapsulation frames, each
// matched to a waiting request (connected and unconnected) and its CIP reply taken apart. The
// seeds (frame_corpus/) hold both SendUnitData layouts, the full and the short one, and
// replies whose sender context is not the request's.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "plctag/libplctag_api.h"
#include "proto/cip.hpp"
#include "proto/eip.hpp"

using namespace morvane::plctag;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan in(data, size);
  while (in.size() >= eip::kHeaderSize) {
    const eip::Header h = eip::parse_header(in.first(eip::kHeaderSize));
    in = in.subspan(eip::kHeaderSize);
    if (h.length > in.size()) break;  // the engine would wait for the rest
    const ByteSpan body = in.first(h.length);
    in = in.subspan(h.length);
    uint32_t session = 0;
    eip::parse_register_reply(h, body, session);
    for (bool connected : {false, true}) {
      // The key is the frame's own or another (a peer that echoes none): both ways the CIP data
      // the engine would take as the answer lies inside the frame.
      const uint64_t key = (size & 1) ? h.context : h.context + 1;
      const auto m = eip::match_reply(h, body, connected, static_cast<uint32_t>(h.options), key);
      const bool answer = m.kind == eip::ReplyMatch::Reply ||
                          ((m.kind == eip::ReplyMatch::Late || m.kind == eip::ReplyMatch::Unkeyed) &&
                           m.status == PLCTAG_STATUS_OK);
      if (!answer) continue;
      if (m.cip.data() < body.data() || m.cip.data() + m.cip.size() > body.data() + body.size()) __builtin_trap();
      cip::Reply r;
      if (!cip::parse_reply(m.cip, r)) continue;
      cip::ForwardOpenResult fo;
      cip::Reply fr;
      cip::parse_forward_open_reply(m.cip, fo, fr);
      std::vector<ByteSpan> parts;
      cip::split_msp_reply(r.data, size % 8 + 1, parts);
      for (const auto& p : parts)
        if (p.data() < body.data() || p.data() + p.size() > body.data() + body.size()) __builtin_trap();
    }
  }
  return 0;
}
