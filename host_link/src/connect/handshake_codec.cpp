#include "host_link/connect/handshake_codec.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <chrono>
#include <limits>

#include "host_link/connect/handshake_settings.hpp"

namespace morvane::host {

namespace {
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void set_u32(std::uint8_t* at, std::uint32_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 24);
  at[1] = static_cast<std::uint8_t>(v >> 16);
  at[2] = static_cast<std::uint8_t>(v >> 8);
  at[3] = static_cast<std::uint8_t>(v);
}
std::uint32_t get_u32(const std::uint8_t* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}
TimeKey key_of_counter(std::uint32_t counter) {
  TimeKey key{};
  set_u32(key.data(), counter);
  return key;
}
std::uint32_t counter_of(std::uint64_t unix_seconds, std::uint32_t offset, std::uint32_t step) {
  return (static_cast<std::uint32_t>(unix_seconds) + offset) / step;
}
std::uint64_t now_unix_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}
}  // namespace

std::array<std::uint8_t, version_hello_size> build_version_hello() {
  return {'t', 'a', 'r', 'v', 'i', 'k', 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
}

bool is_version_hello(std::span<const std::uint8_t> bytes) {
  auto hello = build_version_hello();
  return bytes.size() == hello.size() && std::equal(bytes.begin(), bytes.end(), hello.begin());
}

HandshakeRequest new_handshake_request(std::span<const std::uint8_t> blob, std::string_view name) {
  return HandshakeRequest{static_cast<std::uint32_t>(::getpid()), blob, name};
}

TimeKey handshake_time_key(std::uint64_t unix_seconds, std::uint32_t offset, std::uint32_t step) {
  return key_of_counter(counter_of(unix_seconds, offset, step));
}

TimeKey build_time_key(std::uint64_t unix_seconds, std::int64_t steps) {
  std::uint32_t counter =
      counter_of(unix_seconds, build_settings::handshake_key_offset, build_settings::handshake_key_step);
  return key_of_counter(counter + static_cast<std::uint32_t>(steps));
}

TimeKey current_time_key() { return build_time_key(now_unix_seconds()); }

std::array<std::uint8_t, handshake_tag_size> handshake_tag(const TimeKey& key, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, handshake_tag_size> tag{};
  unsigned int len = 0;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), tag.data(), &len);
  return tag;
}

bool encode_handshake_request(const HandshakeRequest& request, const TimeKey& key, std::vector<std::uint8_t>& out) {
  constexpr std::size_t max_len = std::numeric_limits<std::uint32_t>::max();
  if (request.blob.size() > max_len || request.name.size() > max_len) return false;
  std::size_t base = out.size();
  out.reserve(base + 85 + request.blob.size() + request.name.size());
  out.resize(base + 8, 0);
  put_u32(out, request.process_id);
  out.push_back(0x01);
  put_u32(out, static_cast<std::uint32_t>(request.blob.size()));
  out.insert(out.end(), request.blob.begin(), request.blob.end());
  put_u32(out, static_cast<std::uint32_t>(request.name.size()));
  out.insert(out.end(), request.name.begin(), request.name.end());
  auto tag = handshake_tag(key, std::span(out).subspan(base + 8));
  out.insert(out.end(), tag.begin(), tag.end());
  std::size_t total = out.size() - base;
  set_u32(out.data() + base, static_cast<std::uint32_t>(total - 4));
  set_u32(out.data() + base + 4, static_cast<std::uint32_t>(total - 72));
  return true;
}

FrameTake take_handshake_frame(std::vector<std::uint8_t>& buffer, std::vector<std::uint8_t>& frame,
                               std::uint32_t limit) {
  if (buffer.size() < 4) return FrameTake::Incomplete;
  std::uint32_t len = get_u32(buffer.data());
  if (len > limit) return FrameTake::TooLarge;
  if (buffer.size() - 4 < len) return FrameTake::Incomplete;
  frame.assign(buffer.begin() + 4, buffer.begin() + 4 + len);
  buffer.erase(buffer.begin(), buffer.begin() + 4 + len);
  return FrameTake::Complete;
}

std::optional<ParsedHandshakeRequest> parse_handshake_request(std::span<const std::uint8_t> body, std::string& why) {
  // body: payload length, payload, tag
  if (body.size() < 4 + 13 + handshake_tag_size) {
    why = "handshake request too short";
    return std::nullopt;
  }
  std::uint32_t payload_len = get_u32(body.data());
  if (payload_len != body.size() - 4 - handshake_tag_size) {
    why = "handshake payload length does not match the frame length";
    return std::nullopt;
  }
  auto payload = body.subspan(4, payload_len);
  ParsedHandshakeRequest r;
  r.process_id = get_u32(payload.data());
  if (payload[4] != 0x01) {
    why = "handshake blob marker is not 01";
    return std::nullopt;
  }
  std::uint32_t b = get_u32(payload.data() + 5);
  if (b > payload.size() - 13) {
    why = "handshake blob length runs past the payload";
    return std::nullopt;
  }
  r.blob.assign(payload.begin() + 9, payload.begin() + 9 + b);
  std::uint32_t n = get_u32(payload.data() + 9 + b);
  if (std::size_t{n} != payload.size() - 13 - b) {
    why = "handshake name length does not fill the payload";
    return std::nullopt;
  }
  r.name.assign(payload.begin() + 13 + b, payload.end());
  r.payload.assign(payload.begin(), payload.end());
  std::copy(body.end() - handshake_tag_size, body.end(), r.tag.begin());
  return r;
}

bool verify_handshake_tag(const ParsedHandshakeRequest& request, std::uint64_t unix_seconds) {
  for (std::int64_t steps : {0, -1, 1}) {
    auto expected = handshake_tag(build_time_key(unix_seconds, steps), request.payload);
    if (CRYPTO_memcmp(expected.data(), request.tag.data(), expected.size()) == 0) return true;
  }
  return false;
}

}  // namespace morvane::host
