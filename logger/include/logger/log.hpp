#pragma once
// Structured logging: levels, targets, named fields and spans.
//
//   #include "logger/log.hpp"
//   namespace mlog = morvane::log;   // not "log": ::log is the maths function
//
//   // An event: level macro, target (a string literal: the emitting module's path),
//   // the enclosing span (or mlog::no_span), the message, then named fields.
//   MV_INFO("Morvane::transport", span, "Reading", mlog::field("tag", name), mlog::field("size", n));
//   MV_WARN("main", mlog::no_span, fmt::format("Error connecting to API: {}", err));
//   MV_DEBUG("Morvane::scheduler", span, mlog::field("jobs", count));   // no message, fields only
//
//   // Arguments after the span are evaluated only when the event is enabled, so a costly
//   // message or field may be built in place. For work before the event, ask first:
//   if (MV_ENABLED("Morvane::read_request", mlog::Level::Debug)) { ... }
//
//   // Spans have a level, carry fields and follow asynchronous work by being passed along
//   // explicitly (a Span is a cheap shared handle: copy it into the coroutine or task that runs
//   // inside it).
//   mlog::Span actor = MV_INFO_SPAN("Morvane::transport", mlog::no_span, "Transport");
//   mlog::Span reader = MV_INFO_SPAN("Morvane::block_manager", actor, "Reader", mlog::field("tag", t));
//   reader.record("size", 10);   // adds a field; a field that already has a value keeps it
//   MV_ERROR("Morvane::block_manager", reader, "Read failed", mlog::field("error", e.to_string()));
//
// Without a message, a field named "message" is the message; beside a message it is an ordinary
// field. Field values: bool, signed and unsigned integers, floating point, texts; any other type with a
// fmt formatter is recorded as its formatted text (use this for debug forms and error texts).
// A field that views a text (string_view, const char*, const std::string&) must not outlive the
// text; a Field built from a std::string rvalue owns it. Fields are meant to be built inside the
// macro call.
//
// An event or a span exists when its level is enabled for its target: some output admits the
// target (the target filter set at start-up, or a live feed) and takes that level. A span that
// does not exist stands in for its parent, and its fields are not built. A disabled event costs
// one relaxed atomic load and a branch. Before init_logger (logger/logger.hpp) ran, every event
// is dropped and every span stands in for its parent, so other libraries' tests need no set-up.
// Tests that assert on events install a logger/capture.hpp ScopedCapture.
//
// Callers that prefer a named target object may declare one and use the functions:
//   constinit mlog::Target kTarget{"Morvane::transport"};
//   if (mlog::enabled(kTarget, mlog::Level::Info)) mlog::emit(kTarget, mlog::Level::Info, span, "x");

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace morvane::log {

// Level numbers are shared with the host link: 0 trace ... 4 error.
enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level) noexcept;

// One target site. Constant-initialised, so it can live in a function-local or namespace-scope
// `constinit` variable without a guard; it registers itself with the logger on first use.
class Target {
 public:
  explicit constexpr Target(const char* name) noexcept : name_(name) {}
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  std::string_view name() const noexcept { return name_; }

  // One relaxed load and a compare on the disabled path.
  bool enabled(Level level) const noexcept {
    if (static_cast<std::uint8_t>(level) < min_level_.load(std::memory_order_relaxed)) return false;
    return resolved_.load(std::memory_order_acquire) ? true : resolve_enabled(level);
  }

 private:
  friend struct TargetRegistry;
  bool resolve_enabled(Level level) const noexcept;

  const char* name_;
  // Least severe level any output takes for this target; 5 = none. Starts at 0 until resolved.
  mutable std::atomic<std::uint8_t> min_level_{0};
  mutable std::atomic<bool> resolved_{false};
  mutable const Target* next_ = nullptr;  // registry list, guarded by the registry's mutex
};

inline bool enabled(const Target& target, Level level) noexcept { return target.enabled(level); }

