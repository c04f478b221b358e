// The library's debug output: one level for the whole library, messages to a registered
// logger, or to stderr when none is registered.
#pragma once
#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace morvane::plctag::engine {

using LoggerFn = void (*)(int32_t tag_id, int level, const char* message);

int debug_level();
void set_debug_level(int level);
// PLCTAG_STATUS_OK, or DUPLICATE / NOT_FOUND.
int register_logger(LoggerFn fn);
int unregister_logger();

bool log_enabled(int level);
void log_message(int32_t tag_id, int level, std::string_view message);

// Formats only when the level lets the message through.
template <class... Args>
void log(int32_t tag_id, int level, fmt::format_string<Args...> f, Args&&... args) {
  if (log_enabled(level)) log_message(tag_id, level, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace morvane::plctag::engine
