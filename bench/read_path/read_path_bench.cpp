// The read path from a polled tag list to the encoded tag updates: read-request handler,
// block manager and host handle over a transport that answers every block read after 1 ms
// and an in-memory host link whose node end only counts bytes.
//
// Per period (one iteration): every tag list is handed to the read-request handler, and the
// period ends when the node end has received every tag's update. Counters:
//   reads_per_block   transport reads per block per period
//   tags_per_s        tags published per second of wall time
//   cpu_us_per_tag    process CPU time per tag (every thread), list to encoded update
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "block_manager/block_manager.hpp"
#include "host_link/api/codec.hpp"
#include "host_link/api/handle.hpp"
#include "host_link/api/stream.hpp"
#include "read_request.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "support/core.hpp"
#include "tarvik_v1/host_handle.hpp"
#include "transport/transport.hpp"

using namespace morvane;
using namespace std::chrono_literals;

namespace {

constexpr auto kLatency = 1ms;

// Bytes of the frame the host link sends for `event`.
std::uint64_t frame_size(host::OutgoingEvent event) {
  std::vector<std::uint8_t> out;
  (void)host::encode_frame(host::OutgoingMessage{host::OutgoingEventMessage{std::move(event)}}, out);
  return out.size();
}
// A good reading of a path that has its id.
std::uint64_t update_frame_size() {
  return frame_size(host::TagUpdateEvent{
      0, host::TagUpdateData{host::TagValue(1.5), host::TagQuality{192}, host::TagTimestamp::from_millis(1)}});
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Answers every block of a batch with its element count of values after a fixed latency. As the
// real transport, values live in storage refilled in place once no earlier reply still holds it;
// here it is kept by token (a list's blocks have the same tokens every period), cheaper to find
// than the transport's own.
transport::TransportHandle spawn_fake_transport(asio::any_io_executor ex, std::atomic<std::uint64_t>* reads) {
  return rt::spawn_actor<transport::TransportMessage>(
      ex, transport::kTransportMailbox, [ex, reads](rt::Receiver<transport::TransportMessage> rx) -> asio::awaitable<void> {
        using Storage = std::shared_ptr<std::vector<types::PlcValue>>;
        std::vector<Storage> storage;
        while (auto m = co_await rx.recv()) {
          if (auto* read = std::get_if<transport::ReadBlocks>(&*m)) {
            reads->fetch_add(read->blocks.size(), std::memory_order_relaxed);
            std::vector<transport::BlockReply> replies;
            replies.reserve(read->blocks.size());
            for (const auto& b : read->blocks) {
              if (b.token >= storage.size()) storage.resize(b.token + 1);
              auto& values = storage[b.token];
              if (!values || values.use_count() != 1) values = std::make_shared<std::vector<types::PlcValue>>();
              else (void)Storage(values);  // an acquire on the count, as the transport does
              values->assign(b.block->dimension.count(), types::PlcValue(1.5f));
              replies.push_back(transport::BlockReply{b.token, transport::BlockValues(values)});
            }
            rt::spawn(ex, [](std::vector<transport::BlockReply> replies,
                             rt::Sender<transport::BlockReply> tx) -> asio::awaitable<void> {
              co_await rt::sleep_for(kLatency);
              (void)tx.try_send_many(std::span(replies));
            }(std::move(replies), std::move(read->replies)));
          } else if (auto* write = std::get_if<transport::Write>(&*m)) {
            write->tx.send(transport::WriteReply{});
          }
        }
      });
}

// Bytes the node end has received; the waiting thread is woken only once its target is reached,
// so the counting costs next to nothing.
struct Progress {
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> target{~std::uint64_t{0}};
  std::atomic<bool> reached{false};

  void add(std::uint64_t n) {
    if (received.fetch_add(n) + n >= target.load() &&
        !reached.exchange(true)) {
      reached.notify_all();
    }
  }
  // Blocks until `t` bytes have been received in all.
  void wait_for(std::uint64_t t) {
    reached.store(false);
    target.store(t);
    if (received.load() >= t) return;
    reached.wait(false);
  }
};

asio::awaitable<void> count_bytes(host::ByteStreamPtr s, Progress* progress) {
  std::vector<std::uint8_t> buf(256 * 1024);
  for (;;) {
    auto r = co_await s->read_some(asio::buffer(buf));
    if (r.ec) co_return;
    progress->add(r.bytes);
  }
}

device::SharedDevice make_device(std::uint32_t block_size) {
  return test::make_device(
      {.addr = {{127, 0, 0, 1}, 44818}, .block_size = block_size, .timeout_ms = 1000, .retries = 1});
}

struct Layout {
  std::vector<block_manager::TagList> lists;  // handed over in this order each period
  std::size_t tags = 0;
  std::size_t blocks = 0;
};

tag::Tag array_tag(const device::SharedDevice& dev, const std::string& var, std::uint32_t i) {
  std::string id = "Plant/" + var + "/" + std::to_string(i);
  auto key = std::make_shared<const tag::PathKey>(id);
  return tag::Tag{std::move(id), var, tag::StructType::array(i), tag::DataType::Float32,
                  rt::Duration::from_millis(1000), dev, std::move(key)};
}

// (a) 100 arrays of 100 elements, one list.
Layout arrays_layout() {
  auto dev = make_device(100);
  std::vector<tag::Tag> tags;
  for (int a = 0; a < 100; ++a)
    for (std::uint32_t i = 0; i < 100; ++i) tags.push_back(array_tag(dev, "Arr" + std::to_string(a), i));
  Layout l;
  l.tags = tags.size();
  l.blocks = 100;
  l.lists.push_back(std::make_shared<const std::vector<tag::Tag>>(std::move(tags)));
  return l;
}

// (b) 10,000 scalars, each its own block, one list.
Layout scalars_layout() {
  auto dev = make_device(100);
  std::vector<tag::Tag> tags;
  for (int s = 0; s < 10000; ++s) {
    const std::string var = "S" + std::to_string(s);
    tags.push_back(tag::Tag{"Plant/" + var, var, tag::StructType::single(), tag::DataType::Float32,
                            rt::Duration::from_millis(1000), dev, std::make_shared<const tag::PathKey>("Plant/" + var)});
  }
  Layout l;
  l.tags = tags.size();
  l.blocks = tags.size();
  l.lists.push_back(std::make_shared<const std::vector<tag::Tag>>(std::move(tags)));
  return l;
}

// (c) one array block of 10,000 elements whose tags come in two lists of 5,000.
Layout split_block_layout() {
  auto dev = make_device(10000);
  std::vector<tag::Tag> first, second;
  for (std::uint32_t i = 0; i < 10000; ++i) (i % 2 ? second : first).push_back(array_tag(dev, "Big", i));
  Layout l;
  l.tags = 10000;
  l.blocks = 1;
  l.lists.push_back(std::make_shared<const std::vector<tag::Tag>>(std::move(first)));
  l.lists.push_back(std::make_shared<const std::vector<tag::Tag>>(std::move(second)));
  return l;
}

// Stands in for the block manager to time the handlers alone: every tag of a Read is answered
// at once with a value, as if its block had just been read.
block_manager::BlockManagerHandle spawn_instant_block_manager(asio::any_io_executor ex) {
  return rt::spawn_actor<block_manager::BlockManagerMessage>(
      ex, block_manager::kBlockManagerMailbox,
      [](rt::Receiver<block_manager::BlockManagerMessage> rx) -> asio::awaitable<void> {
        while (auto m = co_await rx.recv()) {
          auto* read = std::get_if<block_manager::Read>(&*m);
          if (!read) continue;
          const auto ts = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::system_clock::now().time_since_epoch())
                                                         .count());
          block_manager::ReadBatch batch{read->tags, {}};
          batch.outcomes.reserve(read->tags->size());
          for (std::uint32_t i = 0; i < read->tags->size(); ++i)
            batch.outcomes.push_back(block_manager::TagOutcome{i, ts, block_manager::TagValueResult(types::PlcValue(1.5f))});
          (void)co_await read->results.send(std::move(batch));
        }
      });
}

