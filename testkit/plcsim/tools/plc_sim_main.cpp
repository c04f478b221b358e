// plc-sim: a simulated EtherNet/IP controller on the command line.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <pthread.h>

#include <nlohmann/json.hpp>

#include "testkit/plcsim/plcsim.hpp"

using namespace morvane::testkit;

namespace {

void add_cli_tag(PlcSimConfig& config, const std::string& spec) {
  if (looks_like_pccc_file_spec(spec)) {
    config.pccc_files.push_back(parse_pccc_file_spec(spec));
    return;
  }
  TagSpec tag = parse_tag_spec(spec);
  if (tag.name.size() > 8 && (tag.name.compare(0, 8, "Program:") == 0 || tag.name.compare(0, 8, "program:") == 0)) {
    auto dot = tag.name.find('.');
    std::string prog = tag.name.substr(8, dot - 8);
    tag.name = tag.name.substr(dot + 1);
    for (auto& p : config.programs)
      if (p.name == prog) {
        p.tags.push_back(std::move(tag));
        return;
      }
    config.programs.push_back(ProgramSpec{prog, {std::move(tag)}});
    return;
  }
  config.tags.push_back(std::move(tag));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Simulated EtherNet/IP controller"};
  std::string plc, path, listen = "127.0.0.1:44818", config_file, stats_file;
  std::vector<std::string> tags, bad_replies, quirks;
  int delay_ms = -1, reject_fo = -1, drop_after = -1, silent_after = -2, late_reply_ms = -1, threads = 0, max_conn = 0;
  bool no_large_fo = false, no_packing = false;
  app.add_option("--plc", plc, "controller kind (controllogix, micro800, omron-njnx, plc5, slc500, micrologix, logixpccc)");
  app.add_option("--path", path, "route to the controller, e.g. 1,0");
  app.add_option("--listen", listen, "HOST:PORT to listen on (port 0: any free port)");
  app.add_option("--tag", tags, "tag 'Name:TYPE[d1,d2,d3]' or data file 'N7[100]'");
  app.add_option("--config", config_file, "JSON configuration file");
  app.add_option("--delay-ms", delay_ms, "delay of every reply in milliseconds");
  app.add_option("--reject-forward-open", reject_fo, "refuse the first N Forward Opens");
  app.add_option("--drop-after", drop_after, "close each connection after N answered requests");
  app.add_option("--silent-after", silent_after, "answer nothing after N answered requests (-1: never)");
  app.add_option("--bad-reply", bad_replies,
                 "FAULT[:REQUESTS[:COUNT]]: answer the first COUNT (1) requests named REQUESTS (any) with FAULT");
  app.add_option("--late-reply-ms", late_reply_ms, "how late the 'late' fault answers (5000)");
  app.add_option("--stats", stats_file, "write the counters (JSON) here on exit");
  app.add_option("--threads", threads, "worker threads");
  app.add_option("--max-connection-size", max_conn, "largest connection size accepted");
  app.add_flag("--no-large-forward-open", no_large_fo, "answer Large Forward Open with service not supported");
  app.add_flag("--no-packing", no_packing, "answer Multiple Service Packet with service not supported");
  app.add_option("--quirk", quirks, "behave like a server with this fault: no-context-echo, short-cpf");
  CLI11_PARSE(app, argc, argv);

  PlcSimConfig config;
  try {
    if (!config_file.empty()) config = load_config_file(config_file);
    if (!plc.empty()) {
      auto kind = parse_plc_kind(plc);
      if (!kind) throw std::runtime_error("unknown --plc " + plc);
      config.kind = *kind;
    } else if (config_file.empty()) {
      throw std::runtime_error("--plc is required");
    }
    if (!path.empty()) config.path = path;
    if (config_file.empty() || app.count("--listen")) std::tie(config.host, config.port) = parse_listen(listen);
    for (const auto& t : tags) add_cli_tag(config, t);
    if (delay_ms >= 0) config.reply_delay = std::chrono::milliseconds(delay_ms);
    if (reject_fo >= 0) config.faults.reject_forward_open = reject_fo;
    if (drop_after >= 0) config.faults.drop_after = drop_after;
    if (silent_after >= -1) config.faults.silent_after = silent_after;
    for (const auto& b : bad_replies) config.faults.bad_replies.push_back(parse_bad_replies(b));
    if (late_reply_ms >= 0) config.faults.late_reply = std::chrono::milliseconds(late_reply_ms);
    if (threads > 0) config.threads = threads;
    if (max_conn > 0) config.max_connection_size = uint16_t(max_conn);
    if (no_large_fo) config.large_forward_open = false;
    if (no_packing) config.packing = false;
    for (const auto& q : quirks)
      if (!set_quirk(config.quirks, q)) throw std::runtime_error("unknown --quirk " + q);
  } catch (const std::exception& e) {
    std::cerr << "plc-sim: " << e.what() << "\n";
    return 2;
  }

  // Signals are taken by sigwait below; the worker threads inherit the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::optional<PlcSim> sim;
  try {
    sim.emplace(config);
    sim->start();
  } catch (const std::exception& e) {
    std::cerr << "plc-sim: " << e.what() << "\n";
    return 1;
  }
  std::cout << "listening on " << sim->host() << ":" << sim->port() << std::endl;

  // Written aside and renamed, so a reader never sees half a file.
  auto write_stats = [&] {
    if (stats_file.empty()) return true;
    const std::string part = stats_file + ".part";
    {
      std::ofstream out(part);
      out << stats_to_json(sim->stats()).dump(2) << "\n";
      if (!out) return false;
    }
    return std::rename(part.c_str(), stats_file.c_str()) == 0;
  };
  int sig = 0;
  // SIGUSR1: the counters so far, while it goes on serving.
  while (sigwait(&set, &sig) == 0 && sig == SIGUSR1)
    if (!write_stats()) std::cerr << "plc-sim: cannot write " << stats_file << "\n";
  sim->stop();
  if (!write_stats()) {
    std::cerr << "plc-sim: cannot write " << stats_file << "\n";
    return 1;
  }
  return 0;
}