// A value as recorded in a field. Texts are views or owned strings.
struct FieldValue {
  std::variant<std::string_view, std::string, bool, double, std::int64_t, std::uint64_t> v;
};

struct Field {
  std::string_view name;
  FieldValue value;
};

template <class T>
Field field(std::string_view name, T&& value) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return {name, {value}};
  } else if constexpr (std::is_same_v<D, char>) {  // a character, not its code
    return {name, {std::string(1, value)}};
  } else if constexpr (std::is_same_v<D, __int128>) {
    if (value >= INT64_MIN && value <= INT64_MAX) return {name, {static_cast<std::int64_t>(value)}};
    return {name, {fmt::format("{}", value)}};
  } else if constexpr (std::is_same_v<D, unsigned __int128>) {
    if (value <= UINT64_MAX) return {name, {static_cast<std::uint64_t>(value)}};
    return {name, {fmt::format("{}", value)}};
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return {name, {static_cast<std::int64_t>(value)}};
  } else if constexpr (std::is_integral_v<D>) {
    return {name, {static_cast<std::uint64_t>(value)}};
  } else if constexpr (std::is_floating_point_v<D>) {
    return {name, {static_cast<double>(value)}};
  } else if constexpr (std::is_same_v<D, std::string> && std::is_rvalue_reference_v<T&&>) {
    return {name, {std::string(std::move(value))}};
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return {name, {std::string_view(value)}};
  } else {
    return {name, {fmt::format("{}", value)}};
  }
}

namespace detail {
struct SpanData;
}

// A span: a name, fields, and its parent. Copy it to wherever the work inside it goes.
// A default Span is "no span" (events show "main").
class Span {
 public:
  Span() = default;
  explicit operator bool() const noexcept { return static_cast<bool>(d_); }
  // Name the span was created with ("" for no span).
  std::string_view name() const noexcept;
  // Records a value on the span; a field that already has a value keeps it.
  template <class T>
  void record(std::string_view name, T&& value) const {
    if (d_ && !stand_in_) record_field(field(name, std::forward<T>(value)));
  }
  void record_field(const Field& f) const;

  const std::shared_ptr<detail::SpanData>& data() const noexcept { return d_; }
  explicit Span(std::shared_ptr<detail::SpanData> d) noexcept : d_(std::move(d)) {}

  // What a span of a target that is not logged becomes: events inside it belong to `parent`,
  // values recorded on it go nowhere (not onto the parent).
  static Span stand_in(const Span& parent) noexcept {
    Span s = parent;
    s.stand_in_ = true;
    return s;
  }

 private:
  std::shared_ptr<detail::SpanData> d_;
  bool stand_in_ = false;
};

inline const Span no_span{};

// Creates a span inside `parent` without a level check of its own (the macros check first).
Span make_span(const Target& target, const Span& parent, std::string_view name,
               std::span<const Field> fields);
template <class... F>
Span new_span(const Target& target, const Span& parent, std::string_view name, F&&... fields) {
  const std::array<Field, sizeof...(F)> arr{Field(std::forward<F>(fields))...};
  return make_span(target, parent, name, arr);
}
// A span inside `parent` when `level` is enabled for the target; else a stand-in for `parent`.
template <class... F>
Span span(const Target& target, Level level, const Span& parent, std::string_view name, F&&... fields) {
  if (!target.enabled(level)) return Span::stand_in(parent);
  return new_span(target, parent, name, std::forward<F>(fields)...);
}

// Hands one event to the installed outputs. `message` null means an event without a message.
void dispatch(const Target& target, Level level, const Span& span, const std::string_view* message,
              std::span<const Field> fields);

