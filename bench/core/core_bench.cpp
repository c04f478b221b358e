// Grouping of a large tag set into blocks, and decoding of a block buffer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "fake_plctag/fake_plctag.hpp"
#include "transport/decode.hpp"
#include "types/block.hpp"

using namespace morvane;

namespace {

// Every allocation of the program is counted, for the decodes' allocations per read.
std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

std::vector<tag::Tag> tag_set(size_t n) {
  device::Device d;
  d.name = "PLC1";
  d.block_size = 100;
  auto dev = std::make_shared<const device::Device>(d);
  std::vector<tag::Tag> tags;
  tags.reserve(n);
  for (size_t i = 0; i < n; ++i)
    tags.push_back(tag::Tag{"path/" + std::to_string(i), "Var" + std::to_string(i % 10),
                            tag::StructType::array(static_cast<uint32_t>(i)), tag::DataType::Float32,
                            rt::Duration::from_millis(1000 * (1 + i % 3)), dev});
  return tags;
}

void BM_CreateBlocks(benchmark::State& state) {
  auto tags = tag_set(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(types::create_blocks(tags));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CreateBlocks)->Arg(1000)->Arg(10000);

void ignore(int32_t, int, int, void*) {}

void BM_ReadElementsFloat32(benchmark::State& state) {
  auto& fake = testkit::FakePlctag::instance();
  fake.reset();
  const auto n = static_cast<uint32_t>(state.range(0));
  fake.set_data("B", std::vector<uint8_t>(n * 4, 0x40));
  const auto& api = testkit::FakePlctag::api();
  const int32_t id = api.create_ex("name=B", ignore, nullptr, 0);
  fake.wait_for([&] { return api.status(id) != PLCTAG_STATUS_PENDING; });
  for (auto _ : state) benchmark::DoNotOptimize(transport::read_elements(api, id, tag::DataType::Float32, n));
  state.SetItemsProcessed(state.iterations() * n);
  api.destroy(id);
}
BENCHMARK(BM_ReadElementsFloat32)->Arg(100)->Arg(1000);

// A buffer of n counted texts of 20 characters (past the short-string size).
std::vector<uint8_t> texts_buffer(uint32_t n) {
  std::vector<uint8_t> bytes;
  for (uint32_t i = 0; i < n; ++i) {
    bytes.push_back(20);
    bytes.push_back(0);
    for (int c = 0; c < 20; ++c) bytes.push_back(static_cast<uint8_t>('a' + c));
  }
  return bytes;
}

// Decoding a block read after read: a fresh vector each time, or one storage kept from the last read.
template <bool InPlace>
void read_elements_loop(benchmark::State& state, tag::DataType type) {
  auto& fake = testkit::FakePlctag::instance();
  fake.reset();
  const auto n = static_cast<uint32_t>(state.range(0));
  fake.set_data("B", type == tag::DataType::String ? texts_buffer(n) : std::vector<uint8_t>(n * 4, 0x40));
  const auto& api = testkit::FakePlctag::api();
  const int32_t id = api.create_ex("name=B", ignore, nullptr, 0);
  fake.wait_for([&] { return api.status(id) != PLCTAG_STATUS_PENDING; });
  std::vector<types::PlcValue> kept;
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    if constexpr (InPlace) {
      benchmark::DoNotOptimize(transport::read_elements_into(api, id, type, n, kept));
      benchmark::DoNotOptimize(kept.data());
    } else {
      benchmark::DoNotOptimize(transport::read_elements(api, id, type, n));
    }
  }
  state.counters["allocs_per_read"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * n);
  api.destroy(id);
}
void BM_ReadElementsFresh(benchmark::State& state, tag::DataType type) { read_elements_loop<false>(state, type); }
void BM_ReadElementsInPlace(benchmark::State& state, tag::DataType type) { read_elements_loop<true>(state, type); }
BENCHMARK_CAPTURE(BM_ReadElementsFresh, Float32, tag::DataType::Float32)->Arg(100);
BENCHMARK_CAPTURE(BM_ReadElementsInPlace, Float32, tag::DataType::Float32)->Arg(100);
BENCHMARK_CAPTURE(BM_ReadElementsFresh, String, tag::DataType::String)->Arg(100);
BENCHMARK_CAPTURE(BM_ReadElementsInPlace, String, tag::DataType::String)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
