// Cost of serving packed reads: 10,000 tags through one connection.
#include <benchmark/benchmark.h>

#include "../../tests/plcsim/eip_client.hpp"
#include "cip.hpp"
#include "testkit/plcsim/plcsim.hpp"

using namespace plcsim_test;
using namespace morvane::testkit;

namespace {

constexpr int kTags = 10000;

PlcSimConfig many_tags() {
  PlcSimConfig c;
  c.kind = PlcKind::ControlLogix;
  c.path = "1,0";
  for (int i = 0; i < kTags; ++i) c.tags.push_back(TagSpec{"Tag_" + std::to_string(i), "DINT", {}, {}, {}});
  return c;
}

// One round trip: as many single-tag reads as fit a 4002-byte packet.
void BM_PackedReads(benchmark::State& state) {
  PlcSim sim(many_tags());
  sim.start();
  EipClient c(sim.port());
  c.register_session();
  c.forward_open(true, 4002, Bytes{0x01, 0x00});
  const int per_packet = int(state.range(0));
  int next = 0;
  int64_t reads = 0;
  for (auto _ : state) {
    std::vector<Bytes> reqs;
    for (int i = 0; i < per_packet; ++i) reqs.push_back(read_tag("Tag_" + std::to_string(next++ % kTags)));
    auto reply = c.unit(msp(reqs));
    if (reply.size() < 4 || reply[2] != 0) state.SkipWithError("packet failed");
    reads += per_packet;
  }
  state.SetItemsProcessed(reads);
}
BENCHMARK(BM_PackedReads)->Arg(1)->Arg(100)->Arg(200)->UseRealTime();

// The controller's own work for one packet of 200 reads, without the network.
void BM_ExecutePacket(benchmark::State& state) {
  detail::Controller controller(many_tags());
  detail::Link link;
  std::vector<Bytes> reqs;
  for (int i = 0; i < 200; ++i) reqs.push_back(read_tag("Tag_" + std::to_string(i * 37 % kTags)));
  Bytes packet = msp(reqs);
  for (auto _ : state) {
    auto reply = controller.execute(link, packet, 4002, true);
    benchmark::DoNotOptimize(reply.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 200);
}
BENCHMARK(BM_ExecutePacket);

}  // namespace
BENCHMARK_MAIN();
