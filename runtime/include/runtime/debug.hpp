#pragma once
// Debug forms shared by the messages of every actor.
#include <string>
#include <utility>

#include <fmt/format.h>

#include "runtime/oneshot.hpp"

namespace morvane::rt {

// An optional (or a pointer) as "Some(<form of the value>)", or "None".
template <class Nullable, class Form>
std::string debug_optional(const Nullable& o, Form&& form) {
  if (!o) return "None";
  return "Some(" + std::string(std::forward<Form>(form)(*o)) + ")";
}
// The value as fmt writes it: Some(5), Some(true).
template <class Nullable>
std::string debug_optional(const Nullable& o) {
  return debug_optional(o, [](const auto& v) { return fmt::format("{}", v); });
}

// A reply sender: "Sender { complete: <whether its receiver has gone> }".
template <class T>
std::string debug_sender(const OneshotSender<T>& tx) {
  return fmt::format("Sender {{ complete: {} }}", tx.is_closed());
}

}  // namespace morvane::rt
