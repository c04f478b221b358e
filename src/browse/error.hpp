#pragma once
// The error of the tag list's answers: the device questions, the browse and the template lookups.
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "transport/error.hpp"

namespace morvane::browse {

struct TagListError {
  enum class Kind { Transport, BadConfig };
  Kind kind = Kind::Transport;
  transport::TransportError transport;  // Transport
  std::string text;                     // BadConfig: the detail (an unknown device's name)

  static TagListError from_transport(transport::TransportError e) { return {Kind::Transport, std::move(e), {}}; }
  static TagListError bad_config(std::string t) { return {Kind::BadConfig, {}, std::move(t)}; }

  // "Transport error {}" with the transport error's own text, or "Bad config {}".
  std::string to_string() const {
    if (kind == Kind::BadConfig) return "Bad config " + text;
    return "Transport error " + transport.to_string();
  }
  bool operator==(const TagListError&) const = default;
};

}  // namespace morvane::browse

template <>
struct fmt::formatter<morvane::browse::TagListError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const morvane::browse::TagListError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
