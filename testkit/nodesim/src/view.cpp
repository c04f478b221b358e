#include "nodesim/view.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace morvane::nodesim {

namespace {

constexpr std::size_t kPathWidth = 26;
constexpr std::size_t kKeptReplies = 3;
constexpr std::size_t kKeptLogs = 20;
constexpr std::size_t kTreeLines = 2;

std::string quality_text(const nlohmann::json& q) {
  if (!q.is_number()) return "-";
  switch (q.get<int>()) {
    case 192: return "192 good";
    case 24: return "24 comm failure";
    case 4: return "4 config error";
    case 0: return "0 bad";
    default: return fmt::format("{} ?", q.get<int>());
  }
}

std::string time_text(const nlohmann::json& ts) {
  if (!ts.is_number()) return "-";
  auto ms = ts.get<std::int64_t>();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return fmt::format("{}.{:03}", buf, ms % 1000);
}

std::string value_text(const nlohmann::json& v) {
  if (v.is_null()) return "-";
  if (v.is_number_float()) return fmt::format("{:g}", v.get<double>());
  return v.dump();
}

// The start of a text that fits `width` columns; a cut one ends in "~".
std::string fit(const std::string& s, std::size_t width) {
  if (s.size() <= width) return s;
  if (width == 0) return {};
  return s.substr(0, width - 1) + "~";
}

// The end of a path that fits: its leaf is what tells rows apart.
std::string fit_path(const std::string& s, std::size_t width) {
  if (s.size() <= width) return s;
  return "~" + s.substr(s.size() - (width - 1));
}

// The tree in one line: name and type with its dimensions, a UDT's name, members in braces.
void tree_text(const nlohmann::json& nodes, std::string& out) {
  if (!nodes.is_array()) return;
  bool first = true;
  for (const auto& n : nodes) {
    if (!n.is_object()) continue;
    if (!first) out += ", ";
    first = false;
    out += n.value("name", std::string("?"));
    std::string type = n.value("type", std::string());
    if (n.contains("properties"))
      for (const auto& p : n["properties"])
        if (p.value("id", std::string()) == "udt_name") type = p.value("value", std::string());
    if (!type.empty()) out += " " + type;
    if (n.contains("arrayLengths") && n["arrayLengths"].is_array()) {
      std::string dims;
      for (const auto& d : n["arrayLengths"]) dims += (dims.empty() ? "" : ",") + std::to_string(d.value("length", 0));
      out += "[" + dims + "]";
    }
    if (n.contains("tags") && n["tags"].is_array() && !n["tags"].empty()) {
      out += " {";
      tree_text(n["tags"], out);
      out += "}";
    }
  }
}

// Words of `text` on lines of `width`, at most `max_lines` of them; what is left out ends in "~".
std::vector<std::string> wrap(const std::string& text, std::size_t width, std::size_t max_lines) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t sp = text.find(' ', at);
    std::string word = text.substr(at, sp == std::string::npos ? std::string::npos : sp - at);
    at = sp == std::string::npos ? text.size() : sp + 1;
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty()) lines.push_back(line);
  for (auto& l : lines) l = fit(l, width);
  if (lines.size() > max_lines) {
    lines.resize(max_lines);
    if (!lines.empty()) lines.back() = fit(lines.back() + " ~~", width);
  }
  return lines;
}

template <typename T>
void keep_last(std::deque<T>& d, std::size_t n) {
  while (d.size() > n) d.pop_front();
}

}  // namespace

void LiveView::on_event(const nlohmann::json& e) {
  if (e.contains("path")) {
    std::string path = e["path"].get<std::string>();
    latest_[path] = e;
    ++counts_[path];
  } else if (e.contains("reply")) {
    // A method call is named by its method, the rest by what they were (write, ...).
    std::string what = e.value("method", e.value("reply", std::string()));
    auto id = e.value("id", 0);
    if (e.value("ok", false) && e.contains("value") && e["value"].is_array() && !e["value"].empty() &&
        e["value"][0].is_object() && e["value"][0].contains("name")) {
      tree_.clear();
      tree_text(e["value"], tree_);
      replies_.push_back(fmt::format("{} #{}: ok, the tree below", what, id));
    } else if (e.value("ok", false)) {
      replies_.push_back(fmt::format("{} #{}: ok{}", what, id, e.contains("value") ? " " + e["value"].dump() : ""));
    } else {
      replies_.push_back(fmt::format("{} #{}: error {}", what, id, e.value("error", std::string())));
    }
    keep_last(replies_, kKeptReplies);
  } else if (e.contains("log")) {
    logs_.push_back("module: " + e.value("fmt", std::string()));
  } else if (e.contains("request")) {
    logs_.push_back("module asked for " + e.value("request", std::string()));
  }
  keep_last(logs_, kKeptLogs);
  if (std::chrono::steady_clock::now() - last_draw_ > std::chrono::milliseconds(250)) draw();
}

void LiveView::flush() { draw(); }

std::string LiveView::render(std::size_t width, std::size_t height) const {
  std::vector<std::string> lines;
  auto row = [&](const std::string& path, const std::string& value, const std::string& quality, const std::string& time,
                 const std::string& count) {
    lines.push_back(fit(fmt::format("{:<{}} {:>12}  {:<15} {:<12} {:>6}", fit_path(path, kPathWidth), kPathWidth,
                                    fit(value, 12), quality, time, count),
                        width));
  };
  // Below the table: the tree and the replies first, then the newest log lines that fit.
  std::vector<std::string> tree;
  if (!tree_.empty()) tree = wrap("getTagsTree: " + tree_, width, kTreeLines);
  const std::size_t below = tree.size() + replies_.size();
  const std::size_t table_room = height > below + 1 ? height - below - 1 : 0;
  row("tag", "value", "quality", "time", "count");
  for (const auto& [path, e] : latest_) {
    if (lines.size() >= table_room) break;
    row(path, value_text(e["value"]), quality_text(e["quality"]), time_text(e["ts"]), std::to_string(counts_.at(path)));
  }
  for (const auto& r : replies_) lines.push_back(fit(r, width));
  const std::size_t log_room = height > lines.size() + tree.size() ? height - lines.size() - tree.size() : 0;
  const std::size_t shown_logs = std::min(log_room, logs_.size());
  for (auto it = logs_.end() - static_cast<long>(shown_logs); it != logs_.end(); ++it) lines.push_back(fit(*it, width));
  lines.insert(lines.end(), tree.begin(), tree.end());
  if (lines.size() > height) lines.resize(height);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

void LiveView::draw() {
  last_draw_ = std::chrono::steady_clock::now();
  std::size_t width = 80, height = 24;
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    width = ws.ws_col;
    height = ws.ws_row;
  }
  // No newline after the last line: a full screen must not scroll.
  std::string out = "\x1b[H\x1b[2J" + render(width, height);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace morvane::nodesim
