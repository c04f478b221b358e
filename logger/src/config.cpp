// logger.qxc reading. Each setting may be plain, tagged ([text, value]) or tagged text ([text, text]);
// each record may be an object or an array of its values in key order.
#include "logger/config.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvane::log {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string_view level_title(Level l) {
  switch (l) {
    case Level::Trace: return "Trace";
    case Level::Debug: return "Debug";
    case Level::Info: return "Info";
    case Level::Warn: return "Warn";
    case Level::Error: return "Error";
  }
  return "Error";
}

constexpr const char* kNoVariant = "data did not match any variant of untagged enum ConfigEditorOutput";

struct Bad {
  std::string text;
};

// The second element of a two-element array, when it is one.
const json* tagged(const json& v) {
  if (v.is_array() && v.size() == 2 && v[0].is_string()) return &v[1];
  return nullptr;
}

bool read_flag(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (const json* t = tagged(v)) {
    if (t->is_boolean()) return t->get<bool>();
    if (t->is_string()) {
      const auto& s = t->get_ref<const std::string&>();
      if (s == "true") return true;
      if (s == "false") return false;
      throw Bad{"provided string was not `true` or `false`"};
    }
  }
  throw Bad{kNoVariant};
}

Level read_level(const json& v) {
  const json* s = v.is_string() ? &v : tagged(v);
  if (!s || !s->is_string()) throw Bad{kNoVariant};
  auto r = parse_level(s->get_ref<const std::string&>());
  if (!r) throw Bad{r.error()};
  return *r;
}

std::uint64_t read_count(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (const json* t = tagged(v)) {
    if (t->is_number_unsigned()) return t->get<std::uint64_t>();
    if (t->is_string()) {
      std::string_view s = t->get_ref<const std::string&>();
      if (!s.empty() && s.front() == '+') s.remove_prefix(1);
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) throw Bad{"invalid digit found in string"};
      return n;
    }
  }
  throw Bad{kNoVariant};
}

// The values of a record, by key or by position.
std::vector<const json*> record(const json& v, std::initializer_list<const char*> keys, const char* name) {
  std::vector<const json*> out;
  if (v.is_object()) {
    for (const char* k : keys) {
      auto it = v.find(k);
      if (it == v.end()) throw Bad{fmt::format("missing field `{}`", k)};
      out.push_back(&*it);
    }
  } else if (v.is_array()) {
    if (v.size() != keys.size()) throw Bad{fmt::format("invalid length {}, expected struct {}", v.size(), name)};
    for (const auto& e : v) out.push_back(&e);
  } else {
    throw Bad{fmt::format("invalid type, expected struct {}", name)};
  }
  return out;
}

}  // namespace

std::string debug_form(const FileConfig& f) {
  return fmt::format("FileConfig {{ enabled: {}, level: Level({}), days: {} }}", f.enabled, level_title(f.level),
                     f.days);
}

fs::file_time_type unix_epoch_file_time() {
  return std::chrono::file_clock::from_sys(std::chrono::sys_seconds{});
}

Result<Level, std::string> parse_level(std::string_view t) {
  if (t == "trace") return Level::Trace;
  if (t == "debug") return Level::Debug;
  if (t == "info") return Level::Info;
  if (t == "warn") return Level::Warn;
  if (t == "error") return Level::Error;
  return Err{"Unknown level: " + std::string(t)};
}

