// The engine's reading of controller frames: a byte stream cut into encapsulation frames, each
// matched to a waiting request (connected and unconnected) and its CIP reply taken apart.
#include <cstddef>
#include <cstdint>
#include <vector>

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
      const auto m = eip::match_reply(h, body, connected, static_cast<uint32_t>(h.options), h.context);
      if (m.kind != eip::ReplyMatch::Reply) continue;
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
