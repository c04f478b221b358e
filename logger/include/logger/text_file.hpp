#pragma once
// The daily file output: a bounded queue, one writer thread, an 8192-byte buffer.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "logger/log.hpp"
#include "runtime/result.hpp"
#include "runtime/time.hpp"

namespace morvane::log {

inline constexpr std::size_t kLogQueueCapacity = 1024;
inline constexpr std::size_t kFileBufferSize = 8192;

struct FileRecord {
  std::chrono::system_clock::time_point time;  // decides the day's file
  std::string line;                             // complete, with its LF
};

struct FileOutputOptions {
  std::string log_dir;
  std::string host;
  std::string instance;
  const rt::Clock* clock = nullptr;  // null: system clock
  std::chrono::milliseconds flush_interval{std::chrono::seconds(1)};  // longest wait of a line in the buffer
  std::chrono::milliseconds join_limit{std::chrono::seconds(2)};
};

// host.instance.YYYY-MM-DD.log
std::string log_file_name(std::string_view host, std::string_view instance,
                          std::chrono::system_clock::time_point day);

class FileLogger {
 public:
  // None when the folder or today's file cannot be made.
  static std::shared_ptr<FileLogger> open(const FileOutputOptions& options, Level level, std::uint64_t days);
  // Closes the queue; the writer drains it and flushes; waits for it up to join_limit.
  ~FileLogger();
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  Level level() const noexcept { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void set_level(Level l) noexcept { level_.store(static_cast<std::uint8_t>(l), std::memory_order_relaxed); }
  std::uint64_t days() const noexcept { return days_; }
  const std::string& log_dir() const noexcept { return options_.log_dir; }
  const FileOutputOptions& options() const noexcept { return options_; }

  // Never waits; false when the queue is full or closed (the record is dropped).
  bool try_push(FileRecord record);
  bool try_push(std::chrono::system_clock::time_point time, std::string_view line);

  // Waits until what was queued before the call is written out to the file (false: time ran out).
  bool flush(std::chrono::milliseconds limit);

  // The file being written (name only).
  std::string current_file_name() const;
  // Removes `name` from the log folder unless it is the file being written.
  bool remove_unless_current(const std::string& name);

  struct Shared;

 private:
  FileLogger() = default;
  FileOutputOptions options_;
  std::atomic<std::uint8_t> level_{2};
  std::uint64_t days_ = 7;
  std::shared_ptr<Shared> shared_;
};

// Retention: removes this host's and instance's files dated `days` or more before today.
// The file being written is kept whatever its age.
Result<void, std::string> delete_old_log_files(FileLogger& output, std::chrono::system_clock::time_point now);

}  // namespace morvane::log