Result<ParsedConfig, std::string> parse_logger_config(std::string_view text) {
  // nlohmann keeps the last of two equal keys; a repeated known key of a record makes the file
  // invalid (unknown keys, and anything inside ignored values, may repeat).
  enum class Rec { None, Root, Result, Console, File };
  struct Frame {
    Rec rec;
    bool array;
    std::size_t index = 0;  // arrays: elements seen
    std::string key;        // objects: the key being read
    std::set<std::string> seen;
  };
  auto keys_of = [](Rec r) -> std::vector<std::string> {
    switch (r) {
      case Rec::Root: return {"result"};
      case Rec::Result: return {"console", "file"};
      case Rec::Console: return {"enabled", "level"};
      case Rec::File: return {"enabled", "level", "days"};
      case Rec::None: break;
    }
    return {};
  };
  auto child_of = [&](const Frame& parent) -> Rec {
    const auto keys = keys_of(parent.rec);
    std::string field;
    if (parent.array) {
      if (parent.index < keys.size()) field = keys[parent.index];
    } else if (std::find(keys.begin(), keys.end(), parent.key) != keys.end()) {
      field = parent.key;
    }
    if (field == "result") return Rec::Result;
    if (field == "console") return Rec::Console;
    if (field == "file") return Rec::File;
    return Rec::None;
  };
  std::vector<Frame> stack;
  bool duplicate = false;
  auto start = [&](bool array) {
    const Rec r = stack.empty() ? Rec::Root : child_of(stack.back());
    stack.push_back(Frame{r, array});
  };
  auto element_done = [&] {
    if (!stack.empty() && stack.back().array) ++stack.back().index;
  };
  json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start: start(false); break;
      case json::parse_event_t::array_start: start(true); break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        element_done();
        break;
      case json::parse_event_t::key:
        if (!stack.empty()) {
          Frame& f = stack.back();
          f.key = parsed.get<std::string>();
          const auto keys = keys_of(f.rec);
          if (std::find(keys.begin(), keys.end(), f.key) != keys.end() && !f.seen.insert(f.key).second)
            duplicate = true;
        }
        break;
      case json::parse_event_t::value: element_done(); break;
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), cb);
  } catch (const json::exception& e) {
    return Err{std::string(e.what())};
  }
  if (duplicate) return Err{std::string("duplicate field")};
  try {
    const auto root = record(doc, {"result"}, "LoggerQXc");
    const auto result = record(*root[0], {"console", "file"}, "LoggerResultQXc");
    const auto c = record(*result[0], {"enabled", "level"}, "ConsoleQXc");
    const auto f = record(*result[1], {"enabled", "level", "days"}, "FileQXc");
    ParsedConfig out;
    out.console.enabled = read_flag(*c[0]);
    out.console.level = read_level(*c[1]);
    out.file.enabled = read_flag(*f[0]);
    out.file.level = read_level(*f[1]);
    out.file.days = read_count(*f[2]);
    return out;
  } catch (const Bad& b) {
    return Err{b.text};
  }
}

ParsedConfig default_config(bool stdout_is_terminal) {
  ParsedConfig d;
  d.console = {stdout_is_terminal, Level::Info};
  d.file = {true, Level::Info, 7};
  return d;
}

namespace {
struct ReadOutcome {
  std::optional<ParsedConfig> parsed;
  std::optional<fs::file_time_type> modified;  // known when the file could be opened and queried
  std::string error;
};
ReadOutcome read_file(const std::string& path) {
  ReadOutcome out;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    out.error = "cannot open " + path;
    return out;
  }
  std::error_code ec;
  const auto t = fs::last_write_time(path, ec);
  if (ec) {
    out.error = ec.message();
    return out;
  }
  out.modified = t;
  std::ostringstream ss;
  ss << in.rdbuf();
  auto parsed = parse_logger_config(ss.str());
  if (parsed) out.parsed = *parsed;
  else out.error = parsed.error();
  return out;
}
}  // namespace

LoggerConfig load_logger_config(const std::string& path, bool stdout_is_terminal) {
  LoggerConfig cfg;
  cfg.path = path;
  const ParsedConfig d = default_config(stdout_is_terminal);
  cfg.console = d.console;
  cfg.file = d.file;
  cfg.modified = unix_epoch_file_time();
  ReadOutcome r = read_file(path);
  if (r.modified) cfg.modified = *r.modified;
  if (r.parsed) {
    cfg.console = r.parsed->console;
    cfg.file = r.parsed->file;
  }
  return cfg;
}

bool logger_config_changed(const LoggerConfig& config) {
  std::error_code ec;
  const auto t = fs::last_write_time(config.path, ec);
  return !ec && t != config.modified;
}

Result<void, std::string> reload_logger_config(LoggerConfig& config) {
  ReadOutcome r = read_file(config.path);
  if (!r.modified) return Err{r.error};
  config.modified = *r.modified;
  if (!r.parsed) return Err{r.error};
  config.console = r.parsed->console;
  config.file = r.parsed->file;
  return ok();
}

}  // namespace morvane::log
