// logger.qxc content from an editor nobody checks: parsing must never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "logger/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = morvane::log::parse_logger_config(text);
  if (r) {
    // A file that parses gives levels within range.
    if (static_cast<int>(r->console.level) > 4 || static_cast<int>(r->file.level) > 4) __builtin_trap();
  }
  return 0;
}
