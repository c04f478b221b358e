#pragma once
// Fatal errors: conditions the code treats as impossible. Thrown as rt::Fatal; the
// spawn wrapper reports it through the process-wide hook and ends only that task.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace morvane::rt {

// Where a fatal error was raised (clang 14 has no SourceLocation with libstdc++).
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                          unsigned column = __builtin_COLUMN()) noexcept {
    return SourceLocation{file, line, column};
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return column_; }
  const char* file_ = "";
  unsigned line_ = 0;
  unsigned column_ = 0;
};

class Fatal : public std::runtime_error {
 public:
  explicit Fatal(std::string message, SourceLocation where = SourceLocation::current())
      : std::runtime_error(message), where_(where) {}
  const SourceLocation& where() const noexcept { return where_; }

 private:
  SourceLocation where_;
};

[[noreturn]] inline void fatal(std::string message,
                               SourceLocation where = SourceLocation::current()) {
  throw Fatal(std::move(message), where);
}

// What the hook is told about one fatal error.
struct FatalInfo {
  bool has_message = false;  // false: the payload was not a text
  std::string message;
  std::string file;  // empty when unknown
  unsigned line = 0;
  unsigned column = 0;
};

using FatalHook = std::function<void(const FatalInfo&)>;

// Replaces the process-wide hook and returns the previous one (for chaining).
FatalHook set_fatal_hook(FatalHook hook);
// Runs the current hook (the default one writes to standard error).
void report_fatal(const FatalInfo& info);
// Describes an exception caught by a task wrapper or the entry.
FatalInfo describe_exception(std::exception_ptr e);

// For the entry's own thread: runs fn; a fatal error (any exception) is reported
// through the hook and ends the process with status 101.
template <class F>
decltype(auto) run_on_entry_thread(F&& fn) {
  try {
    return fn();
  } catch (...) {
    report_fatal(describe_exception(std::current_exception()));
    std::fflush(nullptr);
    std::_Exit(101);
  }
}

}  // namespace morvane::rt
