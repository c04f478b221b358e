// Target sites, spans, field recording and rendering.
#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "logger/render.hpp"
#include "logger/sink.hpp"

namespace morvane::log {

namespace detail {
// State shared by the handles of one span. The name and parent are set in make_span and not
// changed here afterwards, so they are read without a lock; mu guards fields and text, which
// record_field may change while another thread renders the span.
struct SpanData {
  std::string name;
  Span parent;
  mutable std::mutex mu;
  RecordedFields fields;  // '<' '>'
  // The rendered form of fields, kept so that an event need not format them again. It must be
  // rebuilt whenever fields changes.
  std::string text;
};
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Sinks and target sites

namespace {

// Holds plain pointers and owns nothing, so a sink must be removed before it is destroyed. The
// mutex is held shared while events are delivered and exclusively while the set changes.
struct SinkSet {
  std::shared_mutex mu;
  Sink* primary = nullptr;
  std::vector<Sink*> others;
};
SinkSet& sinks() {
  static SinkSet* s = new SinkSet;  // never destroyed: threads may log during exit
  return *s;
}

}  // namespace

// Keeps a linked list of the targets that have been used, each with the lowest level some sink
// wants from it. Entries are never unlinked, so a resolved target must stay alive as long as
// levels can be refreshed. Locks are taken in one order: mu() first, then the sink set.
struct TargetRegistry {
  static std::mutex& mu() {
    static std::mutex* m = new std::mutex;
    return *m;
  }
  static const Target*& head() {
    static const Target* h = nullptr;
    return h;
  }
  // Call with mu() held.
  static void compute(const Target& t) {
    std::uint8_t min = kLevelOff;
    {
      auto& s = sinks();
      std::shared_lock lk(s.mu);
      auto visit = [&](const Sink* k) {
        // Sinks that refuse the target do not count. If two sinks admit it with minimum levels 2
        // and 4, the result is 2; if none does, it stays kLevelOff.
        if (k->admits(t.name())) min = std::min(min, k->min_level());
      };
      if (s.primary) visit(s.primary);
      for (const Sink* k : s.others) visit(k);
    }
    t.min_level_.store(min, std::memory_order_relaxed);
  }
  static void resolve(const Target& t) {
    std::lock_guard lk(mu());
    // Two threads can arrive here with the same new target. Without this second look under the
    // lock the target would be linked twice, its next_ could point to itself, and refresh would
    // never end.
    if (t.resolved_.load(std::memory_order_relaxed)) return;
    compute(t);
    t.next_ = head();
    head() = &t;
    // Stored last and with release order, so a thread that reads true with acquire order also sees
    // the computed level.
    t.resolved_.store(true, std::memory_order_release);
  }
  static void refresh() {
    std::lock_guard lk(mu());
    for (const Target* t = head(); t; t = t->next_) compute(*t);
  }
};

bool Target::resolve_enabled(Level level) const noexcept {
  // Called for a target whose level may not be known yet; resolve fills it in, or returns early if
  // another thread was faster. A level equal to the minimum is enabled.
  TargetRegistry::resolve(*this);
  return static_cast<std::uint8_t>(level) >= min_level_.load(std::memory_order_relaxed);
}

bool install_primary_sink(Sink* sink) {
  {
    auto& s = sinks();
    std::unique_lock lk(s.mu);
    // There is one primary place and the first sink keeps it. init_logger turns a false result
    // into its Multiple error.
    if (s.primary) return false;
    s.primary = sink;
  }
  // Runs after the lock is released: compute locks the same mutex shared, and a thread that still
  // held it exclusively would block itself. add_sink and remove_sink follow the same rule.
  refresh_levels();
  return true;
}

void add_sink(Sink* sink) {
  {
    auto& s = sinks();
    std::unique_lock lk(s.mu);
    s.others.push_back(sink);
  }
  refresh_levels();
}

void remove_sink(Sink* sink) {
  {
    auto& s = sinks();
    // The exclusive lock waits for running dispatch calls, so once this function returns no event
    // is still being delivered to the sink. A sink must not call it from on_event, where its own
    // thread holds the lock shared.
    std::unique_lock lk(s.mu);
    if (s.primary == sink) s.primary = nullptr;
    std::erase(s.others, sink);
  }
  refresh_levels();
}

void refresh_levels() { TargetRegistry::refresh(); }

void dispatch(const Target& target, Level level, const Span& span, const std::string_view* message,
              std::span<const Field> fields) {
  const EventView ev{target, level, span, message, fields};
  auto& s = sinks();
  std::shared_lock lk(s.mu);
  const auto lv = static_cast<std::uint8_t>(level);
  auto visit = [&](Sink* k) {
    // The level stored in a target is the lowest over its sinks, so each sink is asked again. With
    // one sink at Debug and another at Warn, an Info event goes to the first alone.
    if (lv >= k->min_level() && k->admits(target.name())) k->on_event(ev);
  };
  if (s.primary) visit(s.primary);
  for (Sink* k : s.others) visit(k);
}

// ---------------------------------------------------------------------------------------------
// Values and fields

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

std::string_view level_padded(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    // Filled up to five characters, so the column after the level lines up.
    case Level::Info: return "INFO ";
    case Level::Warn: return "WARN ";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[34m";
    case Level::Debug: return "\x1b[36m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "\x1b[31m";
}

OwnedValue to_owned(const FieldValue& v) {
  return std::visit(
      [](const auto& x) -> OwnedValue {
        using X = std::decay_t<decltype(x)>;
        // Text is copied because a span keeps its fields after the caller's characters may be
        // gone; the other types are plain values.
        if constexpr (std::is_same_v<X, std::string_view>) return std::string(x);
        else return x;
      },
      v.v);
}

namespace {
void append_double(std::string& out, double d) {
  char buf[400];  // fixed notation of the largest double needs ~310 digits
  // With no precision given, to_chars writes the shortest digits that read back as the same
  // number, and fixed notation avoids exponents: 0.1 stays "0.1" and 1e21 is written out in full.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (r.ec == std::errc{}) out.append(buf, r.ptr);
  else fmt::format_to(std::back_inserter(out), "{}", d);
}
template <class V>
void append_any(std::string& out, const V& x) {
  using X = std::decay_t<V>;
  if constexpr (std::is_same_v<X, std::string_view> || std::is_same_v<X, std::string>) out.append(x);
  else if constexpr (std::is_same_v<X, bool>) out.append(x ? "true" : "false");
  else if constexpr (std::is_same_v<X, double>) append_double(out, x);
  else {
    // Enough for the remaining integer types: even a 64-bit value takes at most 20 characters with
    // its sign.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, x);
    out.append(buf, r.ptr);
  }
}
}  // namespace

void append_value(std::string& out, const FieldValue& v) {
  std::visit([&](const auto& x) { append_any(out, x); }, v.v);
}
void append_value(std::string& out, const OwnedValue& v) {
  std::visit([&](const auto& x) { append_any(out, x); }, v);
}

void append_logged_text(std::string& out, std::string_view s) {
  std::size_t keep = s.size();
  if (keep > kMaxLoggedText) {
    keep = kMaxLoggedText;
    while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;  // whole characters only
  }
  const std::string_view head = s.substr(0, keep);
  const bool plain = std::none_of(head.begin(), head.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
  if (plain) {
    out.append(head);
  } else {
    for (char c : head) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '\r') out.append("\\r");
      else if (c == '\n') out.append("\\n");
      else if (u < 0x20 || u == 0x7f) fmt::format_to(std::back_inserter(out), "\\x{:02X}", u);
      else out.push_back(c);
    }
  }
  if (keep < s.size()) fmt::format_to(std::back_inserter(out), "\u2026 ({} bytes)", s.size());
}

namespace {
void append_shown(std::string& out, const FieldValue& v) {
  if (const auto* sv = std::get_if<std::string_view>(&v.v)) append_logged_text(out, *sv);
  else append_value(out, v);
}
void append_shown(std::string& out, const OwnedValue& v) {
  if (const auto* str = std::get_if<std::string>(&v)) append_logged_text(out, *str);
  else append_value(out, v);
}
}  // namespace

// A repeated name replaces the value but keeps its first position, so the order shown is that of
// first use.
void RecordedFields::record(std::string_view name, OwnedValue v) {
  for (auto& e : entries) {
    if (e.first == name) {
      e.second = std::move(v);
      return;
    }
  }
  entries.emplace_back(std::string(name), std::move(v));
}

bool RecordedFields::contains(std::string_view name) const {
  return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.first == name; });
}

void write_field_list(const RecordedFields& fields, std::string& out) {
  if (fields.entries.empty()) return;
  out.push_back(fields.open);
  bool first = true;
  for (const auto& [name, value] : fields.entries) {
    if (!first) out.append(", ");
    first = false;
    out.append(name);
    out.push_back('=');
    append_shown(out, value);
  }
  out.push_back(fields.close);
}

void append_event_text(std::string& out, const std::string_view* message, std::span<const Field> fields) {
  // Later fields of one name replace earlier ones. Without an explicit message, the field
  // "message" is the message.
  const FieldValue* msg_field = nullptr;
  std::array<const Field*, 16> small;
  std::vector<const Field*> large;
  const Field** rest = small.data();
  if (fields.size() > small.size()) {
    large.resize(fields.size());
    rest = large.data();
  }
  std::size_t n = 0;
  for (const Field& f : fields) {
    if (!message && f.name == "message") {
      msg_field = &f.value;
      continue;
    }
    std::size_t i = 0;
    while (i < n && rest[i]->name != f.name) ++i;
    rest[i] = &f;
    if (i == n) ++n;
  }
  if (message) append_logged_text(out, *message);
  else if (msg_field) append_shown(out, *msg_field);
  if (message || msg_field) out.push_back(' ');
  if (n == 0) return;
  out.push_back('[');
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out.append(", ");
    out.append(rest[i]->name);
    out.push_back('=');
    append_shown(out, rest[i]->value);
  }
  out.push_back(']');
}

