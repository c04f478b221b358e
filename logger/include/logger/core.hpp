#pragma once
// The installed logger: target filter, the three outputs, and the control thread that serves
// subscriptions, reloads logger.qxc and runs retention.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "logger/config.hpp"
#include "logger/logger.hpp"
#include "logger/sink.hpp"
#include "logger/text_file.hpp"

namespace morvane::log {

// Which targets exist at all.
struct TargetFilter {
  enum class Kind { All, ModuleOrMain, Prefixes };
  Kind kind = Kind::ModuleOrMain;
  std::string module;
  std::vector<std::string> prefixes;  // Prefixes: the module first, then the configured ones

  bool admits(std::string_view target) const;
};

// From the two variables' values (null: unset or not valid text); an error for an empty list.
Result<TargetFilter, std::string> target_filter_from(const char* log_all, const char* log_targets,
                                                     std::string_view module);
// From the environment; the empty list is a fatal error.
TargetFilter read_target_filter_env(std::string_view module);

using ConsoleWriter = std::function<void(std::string_view)>;
// One locked write of a whole line to standard output.
void write_stdout(std::string_view line);
bool stdout_is_terminal();

class LoggerCore final : public Sink {
 public:
  LoggerCore(TargetFilter filter, const rt::Clock& clock, ConsoleWriter console = write_stdout);

  bool admits(std::string_view target) const override { return filter_.admits(target); }
  std::uint8_t min_level() const override { return min_level_.load(std::memory_order_relaxed); }
  void on_event(const EventView& event) override;

  // State changes (the control thread); each refreshes the enabled levels.
  void set_console_level(std::optional<Level> level);
  void set_file(std::shared_ptr<FileLogger> file);
  std::shared_ptr<FileLogger> file() const;
  void add_subscription(LogSubscription sub);
  void cancel_subscription(std::uint32_t id);
  void drop_subscriptions();
  std::vector<std::uint32_t> subscription_ids() const;  // list order

  const rt::Clock& clock() const { return clock_; }

 private:
  void refresh();

  TargetFilter filter_;
  const rt::Clock& clock_;
  ConsoleWriter console_;
  std::atomic<std::uint8_t> min_level_{kLevelOff};

  mutable std::shared_mutex subs_mu_;
  std::optional<std::vector<LogSubscription>> subs_;
  mutable std::shared_mutex console_mu_;
  std::optional<Level> console_level_;
  mutable std::shared_mutex file_mu_;
  std::shared_ptr<FileLogger> file_;
};

// Unbounded command queue between LoggerHandle holders and the control thread.
class CommandQueue {
 public:
  bool push(LoggerCommand c);  // false once the receiver is gone
  enum class Wait { Command, Timeout, Disconnected };
  // Waits until `deadline` (steady clock) for a command.
  Wait pop_until(std::chrono::steady_clock::time_point deadline, std::optional<LoggerCommand>& out);
  void disconnect();      // the last handle went
  void close_receiver();  // the control thread ended
  // The control thread reports its end so the last handle can wait for the flush.
  void mark_finished();
  bool wait_finished(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<LoggerCommand> q_;
  bool disconnected_ = false;
  bool receiver_gone_ = false;
  bool finished_ = false;
};

namespace detail {
struct HandleToken {
  explicit HandleToken(std::shared_ptr<CommandQueue> q) : queue(std::move(q)) {}
  ~HandleToken();
  std::shared_ptr<CommandQueue> queue;
};
}  // namespace detail

// Makes the strong handle over a queue.
LoggerHandle make_logger_handle(std::shared_ptr<CommandQueue> queue);

struct ControlOptions {
  std::chrono::milliseconds config_check_period{std::chrono::seconds(30)};
  std::chrono::milliseconds retention_period{std::chrono::seconds(600)};
  bool stdout_is_terminal = false;
};

// "LogConfigCheck": runs until the queue is disconnected, then drops the subscriptions and the
// file output.
void log_config_check_thread(std::shared_ptr<LoggerCore> core, LoggerConfig config, FileOutputOptions file_options,
                             std::shared_ptr<CommandQueue> queue, ControlOptions options);

// Applies a changed file's settings to the running outputs.
void apply_logger_config(LoggerCore& core, const LoggerConfig& config, const FileOutputOptions& file_options,
                         bool stdout_is_terminal);
void run_retention_cleanup(LoggerCore& core);

}  // namespace morvane::log
