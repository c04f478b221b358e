// The whole module between node-sim and plc-sim (--delay-ms 1): 10,000 tags polled every
// 100 ms on one ControlLogix (100 arrays of 100 DINT and 1,000 scalars of mixed types).
// Counters: updates per second the node received, transport reads per block per period, the
// module's CPU (% of one core) and its peak resident memory; the resident memory of node-sim
// and plc-sim at the end and how fast it grew while measured (MB per minute: flat test peers).
// Goals: every tag each period (100,000 updates/s), at most 1.0 read per block per period,
// under 10% of one core. MORVANE_BENCH_SECONDS sets the measured time (default 10).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kArrays = 100, kArrayLength = 100, kScalars = 1000, kRateMs = 100;
constexpr int kTags = kArrays * kArrayLength + kScalars;
constexpr int kBlocks = kArrays + kScalars;  // block size 100: one block per array, one per scalar
std::chrono::seconds measure_time() {
  const char* s = std::getenv("MORVANE_BENCH_SECONDS");
  return std::chrono::seconds(s && std::atoi(s) > 0 ? std::atoi(s) : 10);
}

// utime + stime of a process, in clock ticks; -1 when it is gone.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// A VmHWM (peak) or VmRSS (now) entry of /proc/PID/status, in kB.
long status_kb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}
long peak_rss_kb(pid_t pid) { return status_kb(pid, "VmHWM:"); }
long rss_kb(pid_t pid) { return status_kb(pid, "VmRSS:"); }

// The module: node-sim's child.
pid_t child_of(pid_t parent) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    pid_t c = 0;
    if (in >> c) return c;
  }
  return -1;
}

std::string scalar_type(int i) {
  static const char* plc[] = {"DINT", "REAL", "INT", "BOOL"};
  return plc[i % 4];
}
std::string module_type(int i) {
  static const char* mod[] = {"int32", "float32", "int16", "boolean"};
  return mod[i % 4];
}

