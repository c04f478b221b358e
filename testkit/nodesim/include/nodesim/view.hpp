#pragma once
// node-sim --view: the events as a refreshing screen for people (the demo) instead of JSON
// lines, cut to the terminal (80x24 when it cannot be asked) so that nothing wraps or scrolls.
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace morvane::nodesim {

class LiveView {
 public:
  void on_event(const nlohmann::json& e);
  // Draws once more, whatever the time since the last drawing.
  void flush();
  // The screen's lines, at most `height` of at most `width` characters, joined by newlines.
  std::string render(std::size_t width, std::size_t height) const;

 private:
  void draw();
  std::map<std::string, nlohmann::json> latest_;  // path -> its last update
  std::map<std::string, std::size_t> counts_;
  std::deque<std::string> replies_;  // newest last
  std::deque<std::string> logs_;     // the module's forwarded lines and requests, newest last
  std::string tree_;                 // the last getTagsTree answer, on one line
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace morvane::nodesim
