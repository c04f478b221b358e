#pragma once
#include <string>

#include <fmt/format.h>

namespace morvane::transport {

struct TransportError {
  enum class Kind { Timeout, Codec, Write, NotFoundBlock };
  Kind kind = Kind::Timeout;
  std::string text;  // Codec/Write text, or the block's PLC tag name for NotFoundBlock

  static TransportError timeout() { return {Kind::Timeout, {}}; }
  static TransportError codec(std::string t) { return {Kind::Codec, std::move(t)}; }
  static TransportError write(std::string t) { return {Kind::Write, std::move(t)}; }
  static TransportError not_found_block(std::string name) { return {Kind::NotFoundBlock, std::move(name)}; }

  // "Timeout error", "Codec error {}", "Write error {}", "Bad config {}".
  std::string to_string() const {
    switch (kind) {
      case Kind::Timeout: return "Timeout error";
      case Kind::Codec: return "Codec error " + text;
      case Kind::Write: return "Write error " + text;
      case Kind::NotFoundBlock: return "Bad config " + text;
    }
    return {};
  }
  // Variant name with its text: Codec("...").
  std::string debug_string() const;

  bool operator==(const TransportError&) const = default;
};

}  // namespace morvane::transport

template <>
struct fmt::formatter<morvane::transport::TransportError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const morvane::transport::TransportError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
