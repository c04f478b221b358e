#include "engine/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "plctag/libplctag_api.h"

namespace morvane::plctag::engine {

namespace {
std::atomic<int> g_level{PLCTAG_DEBUG_NONE};
// Held while the logger runs, so that it is never called once unregistering has returned.
std::mutex g_logger_mu;
LoggerFn g_logger = nullptr;
}  // namespace

int debug_level() { return g_level.load(std::memory_order_relaxed); }

void set_debug_level(int level) {
  if (level >= PLCTAG_DEBUG_NONE && level <= PLCTAG_DEBUG_SPEW) g_level.store(level, std::memory_order_relaxed);
}

int register_logger(LoggerFn fn) {
  std::lock_guard lock(g_logger_mu);
  if (g_logger) return PLCTAG_ERR_DUPLICATE;
  g_logger = fn;
  return PLCTAG_STATUS_OK;
}

int unregister_logger() {
  std::lock_guard lock(g_logger_mu);
  if (!g_logger) return PLCTAG_ERR_NOT_FOUND;
  g_logger = nullptr;
  return PLCTAG_STATUS_OK;
}

bool log_enabled(int level) { return level > PLCTAG_DEBUG_NONE && level <= debug_level(); }

void log_message(int32_t tag_id, int level, std::string_view message) {
  static constexpr const char* names[] = {"NONE", "ERROR", "WARN", "INFO", "DETAIL", "SPEW"};
  std::lock_guard lock(g_logger_mu);
  if (g_logger) {
    const std::string text(message);
    g_logger(tag_id, level, text.c_str());
    return;
  }
  const std::string line = fmt::format("{} tag({}) {}\n", names[level], tag_id, message);
  std::fputs(line.c_str(), stderr);
}

}  // namespace morvane::plctag::engine
