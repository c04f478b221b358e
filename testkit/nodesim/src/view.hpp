#pragma once
// node-sim --view: the events as a refreshing screen for people (the demo) instead of JSON lines.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvane::nodesim {

class LiveView {
 public:
  void on_event(const nlohmann::json& e);
  // Draws once more, whatever the time since the last drawing.
  void flush();

 private:
  void draw();
  std::map<std::string, nlohmann::json> latest_;  // path -> its last update
  std::map<std::string, std::size_t> counts_;
  std::vector<std::string> notes_;  // replies and the module's log lines, newest last
  std::string tree_;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace morvane::nodesim
