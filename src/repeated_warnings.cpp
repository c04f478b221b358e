#include "repeated_warnings.hpp"

#include <iterator>
#include <utility>

namespace morvane {

namespace {
// A key unseen this many intervals is taken as gone.
constexpr int kStaleIntervals = 10;
}  // namespace

RepeatedWarnings::Decision RepeatedWarnings::warn(std::string_view key, std::string_view error, TimePoint now) {
  forget_stale(now);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    entries_.emplace(std::string(key), Entry{std::string(error), now, now, 0});
    return {Verdict::First};
  }
  Entry& e = it->second;
  e.last_seen = now;
  if (e.error != error) {
    e = Entry{std::string(error), now, now, 0};
    return {Verdict::First};
  }
  if (now - e.last_line < interval_) {
    ++e.left_out;
    return {Verdict::Quiet};
  }
  e.last_line = now;
  return {Verdict::Repeat, std::exchange(e.left_out, 0)};
}

std::optional<uint64_t> RepeatedWarnings::recovered(std::string_view key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  uint64_t left_out = it->second.left_out;
  entries_.erase(it);
  return left_out;
}

void RepeatedWarnings::forget_stale(TimePoint now) {
  if (last_sweep_ && now - *last_sweep_ < interval_) return;
  last_sweep_ = now;
  for (auto it = entries_.begin(); it != entries_.end();)
    it = now - it->second.last_seen >= kStaleIntervals * interval_ ? entries_.erase(it) : std::next(it);
}

}  // namespace morvane
