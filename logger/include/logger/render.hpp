#pragma once
// Field recording and the texts every output prints.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "logger/log.hpp"

namespace morvane::log {

using OwnedValue = std::variant<std::string, bool, double, std::int64_t, std::uint64_t>;

OwnedValue to_owned(const FieldValue& v);
void append_value(std::string& out, const FieldValue& v);
void append_value(std::string& out, const OwnedValue& v);

// Texts printed from an event (its message, the text fields) are cut to this many bytes, with
// the whole length noted, and their control characters escaped (\r, \n, \xNN): input quoted
// into a log line can neither flood the outputs nor forge lines of its own.
inline constexpr std::size_t kMaxLoggedText = 1024;
void append_logged_text(std::string& out, std::string_view text);

// Name -> value, kept in the order first recorded; recording a present name replaces its value.
struct RecordedFields {
  char open = '[';
  char close = ']';
  std::vector<std::pair<std::string, OwnedValue>> entries;

  void record(std::string_view name, OwnedValue v);
  bool contains(std::string_view name) const;
};

// "<a=1, b=x>" or nothing when empty; texts as append_logged_text prints them.
void write_field_list(const RecordedFields& fields, std::string& out);

// The message text of an event: the message, a space, then the other fields in brackets; texts
// as append_logged_text prints them.
std::string format_event_fields(const std::string_view* message, std::span<const Field> fields);
void append_event_text(std::string& out, const std::string_view* message, std::span<const Field> fields);

// Component text: the enclosing spans, outermost first, each name followed by its attribute
// text, separated by spaces; "main" when in no span.
std::string component_text(const Span& span);
void append_component(std::string& out, const Span& span);
void append_console_component(std::string& out, const Span& span, bool colours = true);

// "14:03:07.045" (milliseconds cut, not rounded).
void append_time_of_day(std::string& out, std::chrono::system_clock::time_point t);
// "2024-03-09".
std::string utc_date(std::chrono::system_clock::time_point t);
// "INFO " etc.: the name centred in five columns.
std::string_view level_padded(Level level);
std::string_view level_colour(Level level);

// With colours off, the same layout without escape sequences.
std::string console_line(std::chrono::system_clock::time_point t, Level level, const Span& span,
                         std::string_view message_text, bool colours = true);
std::string file_line(std::chrono::system_clock::time_point t, Level level, std::string_view component,
                      std::string_view message_text);

// "14:03:07.045 | INFO  | ": a file line up to its component.
void append_file_line_head(std::string& out, std::chrono::system_clock::time_point t, Level level);

// The 141-byte header of a new log file.
std::string_view file_header();

}  // namespace morvane::log