std::string format_event_fields(const std::string_view* message, std::span<const Field> fields) {
  std::string out;
  append_event_text(out, message, fields);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Spans

std::string_view Span::name() const noexcept { return d_ ? std::string_view(d_->name) : std::string_view(); }

void Span::record_field(const Field& f) const {
  if (!d_ || stand_in_) return;
  std::lock_guard lk(d_->mu);
  if (d_->fields.contains(f.name)) return;  // a value once set stays
  d_->fields.record(f.name, to_owned(f.value));
  // Rebuilt under the same lock as the change, so a renderer never sees fields and text that
  // disagree.
  d_->text.clear();
  write_field_list(d_->fields, d_->text);
}

Span make_span(const Target& /*target*/, const Span& parent, std::string_view name,
               std::span<const Field> fields) {
  auto d = std::make_shared<detail::SpanData>();
  d->name = std::string(name);
  d->parent = parent;
  d->fields.open = '<';
  d->fields.close = '>';
  // Among the fields given at creation the later value of a name wins, unlike record_field, where
  // the first one stays.
  for (const Field& f : fields) d->fields.record(f.name, to_owned(f.value));
  // No lock is needed yet, because no other thread can reach the data before the span is returned.
  write_field_list(d->fields, d->text);
  return Span(std::move(d));
}

namespace {
// Innermost first.
void collect(const Span& span, std::vector<const detail::SpanData*>& chain) {
  for (const detail::SpanData* d = span.data().get(); d; d = d->parent.data().get()) chain.push_back(d);
}
}  // namespace

// Writes the spans from outermost to innermost, each name followed by its fields. A span "b"
// inside "a" with id=1 gives "a<id=1> b"; without a span the component is "main".
void append_component(std::string& out, const Span& span) {
  if (!span) {
    out.append("main");
    return;
  }
  std::array<const detail::SpanData*, 16> chain;
  std::size_t n = 0;
  const detail::SpanData* d = span.data().get();
  // Collects innermost first without heap memory. d is still set after the loop only when there
  // are more than 16 spans, and the general path then starts again from the span itself.
  for (; d && n < chain.size(); d = d->parent.data().get()) chain[n++] = d;
  if (d) {  // deeper than the fixed chain: the general path
    std::vector<const detail::SpanData*> all;
    collect(span, all);
    bool first = true;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (!first) out.push_back(' ');
      first = false;
      out.append((*it)->name);
      // Locks one span at a time, for its text alone.
      std::lock_guard lk((*it)->mu);
      out.append((*it)->text);
    }
    return;
  }
  // Testing before the decrement lets an unsigned index count down to 0 without wrapping. The
  // innermost span is at 0 and gets no space after it.
  for (std::size_t i = n; i-- > 0;) {
    out.append(chain[i]->name);
    std::lock_guard lk(chain[i]->mu);
    out.append(chain[i]->text);
    if (i) out.push_back(' ');
  }
}

