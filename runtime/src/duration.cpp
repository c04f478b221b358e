#include "runtime/duration.hpp"

#include <fmt/format.h>

#include <limits>

namespace morvane::rt {

std::chrono::nanoseconds Duration::to_chrono() const {
  constexpr auto kMax = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
  if (secs > static_cast<uint64_t>(kMax / 1'000'000'000 - 1)) return std::chrono::nanoseconds(kMax);
  return std::chrono::nanoseconds(static_cast<int64_t>(secs) * 1'000'000'000 + nanos);
}

namespace {
// Writes whole + frac/10^digits with trailing zeros of the fraction removed.
std::string with_fraction(uint64_t whole, uint64_t frac, int digits, const char* unit) {
  if (frac == 0) return fmt::format("{}{}", whole, unit);
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return fmt::format("{}.{}{}", whole, f, unit);
}
}  // namespace

std::string debug_duration(const Duration& d) {
  if (d.secs > 0) return with_fraction(d.secs, d.nanos, 9, "s");
  if (d.nanos >= 1'000'000) return with_fraction(d.nanos / 1'000'000, d.nanos % 1'000'000, 6, "ms");
  if (d.nanos >= 1'000) return with_fraction(d.nanos / 1'000, d.nanos % 1'000, 3, "µs");
  return fmt::format("{}ns", d.nanos);
}

}  // namespace morvane::rt
