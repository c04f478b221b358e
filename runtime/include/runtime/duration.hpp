#pragma once
// An unsigned duration as configurations give it: whole seconds and nanoseconds, so that any
// millisecond count (up to 2^64) is held without overflow.
#include <chrono>
#include <cstdint>
#include <string>

namespace morvane::rt {

struct Duration {
  uint64_t secs = 0;
  uint32_t nanos = 0;

  static Duration from_millis(uint64_t ms) {
    return Duration{ms / 1000, static_cast<uint32_t>((ms % 1000) * 1'000'000)};
  }
  // Saturates at the largest steady-clock duration.
  std::chrono::nanoseconds to_chrono() const;
  uint64_t as_millis() const { return secs * 1000 + nanos / 1'000'000; }
  bool is_zero() const { return secs == 0 && nanos == 0; }

  bool operator==(const Duration&) const = default;
  auto operator<=>(const Duration&) const = default;
};

// Debug form: a decimal number with its unit, e.g. "1.5s", "250ms", "0ns".
std::string debug_duration(const Duration& d);

}  // namespace morvane::rt
