#include "host_link/connect/address.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include <fmt/format.h>

#include "runtime/fatal.hpp"

namespace morvane::host {

std::string TcpAddress::to_string() const {
  return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port);
}

std::string default_pipe_path(std::string_view install_folder) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(install_folder.data(), install_folder.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out = "\\\\.\\pipe\\qx_";
  static constexpr char hex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

Result<std::uint16_t, std::string> parse_port(std::string_view text) {
  if (text.empty()) return Err{std::string("cannot parse integer from empty string")};
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  // A lone sign counts as a bad digit, as does anything but 0-9.
  if (digits.empty()) return Err{std::string("invalid digit found in string")};
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Err{std::string("invalid digit found in string")};
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return Err{std::string("number too large to fit in target type")};
  }
  return static_cast<std::uint16_t>(value);
}

bool parse_ipv4(std::string_view text, std::array<std::uint8_t, 4>& out) {
  if (text.size() > 15) return false;
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    std::size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    std::size_t n = pos - start;
    if (n == 0 || value > 255) return false;
    if (n > 1 && text[start] == '0') return false;
    out[part] = static_cast<std::uint8_t>(value);
  }
  return pos == text.size();
}

namespace {
bool is_port_text(std::string_view text) {
  std::string_view d = text;
  if (!d.empty() && d.front() == '+') d.remove_prefix(1);
  if (d.empty()) return false;
  for (char c : d)
    if (c < '0' || c > '9') return false;
  return true;
}
}  // namespace

Result<ApiAddress, std::string> try_parse_api_address(std::string_view text, std::string_view install_folder) {
  if (text.empty()) return ApiAddress{NamedPipe{default_pipe_path(install_folder)}};
  if (is_port_text(text)) {
    if (auto port = parse_port(text)) return ApiAddress{TcpAddress{{127, 0, 0, 1}, *port}};
  }
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    std::string_view host = text.substr(0, colon);
    std::string_view rest = text.substr(colon + 1);
    std::string_view port_text = rest.substr(0, rest.find(':'));
    std::array<std::uint8_t, 4> ip{};
    bool host_ok = parse_ipv4(host, ip);
    auto port = parse_port(port_text);
    if (!host_ok)
      return Err{std::string(
          "Unable to parse API destination address: expected valid IPv4 address, found invalid IPv4 address syntax")};
    if (!port) return Err{"Unable to parse API destination port: expected u16, found " + port.error()};
    return ApiAddress{TcpAddress{ip, *port}};
  }
  return ApiAddress{NamedPipe{std::string(text)}};
}

ApiAddress parse_api_address(std::string_view text, std::string_view install_folder) {
  auto r = try_parse_api_address(text, install_folder);
  if (!r) rt::fatal(std::move(r).error());
  return std::move(*r);
}

std::string pipe_socket_path(std::string_view pipe_path, std::string_view tmpdir) {
  static constexpr std::string_view prefix = "\\\\.\\pipe\\";
  if (pipe_path.substr(0, prefix.size()) != prefix) return std::string(pipe_path);
  std::string dir = tmpdir.empty() ? std::string("/tmp") : std::string(tmpdir);
  if (dir.back() != '/') dir.push_back('/');
  return dir + std::string(pipe_path.substr(prefix.size()));
}

std::string pipe_socket_path(std::string_view pipe_path) {
  const char* tmp = std::getenv("TMPDIR");
  return pipe_socket_path(pipe_path, tmp ? std::string_view(tmp) : std::string_view());
}

}  // namespace morvane::host