std::string component_text(const Span& span) {
  std::string out;
  append_component(out, span);
  return out;
}

void append_console_component(std::string& out, const Span& span, bool colours) {
  // Without colours the codes are empty, so the same appends below produce plain text.
  const std::string_view bold = colours ? "\x1b[1m" : "", italic = colours ? "\x1b[3m" : "",
                         reset = colours ? "\x1b[0m" : "";
  if (!span) {
    out.append(bold).append("main").append(reset);
    return;
  }
  std::vector<const detail::SpanData*> chain;
  collect(span, chain);
  bool first = true;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(bold).append((*it)->name).append(reset);
    std::lock_guard lk((*it)->mu);
    out.append(italic).append((*it)->text).append(reset);
  }
}

// ---------------------------------------------------------------------------------------------
// Lines

namespace {
std::tm utc_tm(std::chrono::system_clock::time_point t) {
  // Rounds down to whole seconds explicitly; a plain conversion may treat the fraction
  // differently, which would matter for times before 1970.
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}
}  // namespace

void append_time_of_day(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // The milliseconds since midnight UTC. floor rounds towards the past, so the value lies between
  // 0 and 86,399,999 even for times before 1970 and fits in an unsigned.
  const auto ms = static_cast<unsigned>(duration_cast<milliseconds>(t - floor<days>(t)).count());
  // For 3,723,004 ms this gives 1 hour, 2 minutes, 3 seconds and 4 ms, written as "01:02:03.004".
  const unsigned h = ms / 3'600'000, m = ms / 60'000 % 60, sec = ms / 1000 % 60, frac = ms % 1000;
  const char buf[12] = {char('0' + h / 10),   char('0' + h % 10),         ':',
                        char('0' + m / 10),   char('0' + m % 10),         ':',
                        char('0' + sec / 10), char('0' + sec % 10),       '.',
                        char('0' + frac / 100), char('0' + frac / 10 % 10), char('0' + frac % 10)};
  // The buffer has no terminating zero, so its length must be passed.
  out.append(buf, sizeof buf);
}