void BM_ModuleEndToEnd(benchmark::State& state) {
  const morvane::test::TempDir scratch("morvane_bench");
  const fs::path& dir = scratch.path;

  // The plant.
  json plant{{"plc", "controllogix"}, {"path", "1,0"}, {"delay_ms", 1}, {"tags", json::array()}};
  for (int a = 0; a < kArrays; ++a) plant["tags"].push_back(json{{"name", "A" + std::to_string(a)}, {"type", "DINT[100]"}});
  for (int s = 0; s < kScalars; ++s) plant["tags"].push_back(json{{"name", "S" + std::to_string(s)}, {"type", scalar_type(s)}});
  std::ofstream(dir / "plant.json") << plant.dump();
  int plc_out[2];
  ::pipe2(plc_out, O_CLOEXEC);
  pid_t plc = morvane::test::spawn_process({PLC_SIM_PATH, "--config", (dir / "plant.json").string(), "--listen",
                                            "127.0.0.1:0", "--stats", (dir / "stats.json").string(), "--delay-ms", "1"},
                                           plc_out[1], (dir / "plcsim.err").string(), /*append=*/false);
  ::close(plc_out[1]);
  FILE* plc_lines = ::fdopen(plc_out[0], "r");
  char first[256] = {0};
  if (plc < 0 || !std::fgets(first, sizeof first, plc_lines)) {
    state.SkipWithError("plc-sim did not start");
    return;
  }
  std::string listening = first;
  int port = std::stoi(listening.substr(listening.rfind(':') + 1));

  // The device and the tag model.
  json model = json::array();
  auto ext = [](std::string var, std::string type, std::optional<int> index) {
    json e{{"device", "plc1"}, {"variableName", var}, {"type", type}, {"rate", kRateMs},
           {"structType", index ? "array" : "single"}};
    if (index) e["index"] = *index;
    return e;
  };
  for (int a = 0; a < kArrays; ++a)
    for (int i = 0; i < kArrayLength; ++i)
      model.push_back(json{{"fullPath", "A" + std::to_string(a) + "/" + std::to_string(i)},
                           {"extension", ext("A" + std::to_string(a), "int32", i)}});
  for (int s = 0; s < kScalars; ++s)
    model.push_back(json{{"fullPath", "S" + std::to_string(s)}, {"extension", ext("S" + std::to_string(s), module_type(s), {})}});
  json config{{"config",
               {{"plc1",
                 {{"enabled", true},
                  {"connection", {{"plc", "ControlLogix"}, {"ip", "127.0.0.1"}, {"port", port}, {"path", "1,0"}}},
                  {"blockSize", 100},
                  {"timeout", 2000},
                  {"retries", 1}}}}},
              {"tag_model", model}};
  std::ofstream(dir / "config.json") << config.dump();
  std::ofstream(dir / "script.json") << R"({"steps": [{"after": "signal:1", "stop": true}]})";

  int node_out[2];
  ::pipe2(node_out, O_CLOEXEC);
  pid_t node = morvane::test::spawn_process(
      {NODE_SIM_PATH, "--config", (dir / "config.json").string(), "--module", MORVANE_PATH, "--instance", "bench",
       "--home", dir.string(), "--duration", "300", "--script", (dir / "script.json").string()},
      node_out[1], (dir / "nodesim.err").string(), /*append=*/false);
  ::close(node_out[1]);
  FILE* lines = ::fdopen(node_out[0], "r");

  // Warm up: every tag good once.
  std::unordered_set<std::string> seen;
  char* line = nullptr;
  size_t cap = 0;
  auto model_sent = Clock::now();
  auto give_up = Clock::now() + std::chrono::seconds(120);
  while (static_cast<int>(seen.size()) < kTags && Clock::now() < give_up && ::getline(&line, &cap, lines) > 0) {
    std::string_view l(line);
    if (l.find("\"quality\":192") == std::string_view::npos) continue;
    auto p = l.find("\"path\":\"");
    if (p == std::string_view::npos) continue;
    auto e = l.find('"', p + 8);
    seen.emplace(l.substr(p + 8, e - p - 8));
  }
  pid_t module = child_of(node);
  if (static_cast<int>(seen.size()) < kTags || module <= 0) {
    state.SkipWithError("not every tag was published good");
    ::kill(node, SIGUSR1);
    ::kill(plc, SIGTERM);
    ::waitpid(node, nullptr, 0);
    ::waitpid(plc, nullptr, 0);
    return;
  }

  std::uint64_t updates = 0, good = 0;
  long ticks0 = cpu_ticks(module);
  const long node_rss0 = rss_kb(node), plc_rss0 = rss_kb(plc);
  auto start = Clock::now();
  for (auto _ : state) {
    auto end = start + measure_time();
    while (Clock::now() < end && ::getline(&line, &cap, lines) > 0) {
      std::string_view l(line);
      if (l.find("\"path\":") == std::string_view::npos) continue;
      ++updates;
      good += l.find("\"quality\":192") != std::string_view::npos;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  long ticks1 = cpu_ticks(module);
  long rss = peak_rss_kb(module);
  const long node_rss1 = rss_kb(node), plc_rss1 = rss_kb(plc);
  double run_seconds = std::chrono::duration<double>(Clock::now() - model_sent).count();

  ::kill(node, SIGUSR1);  // the stop event
  while (::getline(&line, &cap, lines) > 0) {
  }
  std::free(line);
  std::fclose(lines);
  int node_status = 0;
  ::waitpid(node, &node_status, 0);
  ::kill(plc, SIGTERM);
  ::waitpid(plc, nullptr, 0);
  std::fclose(plc_lines);
  std::ifstream stats_in(dir / "stats.json");
  json stats = json::parse(stats_in, nullptr, false);
  double reads = stats.is_object() ? double(stats["requests"].value("read_tag", 0) +
                                            stats["requests"].value("read_tag_fragmented", 0))
                                   : 0;

  state.counters["updates_per_s"] = double(updates) / seconds;
  state.counters["good_share"] = updates ? double(good) / double(updates) : 0;
  state.counters["expected_updates_per_s"] = kTags * 1000.0 / kRateMs;
  state.counters["reads_per_block_period"] = reads / (kBlocks * (run_seconds * 1000.0 / kRateMs));
  state.counters["cpu_pct_one_core"] = 100.0 * double(ticks1 - ticks0) / double(::sysconf(_SC_CLK_TCK)) / seconds;
  state.counters["peak_rss_mb"] = double(rss) / 1024.0;
  const double minutes = seconds / 60.0;
  state.counters["node_sim_rss_mb"] = double(node_rss1) / 1024.0;
  state.counters["node_sim_growth_mb_per_min"] = double(node_rss1 - node_rss0) / 1024.0 / minutes;
  state.counters["plc_sim_rss_mb"] = double(plc_rss1) / 1024.0;
  state.counters["plc_sim_growth_mb_per_min"] = double(plc_rss1 - plc_rss0) / 1024.0 / minutes;
  state.counters["node_sim_ok"] = WIFEXITED(node_status) && WEXITSTATUS(node_status) == 0;
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_ModuleEndToEnd)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
