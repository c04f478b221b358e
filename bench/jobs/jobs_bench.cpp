// The job scheduler on the real clock: many repeating jobs, each rescheduled from its firing as
// the polling scheduler does. Reports how late firings are delivered against the time they
// were due, how far each job's period strays from its rate, and the CPU the process used.
//
//   jobs_bench [--seconds=N] [benchmark flags]     (N: seconds per case, default 5)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "jobs/scheduler.hpp"
#include "runtime/runtime.hpp"

using namespace std::chrono_literals;
using namespace morvane;

namespace {

int g_seconds = 5;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Rates from 100 to 1000 ms, spread out, with every fourth job in a cluster of near-equal rates
// (500 to 504 ms) that keep drifting in and out of each other's slots.
uint64_t rate_of(std::size_t i) {
  if (i % 4 == 3) return 500 + i % 5;
  return 100 + (i * 7919) % 901;
}

struct Stats {
  std::vector<double> lateness_ms;     // delivery - the job's own due time (negative: fired early
                                       // with a slot it joined)
  double period_err_sum_ms = 0;        // (interval between deliveries - rate), signed
  double period_abs_err_sum_ms = 0;
  std::size_t periods = 0;
};

asio::awaitable<void> consume(jobs::JobScheduler js, rt::Receiver<jobs::JobData> rx,
                              std::unordered_map<jobs::Uuid, uint64_t, jobs::UuidHash> rates, Stats& st) {
  std::unordered_map<jobs::Uuid, jobs::SteadyTime, jobs::UuidHash> last;
  while (auto f = co_await rx.recv()) {
    const auto now = std::chrono::steady_clock::now();
    st.lateness_ms.push_back(std::chrono::duration<double, std::milli>(now - *f->due).count());
    const auto rate = rates.at(f->uuid);
    if (auto it = last.find(f->uuid); it != last.end()) {
      const double err = std::chrono::duration<double, std::milli>(now - it->second).count() - double(rate);
      st.period_err_sum_ms += err;
      st.period_abs_err_sum_ms += std::abs(err);
      ++st.periods;
    }
    last[f->uuid] = now;
    (void)jobs::reschedule(js, *f, jobs::Duration::from_millis(rate));
  }
}

void BM_RepeatingJobs(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    rt::Runtime runtime(2);
    auto js = jobs::new_job_scheduler();
    auto rx = jobs::start_job_scheduler(js, runtime.executor());
    std::unordered_map<jobs::Uuid, uint64_t, jobs::UuidHash> rates;
    for (std::size_t i = 0; i < n; ++i) {
      const auto r = rate_of(i);
      rates.emplace(*jobs::schedule_in(js, jobs::Duration::from_millis(r)), r);
    }
    Stats st;
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto consumer = rt::spawn(runtime.executor(), consume(js, std::move(rx).value(), rates, st));
    std::this_thread::sleep_for(std::chrono::seconds(g_seconds));
    jobs::stop_job_scheduler(js);
    (void)consumer.blocking_join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;

    auto& l = st.lateness_ms;
    std::sort(l.begin(), l.end());
    auto pct = [&](double p) { return l.empty() ? 0.0 : l[std::min(l.size() - 1, std::size_t(p * double(l.size())))]; };
    state.counters["firings"] = double(l.size());
    state.counters["late_p50_ms"] = pct(0.50);
    state.counters["late_p99_ms"] = pct(0.99);
    state.counters["late_max_ms"] = l.empty() ? 0.0 : l.back();
    state.counters["late_min_ms"] = l.empty() ? 0.0 : l.front();
    state.counters["period_err_ms"] = st.periods ? st.period_err_sum_ms / double(st.periods) : 0.0;
    state.counters["period_abs_err_ms"] = st.periods ? st.period_abs_err_sum_ms / double(st.periods) : 0.0;
    state.counters["cpu_pct"] = 100.0 * cpu / wall;
  }
}
BENCHMARK(BM_RepeatingJobs)->Arg(1)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
      g_seconds = std::max(1, std::atoi(argv[i] + 10));
    } else {
      rest.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
