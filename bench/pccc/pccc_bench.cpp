// PCCC reads against the simulator on one connection, with a reply delay of 1 ms (and 0 ms, to
// show the cost of the exchange itself): blocks of 100 integers, and 100 single-integer tags read
// together.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "plctag/libplctag_api.h"
#include "testkit/plcsim/plcsim.hpp"

using namespace morvane::testkit;

namespace {

constexpr int kTimeout = 5000;

std::unique_ptr<PlcSim> start_sim(PlcKind kind, int64_t delay_ms) {
  PlcSimConfig cfg;
  cfg.kind = kind;
  cfg.reply_delay = std::chrono::milliseconds(delay_ms);
  PcccFileSpec n7;
  n7.type = "N";
  n7.number = 7;
  n7.elements = 100;
  n7.data.assign(200, 1);
  cfg.pccc_files = {n7};
  auto sim = std::make_unique<PlcSim>(cfg);
  sim->start();
  return sim;
}

uint64_t pccc_requests(const PlcSim& sim) {
  auto s = sim.stats();
  auto it = s.requests.find("execute_pccc");
  return it == s.requests.end() ? 0 : it->second;
}

std::string attrs(uint16_t port, const std::string& plc, const std::string& name, int count) {
  return "protocol=ab-eip&gateway=127.0.0.1:" + std::to_string(port) + "&plc=" + plc + "&name=" + name +
         "&elem_count=" + std::to_string(count);
}

void report(benchmark::State& state, const PlcSim& sim, uint64_t before, int64_t reads) {
  state.SetItemsProcessed(reads);
  state.counters["reads_per_s"] = benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kIsRate);
  state.counters["packets_per_read"] =
      reads > 0 ? static_cast<double>(pccc_requests(sim) - before) / static_cast<double>(reads) : 0.0;
}

void BM_BlockOf100(benchmark::State& state, PlcKind kind, const char* plc) {
  auto sim = start_sim(kind, state.range(0));
  const int32_t tag = plc_tag_create(attrs(sim->port(), plc, "N7:0", 100).c_str(), kTimeout);
  if (tag <= 0) {
    state.SkipWithError(plc_tag_decode_error(tag));
    return;
  }
  const uint64_t before = pccc_requests(*sim);
  int64_t reads = 0;
  for (auto _ : state) {
    if (plc_tag_read(tag, kTimeout) != PLCTAG_STATUS_OK) {
      state.SkipWithError("read failed");
      break;
    }
    ++reads;
  }
  report(state, *sim, before, reads);
  plc_tag_destroy(tag);
}

void BM_HundredSingleTags(benchmark::State& state, PlcKind kind, const char* plc) {
  auto sim = start_sim(kind, state.range(0));
  std::vector<int32_t> tags;
  for (int i = 0; i < 100; ++i) {
    const int32_t t = plc_tag_create(attrs(sim->port(), plc, "N7:" + std::to_string(i), 1).c_str(), kTimeout);
    if (t <= 0) {
      state.SkipWithError(plc_tag_decode_error(t));
      for (int32_t x : tags) plc_tag_destroy(x);
      return;
    }
    tags.push_back(t);
  }
  const uint64_t before = pccc_requests(*sim);
  int64_t reads = 0;
  for (auto _ : state) {
    for (int32_t t : tags) plc_tag_read(t, 0);
    for (int32_t t : tags) {
      int st;
      while ((st = plc_tag_status(t)) == PLCTAG_STATUS_PENDING) std::this_thread::sleep_for(std::chrono::microseconds(50));
      if (st != PLCTAG_STATUS_OK) state.SkipWithError(plc_tag_decode_error(st));
    }
    reads += static_cast<int64_t>(tags.size());
  }
  report(state, *sim, before, reads);
  for (int32_t t : tags) plc_tag_destroy(t);
}

BENCHMARK_CAPTURE(BM_BlockOf100, slc500, PlcKind::Slc500, "slc500")->Arg(1)->Arg(0)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_BlockOf100, plc5, PlcKind::Plc5, "plc5")->Arg(1)->Arg(0)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_HundredSingleTags, slc500, PlcKind::Slc500, "slc500")->Arg(1)->Arg(0)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_HundredSingleTags, plc5, PlcKind::Plc5, "plc5")->Arg(1)->Arg(0)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
