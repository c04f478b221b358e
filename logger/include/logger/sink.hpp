#pragma once
// Where events go: the installed logger and any test captures.
#include <cstdint>
#include <span>
#include <string_view>

#include "logger/log.hpp"

namespace morvane::log {

inline constexpr std::uint8_t kLevelOff = 5;

struct EventView {
  const Target& target;
  Level level;
  const Span& span;
  const std::string_view* message;  // null: no message
  std::span<const Field> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool admits(std::string_view target) const = 0;
  // Least severe level this sink takes (kLevelOff: none).
  virtual std::uint8_t min_level() const = 0;
  virtual void on_event(const EventView& event) = 0;
};

// The process-wide logger: at most one; false when one is already installed.
bool install_primary_sink(Sink* sink);
// Test captures: any number.
void add_sink(Sink* sink);
// Waits for events in flight through the sink, then removes it.
void remove_sink(Sink* sink);
// Recomputes the enabled levels of every target site after a sink's levels changed.
void refresh_levels();

}  // namespace morvane::log