// Emits without a level check of its own (the macros check first).
template <class... F>
void emit(const Target& target, Level level, const Span& span, std::string_view message,
          F&&... fields) {
  const std::array<Field, sizeof...(F)> arr{Field(std::forward<F>(fields))...};
  dispatch(target, level, span, &message, arr);
}
template <class... F>
void emit(const Target& target, Level level, const Span& span, Field first, F&&... fields) {
  const std::array<Field, sizeof...(F) + 1> arr{std::move(first), Field(std::forward<F>(fields))...};
  dispatch(target, level, span, nullptr, arr);
}
inline void emit(const Target& target, Level level, const Span& span) {
  dispatch(target, level, span, nullptr, {});
}

}  // namespace morvane::log

// One constant-initialised Target per call site.
#define MV_LOG_TARGET_(tgt)                                  \
  ([]() noexcept -> const ::morvane::log::Target& {          \
    static constinit ::morvane::log::Target t_{tgt};         \
    return t_;                                               \
  }())

#define MV_ENABLED(tgt, lvl) (MV_LOG_TARGET_(tgt).enabled(lvl))

#define MV_EVENT(lvl, tgt, span_, ...)                                              \
  do {                                                                              \
    const ::morvane::log::Target& mv_log_t_ = MV_LOG_TARGET_(tgt);                  \
    if (mv_log_t_.enabled(lvl)) [[unlikely]]                                        \
      ::morvane::log::emit(mv_log_t_, (lvl), (span_)__VA_OPT__(, ) __VA_ARGS__);    \
  } while (0)

#define MV_TRACE(tgt, span_, ...) MV_EVENT(::morvane::log::Level::Trace, tgt, span_ __VA_OPT__(, ) __VA_ARGS__)
#define MV_DEBUG(tgt, span_, ...) MV_EVENT(::morvane::log::Level::Debug, tgt, span_ __VA_OPT__(, ) __VA_ARGS__)
#define MV_INFO(tgt, span_, ...) MV_EVENT(::morvane::log::Level::Info, tgt, span_ __VA_OPT__(, ) __VA_ARGS__)
#define MV_WARN(tgt, span_, ...) MV_EVENT(::morvane::log::Level::Warn, tgt, span_ __VA_OPT__(, ) __VA_ARGS__)
#define MV_ERROR(tgt, span_, ...) MV_EVENT(::morvane::log::Level::Error, tgt, span_ __VA_OPT__(, ) __VA_ARGS__)

// A span of level `lvl` and target `tgt` inside `parent` (log::no_span for a root span); the
// name and fields are evaluated only when the span exists.
#define MV_SPAN(lvl, tgt, parent, name, ...)                                                   \
  ([&]() -> ::morvane::log::Span {                                                             \
    const ::morvane::log::Target& mv_log_t_ = MV_LOG_TARGET_(tgt);                            \
    if (!mv_log_t_.enabled(lvl)) return ::morvane::log::Span::stand_in(parent);                \
    return ::morvane::log::new_span(mv_log_t_, (parent), (name)__VA_OPT__(, ) __VA_ARGS__);    \
  }())

#define MV_TRACE_SPAN(tgt, parent, name, ...) \
  MV_SPAN(::morvane::log::Level::Trace, tgt, parent, name __VA_OPT__(, ) __VA_ARGS__)
#define MV_DEBUG_SPAN(tgt, parent, name, ...) \
  MV_SPAN(::morvane::log::Level::Debug, tgt, parent, name __VA_OPT__(, ) __VA_ARGS__)
#define MV_INFO_SPAN(tgt, parent, name, ...) \
  MV_SPAN(::morvane::log::Level::Info, tgt, parent, name __VA_OPT__(, ) __VA_ARGS__)
#define MV_WARN_SPAN(tgt, parent, name, ...) \
  MV_SPAN(::morvane::log::Level::Warn, tgt, parent, name __VA_OPT__(, ) __VA_ARGS__)
#define MV_ERROR_SPAN(tgt, parent, name, ...) \
  MV_SPAN(::morvane::log::Level::Error, tgt, parent, name __VA_OPT__(, ) __VA_ARGS__)