std::string utc_date(std::chrono::system_clock::time_point t) {
  const std::tm tm = utc_tm(t);
  // tm counts years from 1900 and months from 0.
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string console_line(std::chrono::system_clock::time_point t, Level level, const Span& span,
                         std::string_view message_text, bool colours) {
  std::string out;
  out.reserve(64 + message_text.size());
  append_time_of_day(out, t);
  out.append(" |");
  if (colours) out.append(level_colour(level));
  out.push_back(' ');
  // The colour covers the level alone and is reset before the second bar. Without colours a line
  // reads "01:02:03.004 | INFO  | main -> " and then the message.
  out.append(level_padded(level)).append(colours ? " \x1b[0m| " : " | ");
  append_console_component(out, span, colours);
  out.append(" -> ").append(message_text).push_back('\n');
  return out;
}

std::string file_line(std::chrono::system_clock::time_point t, Level level, std::string_view component,
                      std::string_view message_text) {
  std::string out;
  out.reserve(32 + component.size() + message_text.size());
  append_time_of_day(out, t);
  out.append(" | ").append(level_padded(level)).append(" | ").append(component);
  out.append(" -> ").append(message_text).push_back('\n');
  return out;
}

// Must give the same start as file_line. LoggerCore::on_event uses it to append the component and
// message straight into its own buffer.
void append_file_line_head(std::string& out, std::chrono::system_clock::time_point t, Level level) {
  append_time_of_day(out, t);
  out.append(" | ").append(level_padded(level)).append(" | ");
}

std::string_view file_header() {
  // Built on the first call and then reused, so the returned view points to lasting text. The 13
  // characters before the first bar match the 12 of the time plus one space, which puts the
  // headings above their columns.
  static const std::string h = std::string(46, '=') + "\r\n" +
                               "   UTC_TS    | LEVEL | COMPONENT -> MESSAGE\r\n" +
                               std::string(46, '=') + "\r\n";
  return h;
}

}  // namespace morvane::log