enum class Manager { Real, Instant };

void run_read_path(benchmark::State& state, const Layout& layout, Manager manager = Manager::Real) {
  rt::Runtime runtime(4);
  auto ex = runtime.executor();
  std::atomic<std::uint64_t> reads{0};
  Progress progress;
  const auto& received = progress.received;

  auto [module_end, node_end] = host::memory_stream_pair(ex);
  auto counter = rt::spawn(ex, count_bytes(node_end, &progress));
  auto started = host::start_api_actor(module_end);
  auto transport = spawn_fake_transport(ex, &reads);
  auto bm = manager == Manager::Real ? block_manager::spawn_block_manager(ex, transport)
                                     : spawn_instant_block_manager(ex);
  auto host_handle = tarvik_v1::spawn_tarvik_handle(ex, started.api);
  auto rr = read_request::spawn_read_request(ex, bm, host_handle);

  std::vector<tag::Tag> all;
  for (const auto& l : layout.lists) all.insert(all.end(), l->begin(), l->end());
  runtime.block_on([&]() -> asio::awaitable<void> {
    (void)co_await block_manager::send_block_manager_message(
        bm, block_manager::Add{std::make_shared<const std::vector<tag::Tag>>(std::move(all))});
  }());

  const std::uint64_t update_frame = update_frame_size();
  // Ids are written at a fixed width, so every frame's size is known beforehand.
  if (frame_size(host::AddIdMapEvent{0, "x"}) != frame_size(host::AddIdMapEvent{99999, "x"}))
    state.SkipWithError("id frames vary in size");
  auto one_period = [&] {
    const std::uint64_t target = received.load() + update_frame * layout.tags;
    for (const auto& l : layout.lists)
      if (rr.try_send(l) != rt::TrySend::Ok) state.SkipWithError("read-request mailbox refused a list");
    progress.wait_for(target);
  };
  // The first period announces every path; measure the ones after it.
  std::uint64_t first = 0;
  for (const auto& l : layout.lists)
    for (const auto& t : *l) first += frame_size(host::AddIdMapEvent{0, t.id}) + update_frame;
  for (const auto& l : layout.lists) (void)rr.try_send(l);
  progress.wait_for(first);

  double cpu = 0, wall = 0;
  const std::uint64_t reads_before = reads.load();
  for (auto _ : state) {
    const double c0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    one_period();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += process_cpu_seconds() - c0;
  }
  const double periods = static_cast<double>(state.iterations());
  const double tags = periods * static_cast<double>(layout.tags);
  state.counters["reads_per_block"] =
      static_cast<double>(reads.load() - reads_before) / (periods * static_cast<double>(layout.blocks));
  state.counters["tags_per_s"] = tags / wall;
  state.counters["cpu_us_per_tag"] = cpu * 1e6 / tags;
  state.SetItemsProcessed(static_cast<std::int64_t>(tags));

  rr.abort();
  bm.abort();
  tarvik_v1::abort_task(host_handle);
  transport.abort();
  rr.release();
  bm.release();
  transport.release();
  node_end->close();
  (void)started.actor.blocking_join_for(10s);
  counter.abort();
  (void)counter.blocking_join_for(10s);
}

void BM_ReadPath_Arrays(benchmark::State& state) { run_read_path(state, arrays_layout()); }
void BM_ReadPath_Scalars(benchmark::State& state) { run_read_path(state, scalars_layout()); }
void BM_ReadPath_OneBlockTwoLists(benchmark::State& state) { run_read_path(state, split_block_layout()); }
// The handlers and the host link alone, over a block manager that answers at once.
void BM_ReadPath_HandlersOnly(benchmark::State& state) { run_read_path(state, arrays_layout(), Manager::Instant); }

}  // namespace

BENCHMARK(BM_ReadPath_Arrays)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ReadPath_Scalars)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ReadPath_OneBlockTwoLists)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ReadPath_HandlersOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_MAIN();
