#pragma once
// logger.qxc: the console and file settings, read at start-up and on change.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "logger/log.hpp"
#include "runtime/result.hpp"

namespace morvane::log {

struct ConsoleConfig {
  bool enabled = false;
  Level level = Level::Info;
  bool operator==(const ConsoleConfig&) const = default;
};

struct FileConfig {
  bool enabled = true;
  Level level = Level::Info;
  std::uint64_t days = 7;
  bool operator==(const FileConfig&) const = default;
};

// FileConfig { enabled: true, level: Level(Info), days: 7 }
std::string debug_form(const FileConfig& f);

struct LoggerConfig {
  ConsoleConfig console;
  FileConfig file;
  std::string path;
  std::filesystem::file_time_type modified;  // as last read
};

std::filesystem::file_time_type unix_epoch_file_time();

Result<Level, std::string> parse_level(std::string_view text);

struct ParsedConfig {
  ConsoleConfig console;
  FileConfig file;
};
// The file's content; the error text is never shown.
Result<ParsedConfig, std::string> parse_logger_config(std::string_view json);

ParsedConfig default_config(bool stdout_is_terminal);

// Never fails: defaults stand in.
LoggerConfig load_logger_config(const std::string& path, bool stdout_is_terminal);
// True when the file's modification time differs from the stored one (an unreadable time: false).
bool logger_config_changed(const LoggerConfig& config);
// On success replaces the settings and the time. On a content error keeps the settings but
// remembers the time, so an unchanged bad file is not read again.
Result<void, std::string> reload_logger_config(LoggerConfig& config);

}  // namespace morvane::log
