// The engine against the in-process simulator: packed scalar reads, a large array, one read.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "plctag/libplctag_api.h"
#include "testkit/plcsim/plcsim.hpp"

using namespace std::chrono_literals;
using morvane::testkit::PlcKind;
using morvane::testkit::PlcSim;
using morvane::testkit::PlcSimConfig;
using morvane::testkit::TagSpec;

namespace {

double thread_cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  int target = 0;
  static void cb(int32_t, int event, int status, void* user) {
    if (event != PLCTAG_EVENT_READ_COMPLETED && event != PLCTAG_EVENT_CREATED) return;
    auto* c = static_cast<Completion*>(user);
    if (status != PLCTAG_STATUS_OK) c->failed++;
    if (c->done.fetch_add(1) + 1 == c->target) {
      std::lock_guard lock(c->mu);
      c->cv.notify_all();
    }
  }
  void arm(int n) {
    done = 0;
    target = n;
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done.load() >= target; });
  }
};

std::unique_ptr<PlcSim> start_sim(std::vector<TagSpec> tags, std::chrono::milliseconds delay) {
  PlcSimConfig c;
  c.kind = PlcKind::ControlLogix;
  c.path = "1,0";
  c.tags = std::move(tags);
  c.reply_delay = delay;
  auto sim = std::make_unique<PlcSim>(std::move(c));
  sim->start();
  return sim;
}

std::string attrs(const PlcSim& sim, const std::string& name, const std::string& extra = "") {
  return "protocol=ab-eip&gateway=127.0.0.1:" + std::to_string(sim.port()) + "&path=1,0&plc=controllogix&name=" + name +
         extra;
}

uint64_t stat(const PlcSim& sim, const char* key) {
  auto s = sim.stats();
  auto it = s.requests.find(key);
  return it == s.requests.end() ? 0 : it->second;
}

void BM_PackedScalarReads(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<TagSpec> specs;
  for (int i = 0; i < n; ++i) specs.push_back(TagSpec{"Tag" + std::to_string(i), "DINT", {}, {}, {}});
  auto sim = start_sim(std::move(specs), 1ms);
  Completion c;
  std::vector<int32_t> ids;
  c.arm(n);
  for (int i = 0; i < n; ++i) ids.push_back(plc_tag_create_ex(attrs(*sim, "Tag" + std::to_string(i)).c_str(), Completion::cb, &c, 0));
  c.wait();

  clockid_t io_clock{};
  pthread_getcpuclockid(morvane::plctag::engine::Engine::get().io_thread_handle(), &io_clock);
  const double cpu0 = thread_cpu_seconds(io_clock) + thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  const uint64_t packets0 = stat(*sim, "multiple_service_packet");
  const uint64_t packed0 = sim->stats().packed_requests;
  for (auto _ : state) {
    c.arm(n);
    for (int32_t id : ids) plc_tag_read(id, 0);
    c.wait();
  }
  const double cpu = thread_cpu_seconds(io_clock) + thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
  const double reads = static_cast<double>(state.iterations()) * n;
  const uint64_t packets = stat(*sim, "multiple_service_packet") - packets0;
  state.counters["reads_per_s"] = benchmark::Counter(reads, benchmark::Counter::kIsRate);
  state.counters["tags_per_exchange"] =
      packets ? static_cast<double>(sim->stats().packed_requests - packed0) / static_cast<double>(packets) : 0;
  state.counters["cpu_us_per_read"] = cpu * 1e6 / reads;
  state.counters["failed"] = c.failed.load();
  for (int32_t id : ids) plc_tag_destroy(id);
  sim->stop();
}
BENCHMARK(BM_PackedScalarReads)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_LargeArrayRead(benchmark::State& state) {
  auto sim = start_sim({TagSpec{"Big", "DINT", {10000}, {}, {}}}, 0ms);
  int32_t id = plc_tag_create(attrs(*sim, "Big", "&elem_count=10000").c_str(), 5000);
  for (auto _ : state) {
    if (plc_tag_read(id, 5000) != PLCTAG_STATUS_OK) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * plc_tag_get_size(id));
  plc_tag_destroy(id);
  sim->stop();
}
BENCHMARK(BM_LargeArrayRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SingleReadLatency(benchmark::State& state) {
  auto sim = start_sim({TagSpec{"One", "DINT", {}, {}, {}}}, 0ms);
  int32_t id = plc_tag_create(attrs(*sim, "One").c_str(), 5000);
  for (auto _ : state) {
    if (plc_tag_read(id, 5000) != PLCTAG_STATUS_OK) state.SkipWithError("read failed");
  }
  plc_tag_destroy(id);
  sim->stop();
}
BENCHMARK(BM_SingleReadLatency)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
