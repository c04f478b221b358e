#include "view.hpp"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace morvane::nodesim {

namespace {

std::string quality_text(const nlohmann::json& q) {
  if (!q.is_number()) return "-";
  switch (q.get<int>()) {
    case 192: return "GOOD (192)";
    case 24: return "BAD_COMM_FAILURE (24)";
    case 4: return "BAD_CONFIG_ERROR (4)";
    case 0: return "BAD (0)";
    default: return fmt::format("? ({})", q.get<int>());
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

// One line per node: name, type with its dimensions, UDT name; members below, indented.
void tree_lines(const nlohmann::json& nodes, int depth, std::string& out) {
  if (!nodes.is_array()) return;
  for (const auto& n : nodes) {
    if (!n.is_object()) continue;
    std::string line(static_cast<std::size_t>(depth) * 2, ' ');
    line += n.value("name", std::string("?"));
    line += "  " + n.value("type", std::string());
    if (n.contains("arrayLengths") && n["arrayLengths"].is_array()) {
      std::string dims;
      for (const auto& d : n["arrayLengths"]) dims += (dims.empty() ? "" : ",") + std::to_string(d.value("length", 0));
      line += "[" + dims + "]";
    }
    if (n.contains("properties"))
      for (const auto& p : n["properties"])
        if (p.value("id", std::string()) == "udt_name") line += " (" + p.value("value", std::string()) + ")";
    out += line + "\n";
    if (n.contains("tags")) tree_lines(n["tags"], depth + 1, out);
  }
}

}  // namespace

void LiveView::on_event(const nlohmann::json& e) {
  if (e.contains("path")) {
    std::string path = e["path"].get<std::string>();
    latest_[path] = e;
    ++counts_[path];
  } else if (e.contains("reply")) {
    std::string what = e.value("reply", std::string());
    if (e.value("ok", false) && e.contains("value") && e["value"].is_array() && what == "call" &&
        !e["value"].empty() && e["value"][0].is_object()) {
      tree_.clear();
      tree_lines(e["value"], 1, tree_);
      notes_.push_back(fmt::format("call #{}: ok, the tag tree below", e.value("id", 0)));
    } else if (e.value("ok", false)) {
      notes_.push_back(fmt::format("{} #{}: ok{}", what, e.value("id", 0),
                                   e.contains("value") ? " " + e["value"].dump() : std::string()));
    } else {
      notes_.push_back(fmt::format("{} #{}: error {}", what, e.value("id", 0), e.value("error", std::string())));
    }
  } else if (e.contains("log")) {
    notes_.push_back("module: " + e.value("fmt", std::string()));
  } else if (e.contains("request")) {
    notes_.push_back("module asked for " + e.value("request", std::string()));
  }
  if (notes_.size() > 14) notes_.erase(notes_.begin(), notes_.end() - 14);
  if (std::chrono::steady_clock::now() - last_draw_ > std::chrono::milliseconds(250)) draw();
}

void LiveView::flush() { draw(); }

void LiveView::draw() {
  last_draw_ = std::chrono::steady_clock::now();
  std::string out = "\x1b[H\x1b[2J";
  out += fmt::format("{:<28} {:>14}  {:<22} {:<12} {:>7}\n", "tag", "value", "quality", "time", "updates");
  out += std::string(88, '-') + "\n";
  for (const auto& [path, e] : latest_)
    out += fmt::format("{:<28} {:>14}  {:<22} {:<12} {:>7}\n", path, value_text(e["value"]), quality_text(e["quality"]),
                       time_text(e["ts"]), counts_[path]);
  out += "\n";
  for (const auto& n : notes_) out += n + "\n";
  if (!tree_.empty()) out += "\ngetTagsTree:\n" + tree_ + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace morvane::nodesim
