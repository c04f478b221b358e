// Tag updates of known paths through the API handle, the actor and an in-memory stream,
// timed until the node's end has read every byte. The argument is how many updates go to the
// handle at once: 1 one at a time (send_tag_update), more as batches (send_update_batch, as the
// host handle publishes what it has taken). A second argument of 1 gives each path its own id
// cell, as the module's tags carry one.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "host_link/api/handle.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

using namespace morvane;
using namespace morvane::host;

namespace {

asio::awaitable<void> drain(ByteStreamPtr s, std::atomic<std::uint64_t>* received) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto r = co_await s->read_some(asio::buffer(buf));
    if (r.ec) co_return;
    received->fetch_add(r.bytes, std::memory_order_release);
  }
}

constexpr int kPaths = 1000;
constexpr int kUpdates = 100000;

// One id cell per path, for the runs that use them.
std::vector<std::atomic<std::uint64_t>>& cells() {
  static std::vector<std::atomic<std::uint64_t>> c(kPaths);
  return c;
}

// kUpdates updates over the paths in turn, `batch` at a time.
void send_all(const ApiHandle& api, const std::vector<std::string>& paths, std::chrono::system_clock::time_point now,
              std::int64_t batch, bool with_cells = false) {
  if (batch <= 1) {
    for (int i = 0; i < kUpdates; ++i)
      (void)api.send_tag_update(paths[i % kPaths], TagValue(static_cast<double>(i)), TagQuality{192}, now);
    return;
  }
  const auto ts = TagTimestamp::from_time_point(now);
  std::vector<ApiHandle::PathUpdate> out;
  out.reserve(static_cast<std::size_t>(batch));
  for (int i = 0; i < kUpdates; ++i) {
    out.push_back({paths[i % kPaths], TagUpdateData{TagValue(static_cast<double>(i)), TagQuality{192}, ts},
                   with_cells ? &cells()[i % kPaths] : nullptr});
    if (static_cast<std::int64_t>(out.size()) == batch || i + 1 == kUpdates) {
      (void)api.send_update_batch(out);
      out.clear();
    }
  }
}

void BM_SendTagUpdate(benchmark::State& state) {
  rt::Runtime runtime(2);
  auto [module_end, node_end] = memory_stream_pair(runtime.executor());
  std::atomic<std::uint64_t> received{0};
  auto drainer = rt::spawn(runtime.executor(), drain(node_end, &received));
  // Every update is delivered (no batching past a bound), so the bytes to wait for are known.
  auto started = start_api_actor(module_end, ApiActorOptions{.max_queued_updates = SIZE_MAX});
  auto actor = started.actor;
  std::optional<ApiHandle> handle(std::move(started.api));
  const ApiHandle& api = *handle;

  std::vector<std::string> paths;
  for (int i = 0; i < kPaths; ++i) paths.push_back("Plant/Area1/Line" + std::to_string(i % 10) + "/Tag" + std::to_string(i));
  auto now = std::chrono::system_clock::now();
  for (auto& p : paths) (void)api.send_tag_update(p, TagValue(0.0), TagQuality{192}, now);
  while (received.load() == 0) std::this_thread::yield();
  // Let the registrations drain, then measure updates alone.
  std::uint64_t before = received.load();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::uint64_t r = received.load();
    if (r == before) break;
    before = r;
  }

  std::uint64_t bytes_total = 0;
  double post_seconds = 0;
  for (auto _ : state) {
    std::uint64_t start = received.load(std::memory_order_acquire);
    auto t0 = std::chrono::steady_clock::now();
    send_all(api, paths, now, state.range(0), state.range(1) != 0);
    post_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Every update of this shape is one frame of the same size.
    constexpr std::uint64_t kFrame = 4 + 1 + 1 + 1 + 4 + (1 + 1 + 8) + (1 + 1) + (1 + 6);
    std::uint64_t target = start + kFrame * kUpdates;
    while (received.load(std::memory_order_acquire) < target) std::this_thread::yield();
    bytes_total += received.load() - start;
  }
  state.SetItemsProcessed(state.iterations() * kUpdates);
  state.counters["updates_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kUpdates, benchmark::Counter::kIsRate);
  // The caller's own cost: posting the updates, without waiting for them to be written.
  state.counters["post_ns_per_update"] = post_seconds * 1e9 / (static_cast<double>(state.iterations()) * kUpdates);
  state.counters["bytes_per_update"] =
      static_cast<double>(bytes_total) / (static_cast<double>(state.iterations()) * kUpdates);
  handle.reset();
  (void)actor.blocking_join_for(std::chrono::seconds(10));
  node_end->close();
  drainer.abort();
  (void)drainer.blocking_join_for(std::chrono::seconds(10));
}
BENCHMARK(BM_SendTagUpdate)
    ->Args({1, 0})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The handle's own cost: lookup and post, with nothing consuming meanwhile (drained between
// iterations, outside the timing).
void BM_PostOnly(benchmark::State& state) {
  auto [tx, rx] = rt::unbounded_channel<ActorCommand>();
  auto ids = std::make_shared<OutgoingTagIds>();
  ids->updates.set_bound(SIZE_MAX);  // nothing takes the updates: measure the plain post
  ApiHandle api(tx, ids);
  std::vector<std::string> paths;
  for (int i = 0; i < kPaths; ++i) paths.push_back("Plant/Area1/Line" + std::to_string(i % 10) + "/Tag" + std::to_string(i));
  auto now = std::chrono::system_clock::now();
  for (auto& p : paths) (void)api.send_tag_update(p, TagValue(0.0), TagQuality{192}, now);
  while (rx.try_recv()) {
  }
  for (auto _ : state) {
    send_all(api, paths, now, state.range(0), state.range(1) != 0);
    state.PauseTiming();
    while (rx.try_recv()) {
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kUpdates);
}
BENCHMARK(BM_PostOnly)->Args({1, 0})->Args({1000, 0})->Args({1000, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
