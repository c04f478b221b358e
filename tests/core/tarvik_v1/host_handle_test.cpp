#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "host_link/api/codec.hpp"
#include "host_link/api/handle.hpp"
#include "host_link/api/stream.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/node_peer.hpp"
#include "tarvik_v1/host_handle.hpp"

using namespace morvane;
using namespace std::chrono_literals;
using host::AddIdMapEvent;
using host::OutgoingEvent;
using host::TagQuality;
using host::TagTimestamp;
using host::TagUpdateData;
using host::TagUpdateEvent;
using host::TagValue;
using read_request::ReadUpdate;
using types::PlcValue;

namespace {

using NodeEnd = test::NodePeer;

}  // namespace

TEST(HostHandle, ConvertsValuesAndPublishesEachShape) {
  rt::Runtime rt{2};
  auto [module_end, node_end] = host::memory_stream_pair(rt.executor());
  NodeEnd node{node_end, host::FrameBuffer()};
  auto started = host::start_api_actor(module_end);
  auto handle = tarvik_v1::spawn_tarvik_handle(rt.executor(), started.api);

  const std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
  auto send = [&](std::string path, ReadUpdate u) {
    ASSERT_EQ(handle.try_send(read_request::TagUpdate{std::move(path), std::move(u)}), rt::TrySend::Ok);
  };
  send("U64", {PlcValue(u64_max), TagQuality{192}, 1'700'000'000'123});
  send("F32", {PlcValue(0.1f), TagQuality{192}, 5});
  send("Bad", {std::nullopt, TagQuality{24}, std::nullopt});
  send("NoQuality", {PlcValue(true), std::nullopt, 7});       // a shape the reader never makes: dropped
  send("TimeAlone", {std::nullopt, TagQuality{192}, 7});      // likewise
  send("Str", {PlcValue(std::string("on")), TagQuality{192}, std::nullopt});
  send("I64", {PlcValue(std::int64_t{-3}), std::nullopt, std::nullopt});

  rt.block_on([&]() -> asio::awaitable<void> {
    auto expect = [&](OutgoingEvent want) -> asio::awaitable<void> {
      auto got = co_await node.next_event();
      EXPECT_TRUE(got);
      if (got) EXPECT_EQ(*got, want);
    };
    co_await expect(AddIdMapEvent{0, "U64"});
    // About 1.8e19, not a negative number.
    co_await expect(TagUpdateEvent{0, TagUpdateData{TagValue(18446744073709551615.0), TagQuality{192},
                                                    TagTimestamp::from_millis(1'700'000'000'123)}});
    co_await expect(AddIdMapEvent{1, "F32"});
    // The single-precision value widened, not 0.1 rounded anew (the two differ).
    static_assert(static_cast<double>(0.1f) != 0.1);
    co_await expect(TagUpdateEvent{1, TagUpdateData{TagValue(static_cast<double>(0.1f)), TagQuality{192},
                                                    TagTimestamp::from_millis(5)}});
    co_await expect(AddIdMapEvent{2, "Bad"});
    co_await expect(TagUpdateEvent{2, TagUpdateData{std::nullopt, TagQuality{24}, std::nullopt}});
    co_await expect(AddIdMapEvent{3, "Str"});
    co_await expect(TagUpdateEvent{3, TagUpdateData{TagValue("on"), TagQuality{192}, std::nullopt}});
    co_await expect(AddIdMapEvent{4, "I64"});
    co_await expect(TagUpdateEvent{4, TagUpdateData{TagValue(-3.0), std::nullopt, std::nullopt}});
  }());

  tarvik_v1::abort_task(handle);
}

// With the host link gone every update fails; the handle drops them and keeps taking more
// (well past its mailbox's room), instead of stopping and leaving its senders waiting.
TEST(HostHandle, KeepsDrainingAfterTheHostLinkEnded) {
  rt::Runtime rt{2};
  auto [module_end, node_end] = host::memory_stream_pair(rt.executor());
  auto started = host::start_api_actor(module_end);
  auto handle = tarvik_v1::spawn_tarvik_handle(rt.executor(), started.api);
  node_end->close();
  ASSERT_TRUE(started.actor.blocking_join_for(20s));
  ASSERT_FALSE(started.api.send_tag_update("A", TagQuality{24}));

  const bool all_taken = rt.block_on([&]() -> asio::awaitable<bool> {
    auto sends = [&]() -> asio::awaitable<bool> {
      for (std::size_t i = 0; i < 2 * tarvik_v1::kTarvikHandleMailbox; ++i)
        if (!co_await handle.send(read_request::TagUpdate{"A", ReadUpdate{std::nullopt, TagQuality{24}, std::nullopt}}))
          co_return false;
      co_return true;
    };
    auto r = co_await rt::timeout(20s, sends());
    co_return r && *r;
  }());
  EXPECT_TRUE(all_taken);
  EXPECT_FALSE(handle.is_finished());
  tarvik_v1::abort_task(handle);
}
