#pragma once
// Test helper: records every event of every target while it lives.
//
//   morvane::log::ScopedCapture cap;            // all levels; or ScopedCapture cap(Level::Info)
//   run_code_under_test();
//   EXPECT_TRUE(cap.contains("Module started"));
//   EXPECT_TRUE(cap.wait_for("Succesfully written."));    // events from other threads
//   auto evs = cap.events();  evs[0].field("tag") ...
//
// Captures work with or without init_logger and ignore the target filter.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logger/log.hpp"
#include "logger/sink.hpp"

namespace morvane::log {

struct CapturedEvent {
  Level level = Level::Info;
  std::string target;
  std::string component;                // as printed: spans with their fields, or "main"
  std::optional<std::string> message;   // the message, when the event has one
  std::vector<std::pair<std::string, std::string>> fields;  // other fields, displayed form
  std::string text;                     // the message text as the outputs print it

  bool has_field(std::string_view name) const;
  std::string field(std::string_view name) const;  // "" when absent
};

class ScopedCapture final : public Sink {
 public:
  explicit ScopedCapture(Level min_level = Level::Trace);
  ~ScopedCapture() override;
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<CapturedEvent> events() const;
  std::size_t count(std::string_view message) const;
  bool contains(std::string_view message) const { return count(message) > 0; }
  void clear();

  // Waits until an event with this message was seen (true) or the time ran out (false).
  bool wait_for(std::string_view message,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool wait_until(const std::function<bool(const std::vector<CapturedEvent>&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  bool admits(std::string_view) const override { return true; }
  std::uint8_t min_level() const override { return min_level_; }
  void on_event(const EventView& event) override;

 private:
  std::uint8_t min_level_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<CapturedEvent> events_;
};

}  // namespace morvane::log
