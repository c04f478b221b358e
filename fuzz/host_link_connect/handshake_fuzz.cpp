// Both readers of handshake bytes from a peer: the module's response decoder and the node
// stand-in's request parser. Neither may read past its input or fail other than by its error.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "host_link/connect/handshake.hpp"
#include "host_link/connect/handshake_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  std::vector<std::uint8_t> buffer(in.begin(), in.end()), frame;
  if (morvane::host::take_handshake_frame(buffer, frame) == morvane::host::FrameTake::Complete)
    (void)morvane::host::decode_handshake_response_body(frame);
  (void)morvane::host::decode_handshake_response_body(in);
  std::string why;
  if (auto r = morvane::host::parse_handshake_request(in, why)) (void)morvane::host::verify_handshake_tag(*r, 0);
  return 0;
}
