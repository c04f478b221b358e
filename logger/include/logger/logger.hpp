#pragma once
// Module logging start-up and the live log feed.
//
//   auto logger = morvane::log::init_logger("Morvane", argc, argv);   // first thing after the runtime
//   if (!logger) { fmt::print(stderr, "Error: {}\n", logger.error().debug()); return 1; }
//   morvane::log::LoggerHandle handle = std::move(*logger);           // keep until the very end
//
//   // Host link: keep only the weak form; upgrade for each use.
//   morvane::log::WeakLoggerHandle weak = handle.weak();
//   auto [tx, rx] = morvane::rt::unbounded_channel<morvane::log::LogEvent>();
//   if (auto h = weak.upgrade()) {
//     h->subscribe({.id = 7, .level_filter = Level::Info, .message_filter = nullptr,
//                   .name_filter = *compile_filter("Transport"), .sender = tx});
//     h->cancel(7);          // the logger drops its sender: rx.recv() then reports the end
//   }
//
// Releasing the last LoggerHandle stops the feed and the file output: queued lines are written
// and flushed before the release returns (bounded by a few seconds).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "logger/log.hpp"
#include "runtime/mailbox.hpp"
#include "runtime/result.hpp"
#include "runtime/time.hpp"

namespace re2 {
class RE2;
}

namespace morvane::log {

// ----- process values (set once by init_logger; empty before)
const std::string& instance_name();
const std::string& installation_path();
const std::string& host_name();

// An operating-system error as reported by the platform.
struct IoError {
  int code = 0;
  std::string message;
  std::string debug() const;  // Os { code: 2, message: "No such file or directory" }
};

struct LoggerInitError {
  enum class Kind { MissingArgument, Multiple, Hostname, BasepathIoError, BasepathNotFound, InvalidInstanceName };
  Kind kind = Kind::Multiple;
  std::string message;   // suggestion / message / refused name, by kind
  std::string reason;    // InvalidInstanceName: why the name is refused
  IoError inner;         // Hostname, BasepathIoError

  std::string display() const;
  std::string debug() const;  // what the entry prints after "Error: "
};

// ----- live feed

// One record for a subscriber.
struct LogEvent {
  std::string fmt;    // message text
  std::string name;   // component text, plain form
  std::chrono::system_clock::time_point date;
  std::uint8_t level = 0;  // 0 trace ... 4 error
};

struct LogSubscription {
  std::uint32_t id = 0;
  Level level_filter = Level::Trace;  // this level and more severe ones pass
  std::shared_ptr<const re2::RE2> message_filter;  // null: none; unanchored search
  std::shared_ptr<const re2::RE2> name_filter;     // null: none; tested on the component text
  rt::Sender<LogEvent> sender;
};

// Compiles a filter pattern (default options); the error is the compiler's text.
Result<std::shared_ptr<const re2::RE2>, std::string> compile_filter(std::string_view pattern);

struct SubscribeCommand {
  LogSubscription subscription;
};
struct CancelCommand {
  std::uint32_t id = 0;
};
using LoggerCommand = std::variant<SubscribeCommand, CancelCommand>;

namespace detail {
struct HandleToken;
}

class WeakLoggerHandle;

// The strong handle on module logging. Copies share it; releasing the last one shuts the feed
// and the file output down.
class LoggerHandle {
 public:
  LoggerHandle() = default;  // no logger: every send fails
  explicit operator bool() const noexcept { return static_cast<bool>(token_); }
  // False when there is no logger or its control thread is gone. Never waits.
  bool send(LoggerCommand command) const;
  bool subscribe(LogSubscription subscription) const { return send(SubscribeCommand{std::move(subscription)}); }
  bool cancel(std::uint32_t id) const { return send(CancelCommand{id}); }
  WeakLoggerHandle weak() const;
  void reset() noexcept { token_.reset(); }

  explicit LoggerHandle(std::shared_ptr<detail::HandleToken> t) noexcept : token_(std::move(t)) {}

 private:
  std::shared_ptr<detail::HandleToken> token_;
};

class WeakLoggerHandle {
 public:
  WeakLoggerHandle() = default;
  std::optional<LoggerHandle> upgrade() const;

 private:
  friend class LoggerHandle;
  std::weak_ptr<detail::HandleToken> token_;
};

// ----- start-up

struct LoggerOptions {
  std::chrono::milliseconds config_check_period{std::chrono::seconds(30)};
  std::chrono::milliseconds retention_period{std::chrono::seconds(600)};
  std::chrono::milliseconds flush_interval{std::chrono::seconds(1)};
  const rt::Clock* clock = nullptr;  // null: the system clock
};

// Settles the process values, reads logger.qxc, starts the outputs and the "LogConfigCheck"
// thread and installs the process-wide logger. Call once, on the entry's thread.
Result<LoggerHandle, LoggerInitError> init_logger(std::string_view module_type, int argc,
                                                  const char* const* argv,
                                                  const LoggerOptions& options = {});

// Writes out what the file output holds, waiting at most `limit`. For exits that skip the
// handle's release (init_logger also chains it into the fatal-error hook).
void flush_logs(std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace morvane::log
