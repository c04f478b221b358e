#pragma once
// Where the node's API listens, from the BOOTSTRAP_SOCKET text.
//
//   auto addr = parse_api_address(env_text, install_folder);   // fatal on a bad host:port
//   std::visit(overloaded{[](const TcpAddress&) {...}, [](const NamedPipe&) {...}}, addr);
//
// On Linux a Windows pipe path `\\.\pipe\NAME` stands for the Unix socket `$TMPDIR/NAME`
// (`/tmp/NAME` without TMPDIR); see `pipe_socket_path`.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/result.hpp"

namespace morvane::host {

struct TcpAddress {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;
  bool operator==(const TcpAddress&) const = default;
  std::string to_string() const;  // "a.b.c.d:port"
};

struct NamedPipe {
  std::string path;
  bool operator==(const NamedPipe&) const = default;
};

using ApiAddress = std::variant<TcpAddress, NamedPipe>;

// "\\.\pipe\qx_" followed by the lowercase hex SHA-256 of the folder text's bytes.
std::string default_pipe_path(std::string_view install_folder);

// The address forms in their order: empty, port, host:port, pipe path. The error is the
// whole fatal text ("Unable to parse API destination ...").
Result<ApiAddress, std::string> try_parse_api_address(std::string_view text, std::string_view install_folder);

// As above; a malformed host:port is a fatal error (rt::fatal) with that text.
ApiAddress parse_api_address(std::string_view text, std::string_view install_folder);

// The Unix socket path that stands for a pipe path on this platform.
std::string pipe_socket_path(std::string_view pipe_path);
// Same, with the temporary folder given (empty: /tmp).
std::string pipe_socket_path(std::string_view pipe_path, std::string_view tmpdir);

// A port: decimal digits after an optional '+', at most 65535. Refused with "cannot parse integer
// from empty string", "invalid digit found in string" or "number too large to fit in target type".
Result<std::uint16_t, std::string> parse_port(std::string_view text);
bool parse_ipv4(std::string_view text, std::array<std::uint8_t, 4>& out);

}  // namespace morvane::host
