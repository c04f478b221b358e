// node-sim: plays the node for one module process. Exit status 0 when every check held.
#include <csignal>
#include <fstream>
#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "nodesim/node_sim.hpp"
#include "nodesim/view.hpp"

namespace {
nlohmann::json read_json(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  return nlohmann::json::parse(in);
}
}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"node-sim: the node stand-in"};
  std::string config, script, transport = "tcp";
  morvane::nodesim::NodeSimOptions o;
  app.add_option("--config", config, "JSON file: {\"config\": ..., \"tag_model\": [...]}")->required();
  app.add_option("--module", o.module_path, "module program to start")->required();
  app.add_option("--instance", o.instance, "module instance name");
  app.add_option("--home", o.home, "installation folder (QX_HOME)");
  app.add_option("--transport", transport, "tcp or pipe")->check(CLI::IsMember({"tcp", "pipe"}));
  app.add_option("--duration", o.duration_s, "seconds to run at most");
  app.add_option("--script", script, "JSON script of steps and checks");
  app.add_option("--module-stdout", o.module_stdout, "file for the module's standard output");
  app.add_option("--module-arg", o.module_args, "extra module argument (repeatable)");
  app.add_flag("--count-updates", o.count_updates,
               "a running count of tag updates ({\"updates\": N, \"good\": G}) instead of a line each");
  bool view = false;
  app.add_flag("--view", view, "a refreshing table of the latest updates instead of JSON lines");
  CLI11_PARSE(app, argc, argv);

  std::signal(SIGPIPE, SIG_IGN);
  try {
    o.config = read_json(config);
    if (!script.empty()) o.script = read_json(script);
  } catch (const std::exception& e) {
    fmt::print(stderr, "node-sim: {}\n", e.what());
    return 2;
  }
  o.transport = transport == "pipe" ? morvane::nodesim::Transport::Pipe : morvane::nodesim::Transport::Tcp;
  if (o.home.empty()) {
    const char* home = std::getenv("QX_HOME");
    o.home = home ? home : ".";
  }
  morvane::nodesim::LiveView live_view;
  if (view) {
    o.on_event = [&](const nlohmann::json& e) { live_view.on_event(e); };
  } else {
    o.live = &std::cout;
  }
  morvane::nodesim::NodeSimReport report;
  try {
    report = morvane::nodesim::run_node_sim(o);
  } catch (const std::exception& e) {  // a script field of the wrong kind
    fmt::print(stderr, "node-sim: {}\n", e.what());
    return 2;
  }
  if (view) live_view.flush();
  for (const auto& f : report.failures) fmt::print(stderr, "node-sim: check failed: {}\n", f);
  if (report.module_exit) fmt::print(stderr, "node-sim: module exited with status {}\n", *report.module_exit);
  return report.ok() ? 0 : 1;
}
