// The time a tag model of N tags takes from the module's subscription to the first update of
// its last tag, the whole module between node-sim and plc-sim (arrays of 1,000 DINT, block
// size 100, rate 1 s), and the time from a stop event, after that or right behind the model, to
// node-sim's end. Goals: 200,000 tags within 5 s, the time growing with N and not with N
// squared; the stop within its bound of 5 s. MODEL_APPLY_MODULE names another
// module program to measure (an earlier build, for a before/after ratio in one run).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kArrayLength = 1000;

struct Lines {
  FILE* f = nullptr;
  char* buf = nullptr;
  size_t cap = 0;
  ~Lines() {
    std::free(buf);
    if (f) std::fclose(f);
  }
  bool next(std::string_view& out) {
    ssize_t n = ::getline(&buf, &cap, f);
    if (n <= 0) return false;
    out = std::string_view(buf, static_cast<size_t>(n));
    return true;
  }
};

// plc-sim serving arrays of kArrayLength DINT for `tags` tags, and node-sim starting the module
// with their tag model and `script`; node-sim's lines are read from `lines`.
struct Plant {
  pid_t plc = -1, node = -1;
  Lines plc_lines, lines;

  bool start(const fs::path& dir, int tags, const json& script) {
    const int arrays = (tags + kArrayLength - 1) / kArrayLength;
    json plant{{"plc", "controllogix"}, {"path", "1,0"}, {"tags", json::array()}};
    for (int a = 0; a < arrays; ++a)
      plant["tags"].push_back(
          json{{"name", "A" + std::to_string(a)}, {"type", "DINT[" + std::to_string(kArrayLength) + "]"}});
    std::ofstream(dir / "plant.json") << plant.dump();
    int plc_out[2];
    ::pipe2(plc_out, O_CLOEXEC);
    plc = morvane::test::spawn_process({PLC_SIM_PATH, "--config", (dir / "plant.json").string(), "--listen", "127.0.0.1:0"},
                                       plc_out[1], (dir / "plcsim.err").string(), /*append=*/false);
    ::close(plc_out[1]);
    plc_lines.f = ::fdopen(plc_out[0], "r");
    std::string_view first;
    if (plc < 0 || !plc_lines.next(first)) return false;
    const int port = std::stoi(std::string(first.substr(first.rfind(':') + 1)));

    json model = json::array();
    for (int t = 0; t < tags; ++t) {
      const int a = t / kArrayLength, i = t % kArrayLength;
      model.push_back(json{{"fullPath", "A" + std::to_string(a) + "/" + std::to_string(i)},
                           {"extension", {{"device", "plc1"}, {"variableName", "A" + std::to_string(a)}, {"type", "int32"},
                                          {"rate", 1000}, {"structType", "array"}, {"index", i}}}});
    }
    json config{{"config",
                 {{"plc1",
                   {{"enabled", true},
                    {"connection", {{"plc", "ControlLogix"}, {"ip", "127.0.0.1"}, {"port", port}, {"path", "1,0"}}},
                    {"blockSize", 100},
                    {"timeout", 5000},
                    {"retries", 1}}}}},
                {"tag_model", model}};
    std::ofstream(dir / "config.json") << config.dump();
    std::ofstream(dir / "script.json") << script.dump();

    const char* other = std::getenv("MODEL_APPLY_MODULE");
    const std::string module = other && *other ? other : MORVANE_PATH;
    int node_out[2];
    ::pipe2(node_out, O_CLOEXEC);
    node = morvane::test::spawn_process(
        {NODE_SIM_PATH, "--config", (dir / "config.json").string(), "--module", module, "--instance", "bench", "--home",
         dir.string(), "--duration", "600", "--script", (dir / "script.json").string()},
        node_out[1], (dir / "nodesim.err").string(), /*append=*/false);
    ::close(node_out[1]);
    lines.f = ::fdopen(node_out[0], "r");
    return node > 0;
  }

  // Reads node-sim to its end; whether it and the module ended well.
  bool finish() {
    std::string_view l;
    while (lines.next(l)) {
    }
    int status = 0;
    if (node > 0) ::waitpid(node, &status, 0);
    if (plc > 0) {
      ::kill(plc, SIGTERM);
      ::waitpid(plc, nullptr, 0);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

void BM_ModelApply(benchmark::State& state) {
  const int tags = static_cast<int>(state.range(0));
  const morvane::test::TempDir scratch("morvane_bench_model");
  Plant plant;
  if (!plant.start(scratch.path, tags, json::parse(R"({"steps": [{"after": "signal:1", "stop": true}]})"))) {
    state.SkipWithError("plc-sim or node-sim did not start");
    plant.finish();
    return;
  }
  std::unordered_set<std::string> seen;
  seen.reserve(static_cast<size_t>(tags));
  std::string_view l;
  Clock::time_point subscribed{}, last{};
  const auto give_up = Clock::now() + std::chrono::seconds(300);
  for (auto _ : state) {
    while (static_cast<int>(seen.size()) < tags && Clock::now() < give_up && plant.lines.next(l)) {
      if (subscribed == Clock::time_point{}) {
        if (l.find("\"request\":\"SubscribeModel\"") != std::string_view::npos) subscribed = Clock::now();
        continue;
      }
      auto p = l.find("\"path\":\"");
      if (p == std::string_view::npos) continue;
      auto e = l.find('"', p + 8);
      seen.emplace(l.substr(p + 8, e - p - 8));
    }
    last = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(last - subscribed).count());
  }
  const bool all = static_cast<int>(seen.size()) == tags;
  const auto stop_sent = Clock::now();
  ::kill(plant.node, SIGUSR1);  // the stop event
  const bool ok = plant.finish();
  const double stop_s = std::chrono::duration<double>(Clock::now() - stop_sent).count();

  if (!all) state.SkipWithError("not every tag had an update");
  state.counters["first_update_of_all_s"] = std::chrono::duration<double>(last - subscribed).count();
  state.counters["stop_s"] = stop_s;
  state.counters["tags_seen"] = double(seen.size());
  state.counters["node_sim_ok"] = ok;
}

// The stop event right behind the tag model: from node-sim's sending it to node-sim's end
// (which waits for the module). Goal: within the stop's bound of 5 s.
void BM_StopWhileApplying(benchmark::State& state) {
  const int tags = static_cast<int>(state.range(0));
  const morvane::test::TempDir scratch("morvane_bench_stop");
  Plant plant;
  if (!plant.start(scratch.path, tags, json::parse(R"({"steps": [{"after": "model", "stop": true}]})"))) {
    state.SkipWithError("plc-sim or node-sim did not start");
    plant.finish();
    return;
  }
  bool ok = false;
  for (auto _ : state) {
    std::string_view l;
    while (plant.lines.next(l) && l.find("\"sent\":\"stop\"") == std::string_view::npos) {
    }
    const auto sent = Clock::now();
    ok = plant.finish();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - sent).count());
  }
  // node-sim kills a module still running 5 s after the link ended, and then fails.
  state.counters["node_sim_ok"] = ok;
}

BENCHMARK(BM_ModelApply)->Arg(25000)->Arg(50000)->Arg(100000)->Arg(200000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_StopWhileApplying)->Arg(200000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
