#pragma once
// Keeps a warning that repeats for the same key (a tag) and the same error from flooding the
// log: the first one is logged, then at most one line per interval carrying how many repeats
// were left out, and the key's recovery gets a line of its own. Pure: the caller passes the time.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <functional>

namespace morvane {

class RepeatedWarnings {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::minutes kDefaultInterval{1};

  enum class Verdict {
    First,   // new for this key, or a different error than before: log it in full
    Repeat,  // the interval has passed: log it again, with `left_out`
    Quiet,   // inside the interval: left out
  };
  struct Decision {
    Verdict verdict;
    uint64_t left_out = 0;  // Repeat: the repeats not logged since the key's last line
    bool operator==(const Decision&) const = default;
  };

  explicit RepeatedWarnings(std::chrono::steady_clock::duration interval = kDefaultInterval)
      : interval_(interval) {}

  // `key` has `error` at `now`.
  Decision warn(std::string_view key, std::string_view error, TimePoint now);
  // `key` is fine again: the repeats left out since its last line when it was warning (a
  // recovery line is due), nullopt when it was not.
  std::optional<uint64_t> recovered(std::string_view key);

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string error;
    TimePoint last_line;
    TimePoint last_seen;
    uint64_t left_out = 0;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Keys that stopped warning without recovering (a tag removed by a new configuration).
  void forget_stale(TimePoint now);

  std::chrono::steady_clock::duration interval_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
  std::optional<TimePoint> last_sweep_;
};

}  // namespace morvane
