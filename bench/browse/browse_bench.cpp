// A whole getTagsTree browse of a large simulated ControlLogix through the bundled engine:
// 10,000 symbols over the controller and 5 programs, 200 user-defined types (some nested three
// deep), replies delayed 1 ms. Reports the listings and template reads per browse and the
// process's peak memory.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "logger/capture.hpp"
#include "browse/render.hpp"
#include "browse/tag_list.hpp"
#include "runtime/runtime.hpp"
#include "testkit/plcsim/plcsim.hpp"
#include "transport/transport.hpp"

using namespace morvane;
using json = nlohmann::json;

namespace {

std::atomic<int> g_listings{0}, g_templates{0};
int32_t counting_create(const char* attrs, plctag::PlcTagCallback cb, void* userdata, int timeout) {
  if (std::strstr(attrs, "name=@udt/")) ++g_templates;
  else if (std::strstr(attrs, "@tags")) ++g_listings;
  return transport::libplctag_api().create_ex(attrs, cb, userdata, timeout);
}
const plctag::PlcTagApi& counting_api() {
  static const plctag::PlcTagApi api = [] {
    plctag::PlcTagApi a = transport::libplctag_api();
    a.create_ex = counting_create;
    return a;
  }();
  return api;
}

constexpr int kSymbols = 10000;
constexpr int kPrograms = 5;
constexpr int kGroup = 50;  // four families of 50 types: leaves, middles, tops (three deep), flat

json member(std::string name, std::string type) { return {{"name", std::move(name)}, {"type", std::move(type)}}; }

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
  rt::Runtime runtime(4);
  auto transport = transport::spawn_transport(runtime.executor(), counting_api());
  device::Device d;
  d.enabled = true;
  d.name = "PLC1";
  d.plc = device::PlcKind{device::PlcFamily::ControlLogix, std::string("1,0")};
  d.addr = device::SocketAddrV4{{127, 0, 0, 1}, sim.port()};
  d.timeout = rt::Duration::from_millis(10000);
  auto tags = browse::spawn_tag_list(runtime.executor(), transport, {{"PLC1", std::make_shared<const device::Device>(d)}});

  log::ScopedCapture cap(log::Level::Warn);
  size_t nodes = 0;
  int listings = 0, templates = 0;
  for (auto _ : state) {
    g_listings = 0;
    g_templates = 0;
    auto reply = runtime.block_on(browse::request_device_tags(tags, "PLC1"));
    if (!reply || !*reply) {
      state.SkipWithError(reply ? (*reply).error().to_string().c_str() : "no answer");
      break;
    }
    auto scopes = browse::render_tree(**reply);
    benchmark::DoNotOptimize(scopes);
    nodes = 0;
    for (const auto& [_, list] : **reply) nodes += list.size();
    listings = g_listings;
    templates = g_templates;
  }
  state.counters["failed_nodes"] = static_cast<double>(cap.events().size());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["symbols"] = static_cast<double>(nodes);
  state.counters["listing_reads"] = listings;
  state.counters["template_reads"] = templates;
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;

  browse::abort_tag_list(tags);
  transport::stop_transport(transport);
  runtime.shutdown();
  sim.stop();
}
BENCHMARK(BM_BrowseLargeController)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
