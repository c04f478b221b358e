#pragma once
// Bytes of the version negotiation and of the version-1 handshake, both directions.
// Nothing here does I/O; `handshake.hpp` drives these over a stream.
//
// Module side:  build_version_hello(), encode_handshake_request(), take_handshake_frame()
// Node side:    parse_version_hello(), take_handshake_frame() + parse_handshake_request(),
//               verify_handshake_tag(), and the response is written by the caller.
// The key, the tag and the blob must never be logged.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::host {

inline constexpr std::size_t version_hello_size = 15;
inline constexpr std::size_t handshake_tag_size = 64;
// Largest handshake response accepted; a bigger announced length is refused at once.
inline constexpr std::uint32_t max_handshake_response = 16u * 1024u * 1024u;

using TimeKey = std::array<std::uint8_t, 4>;

std::array<std::uint8_t, version_hello_size> build_version_hello();

struct HandshakeRequest {
  std::uint32_t process_id = 0;
  std::span<const std::uint8_t> blob;  // borrowed
  std::string_view name;               // borrowed
};

HandshakeRequest new_handshake_request(std::span<const std::uint8_t> blob, std::string_view name);

// BE32((uint32(unix_seconds) + offset) / step), modulo 2^32.
TimeKey handshake_time_key(std::uint64_t unix_seconds, std::uint32_t offset, std::uint32_t step);
// The key of this build at the current UTC time.
TimeKey current_time_key();
// The key of this build, `steps` key steps away from the given time (node side tolerance).
TimeKey build_time_key(std::uint64_t unix_seconds, std::int64_t steps = 0);

// HMAC-SHA-512 of `data` under `key`.
std::array<std::uint8_t, handshake_tag_size> handshake_tag(const TimeKey& key, std::span<const std::uint8_t> data);

// Appends the whole request frame to `out` (which should be empty). False only when the
// blob or the name is longer than a u32 length can say; nothing is appended then.
bool encode_handshake_request(const HandshakeRequest& request, const TimeKey& key, std::vector<std::uint8_t>& out);

// Frames of the handshake: a u32 length and that many bytes.
enum class FrameTake { Incomplete, Complete, TooLarge };
// Complete: the frame body (after its length) is moved to `frame` and removed from `buffer`;
// what follows stays in `buffer`. TooLarge: the announced length exceeds `limit`; nothing
// is reserved or removed.
FrameTake take_handshake_frame(std::vector<std::uint8_t>& buffer, std::vector<std::uint8_t>& frame,
                               std::uint32_t limit = max_handshake_response);

// Node side: what a request frame body (after the frame length) holds.
struct ParsedHandshakeRequest {
  std::uint32_t process_id = 0;
  std::vector<std::uint8_t> blob;
  std::string name;
  std::vector<std::uint8_t> payload;  // the bytes the tag covers
  std::array<std::uint8_t, handshake_tag_size> tag{};
};
// nullopt with `why` filled when the body is not a well-formed request.
std::optional<ParsedHandshakeRequest> parse_handshake_request(std::span<const std::uint8_t> body, std::string& why);
// True when the tag matches the key of `unix_seconds` or of a neighbouring key step.
bool verify_handshake_tag(const ParsedHandshakeRequest& request, std::uint64_t unix_seconds);

// Node side: checks the 15 hello bytes.
bool is_version_hello(std::span<const std::uint8_t> bytes);

}  // namespace morvane::host
