// A whole getTagsTree browse of a large simulated ControlLogix through the bundled engine:
// 10,000 symbols over the controller and 5 programs, 200 user-defined types (some nested three
// deep), replies delayed 1 ms. Reports the listings and template reads per browse and the
// process's peak memory.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "logger/capture.hpp"
#include "browse/render.hpp"
#include "browse/tag_list.hpp"
#include "support/sim_browse.hpp"
#include "testkit/plcsim/plcsim.hpp"

using namespace morvane;
using json = nlohmann::json;

namespace {

using test::SimBrowse;

constexpr int kSymbols = 10000;
constexpr int kPrograms = 5;
constexpr int kGroup = 50;  // four families of 50 types: leaves, middles, tops (three deep), flat

constexpr auto member = test::sim_member;

testkit::PlcSimConfig controller() {
  json udts = json::array();
  for (int i = 0; i < kGroup; ++i) {
    udts.push_back({{"name", "Leaf" + std::to_string(i)},
                    {"members", json::array({member("A", "DINT"), member("B", "REAL"), member("C", "BOOL")})}});
  }
  for (int i = 0; i < kGroup; ++i) {
    udts.push_back({{"name", "Mid" + std::to_string(i)},
                    {"members", json::array({member("L", "Leaf" + std::to_string(i)), member("Arr", "DINT[4]"),
                                             member("X", "INT")})}});
  }
  for (int i = 0; i < kGroup; ++i) {
    udts.push_back({{"name", "Top" + std::to_string(i)},
                    {"members", json::array({member("M", "Mid" + std::to_string(i)),
                                             member("L", "Leaf" + std::to_string((i + 1) % kGroup)),
                                             member("V", "REAL")})}});
  }
  for (int i = 0; i < kGroup; ++i) {
    udts.push_back({{"name", "Flat" + std::to_string(i)}, {"members", json::array({member("A", "DINT"), member("B", "LINT")})}});
  }
  auto type_of = [](int n) -> std::string {
    switch (n % 6) {
      case 0: return "DINT";
      case 1: return "REAL[10]";
      case 2: return "Top" + std::to_string(n / 6 % kGroup);
      case 3: return "Mid" + std::to_string(n / 6 % kGroup);
      case 4: return "Flat" + std::to_string(n / 6 % kGroup);
      default: return "Leaf" + std::to_string(n / 6 % kGroup) + "[3]";
    }
  };
  const int per_scope = kSymbols / (kPrograms + 1);
  json tags = json::array();
  int n = 0;
  for (; n < kSymbols - per_scope * kPrograms; ++n) tags.push_back("Tag" + std::to_string(n) + ":" + type_of(n));
  json programs = json::array();
  for (int p = 0; p < kPrograms; ++p) {
    json local = json::array();
    for (int k = 0; k < per_scope; ++k, ++n) local.push_back("Tag" + std::to_string(n) + ":" + type_of(n));
    programs.push_back({{"name", "Prog" + std::to_string(p)}, {"tags", local}});
  }
  const json j = {{"plc", "controllogix"}, {"udts", udts}, {"tags", tags}, {"programs", programs}};
  auto cfg = testkit::load_config_json(j);
  cfg.path = "1,0";
  cfg.port = 0;
  cfg.reply_delay = std::chrono::milliseconds(1);
  return cfg;
}

void BM_BrowseLargeController(benchmark::State& state) {
  testkit::PlcSim sim(controller());
  sim.start();
  auto rig = std::make_unique<SimBrowse>(sim.port(), 4);

  log::ScopedCapture cap(log::Level::Warn);
  size_t nodes = 0;
  int listings = 0, templates = 0;
  for (auto _ : state) {
    SimBrowse::reset_counts();
    auto reply = rig->runtime.block_on(browse::request_device_tags(rig->tags, "PLC1"));
    if (!reply || !*reply) {
      state.SkipWithError(reply ? (*reply).error().to_string().c_str() : "no answer");
      break;
    }
    auto scopes = browse::render_tree(**reply);
    benchmark::DoNotOptimize(scopes);
    nodes = 0;
    for (const auto& [_, list] : **reply) nodes += list.size();
    listings = SimBrowse::listings();
    templates = SimBrowse::templates();
  }
  state.counters["failed_nodes"] = static_cast<double>(cap.events().size());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["symbols"] = static_cast<double>(nodes);
  state.counters["listing_reads"] = listings;
  state.counters["template_reads"] = templates;
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;

  rig.reset();
  sim.stop();
}
BENCHMARK(BM_BrowseLargeController)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
