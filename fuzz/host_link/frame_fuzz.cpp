// Frames and messages from a hostile peer, in both directions, split at a point the input picks.
#include <cstddef>
#include <cstdint>
#include <span>

#include "host_link/api/codec.hpp"
#include "support/node_codec.hpp"

using namespace morvane::host;
using namespace morvane::test;

namespace {

template <class Decode>
void feed(std::span<const std::uint8_t> data, std::size_t split, Decode&& decode) {
  FrameBuffer in(64);
  in.append(data.first(split));
  for (int part = 0; part < 2; ++part) {
    for (;;) {
      auto m = decode(in);
      if (!m || !*m) break;
    }
    if (part == 0) in.append(data.subspan(split));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> data(bytes + 1, size - 1);
  std::size_t split = data.empty() ? 0 : bytes[0] % (data.size() + 1);
  feed(data, split, [](FrameBuffer& in) {
    auto m = decode_frame(in);
    if (m && *m) {
      if (auto r = std::get_if<ReplyMessage>(&**m)) {
        (void)decode_value_reply(r->payload);
        (void)decode_empty_reply(r->payload);
      }
    }
    return m;
  });
  feed(data, split, [](FrameBuffer& in) { return decode_node_frame(in); });
  // Whole input as one message body, and what decodes must encode again.
  if (auto m = decode_node_message(data); m) {
    if (auto req = std::get_if<NodeRequestMessage>(&*m); req && req->request) {
      std::vector<std::uint8_t> out;
      (void)encode_frame(OutgoingRequestMessage{req->id, *req->request}, out);
    }
  }
  if (auto m = decode_message(data); m) {
    if (auto ev = std::get_if<EventMessage>(&*m); ev && ev->event) {
      std::vector<std::uint8_t> out;
      (void)encode_node_frame(NodeOutEventMessage{*ev->event}, out);
    }
  }
  return 0;
}
