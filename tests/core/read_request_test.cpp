#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "logger/capture.hpp"
#include "read_request.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

using namespace morvane;
using namespace std::chrono_literals;
using block_manager::BlockManagerError;
using block_manager::TagRead;
using read_request::ReadUpdate;
using read_request::TagUpdate;
using block_manager::TagValueResult;
using testing_handlers::FakeBlockManager;
using testing_handlers::make_tag;
using testing_handlers::tag_list;
using types::PlcValue;

namespace {

constexpr const char* kRefused = "Block manager mailbox is full, read cycles dropped";

std::vector<log::CapturedEvent> events_of(const log::ScopedCapture& cap, log::Level level, const std::string& message) {
  std::vector<log::CapturedEvent> out;
  for (auto& e : cap.events())
    if (e.level == level && e.message == message) out.push_back(e);
  return out;
}

}  // namespace

TEST(TagUpdateFromRead, QualityAndEventPerOutcome) {
  using Q = host::TagQuality;
  struct Case {
    const char* name;
    block_manager::TagValueResult value;
    ReadUpdate want;
    log::Level level;
    std::string message;
    std::string tag_field;
  };
  const auto codec = transport::TransportError::codec("TagError - PLCTAG_ERR_BAD_DATA");
  const std::vector<Case> cases = {
      {"value", PlcValue(uint16_t{7}), {PlcValue(uint16_t{7}), Q{192}, 1234}, log::Level::Debug, "Updated with U16(7).",
       "A"},
      {"text value quoted", PlcValue(std::string("a\"b")), {PlcValue(std::string("a\"b")), Q{192}, 1234},
       log::Level::Debug, "Updated with String(\"a\\\"b\").", "A"},
      {"timeout", Err(BlockManagerError::timeout()), {std::nullopt, Q{24}, std::nullopt}, log::Level::Warn,
       "Read timeout.", "A"},
      // The field names what the block manager put into the error.
      {"no block", Err(BlockManagerError::not_found_block("from-error")), {std::nullopt, Q{4}, std::nullopt},
       log::Level::Warn, "Bad config.", "from-error"},
      {"transport", Err(BlockManagerError::from_transport(codec)), {std::nullopt, Q{0}, std::nullopt},
       log::Level::Warn, "Codec error Codec error TagError - PLCTAG_ERR_BAD_DATA", "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture cap;
    auto got = read_request::tag_update_from_read(TagRead{make_tag("A"), 1234, c.value});
    EXPECT_EQ(got, c.want);
    auto evs = events_of(cap, c.level, c.message);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].field("tag"), c.tag_field);
    // A failure says where: the tag's device and its address.
    EXPECT_EQ(evs[0].field("device"), c.level == log::Level::Warn ? "PLC1" : "");
    EXPECT_EQ(evs[0].field("gateway"), c.level == log::Level::Warn ? "127.0.0.1:44818" : "");
  }
}

// A device that does not answer: one warning per tag and error, then one a minute with the
// repeats left out, and a line when the tag reads again.
TEST(TagUpdateFromRead, RepeatedWarningsAreLimitedPerTagAndRecoveryIsLogged) {
  rt::ManualClock clock;
  read_request::ReadWarnings warnings(clock);
  log::ScopedCapture cap;
  const auto dev = test::make_device({.name = "Line3", .addr = device::SocketAddrV4{{10, 0, 0, 7}, 44818}});
  const auto a = make_tag("A", tag::DataType::UInt16, dev), b = make_tag("B", tag::DataType::UInt16, dev);
  const auto codec = transport::TransportError::codec("TagError - PLCTAG_ERR_BAD_DATA");
  auto read = [&](const tag::Tag& t, block_manager::TagValueResult v) {
    read_request::tag_update_from_read(TagRead{t, 1, std::move(v)}, log::no_span, &warnings);
  };
  auto lines = [&] {
    std::vector<std::string> out;
    for (const auto& e : cap.events()) {
      if (e.level < log::Level::Info) continue;
      std::string l = e.field("tag") + " " + e.message.value_or("");
      for (const char* f : {"device", "gateway", "repeats"})
        if (e.has_field(f)) l += std::string(" ") + f + "=" + e.field(f);
      out.push_back(l);
    }
    cap.clear();
    return out;
  };
  for (int i = 0; i < 5; ++i) {
    read(a, Err(BlockManagerError::timeout()));
    read(b, Err(BlockManagerError::timeout()));
    clock.advance(10s);
  }
  EXPECT_EQ(lines(), (std::vector<std::string>{"A Read timeout. device=Line3 gateway=10.0.0.7:44818",
                                                "B Read timeout. device=Line3 gateway=10.0.0.7:44818"}));
  clock.advance(10s);  // a minute after the first
  read(a, Err(BlockManagerError::timeout()));
  read(a, Err(BlockManagerError::timeout()));
  EXPECT_EQ(lines(), (std::vector<std::string>{"A Read timeout. device=Line3 gateway=10.0.0.7:44818 repeats=4"}));
  // Another error is logged at once; a good read ends the episode with a line of its own.
  read(b, Err(BlockManagerError::from_transport(codec)));
  read(b, Err(BlockManagerError::from_transport(codec)));
  read(a, PlcValue(uint16_t{1}));
  read(a, PlcValue(uint16_t{2}));
  read(a, Err(BlockManagerError::timeout()));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "B Codec error Codec error TagError - PLCTAG_ERR_BAD_DATA device=Line3 gateway=10.0.0.7:44818",
                         "A Read recovered. device=Line3 gateway=10.0.0.7:44818 repeats=1",
                         "A Read timeout. device=Line3 gateway=10.0.0.7:44818"}));
}

class ReadRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [tx, rx] = rt::channel<TagUpdate>(100);
    host = read_request::UpdateSink(std::move(tx), rt::JoinHandle<void>{});
    updates.emplace(std::move(rx));
  }
  std::optional<TagUpdate> next_update() {
    return rt.block_on([&]() -> asio::awaitable<std::optional<TagUpdate>> {
      auto r = co_await rt::timeout(20s, updates->recv());
      co_return r ? std::move(*r) : std::nullopt;
    }());
  }

  // A handler before a block manager whose mailbox is full, once it warned of its first refused
  // list (t1).
  void start_refusing(rt::ManualClock& clock, FakeBlockManager& bm, read_request::ReadRequestHandle& rr) {
    ASSERT_EQ(bm.handle.try_send(block_manager::Add{tag_list({})}), rt::TrySend::Ok);  // now full
    rr = read_request::spawn_read_request(rt.executor(), bm.handle, host, clock);
    ASSERT_EQ(rr.try_send(tag_list({make_tag("t1")})), rt::TrySend::Ok);
    ASSERT_TRUE(cap.wait_for(kRefused));
  }
  std::vector<log::CapturedEvent> warnings() const { return events_of(cap, log::Level::Warn, kRefused); }

  log::ScopedCapture cap;
  rt::Runtime rt{2};
  read_request::UpdateSink host;
  std::optional<rt::Receiver<TagUpdate>> updates;
};

TEST_F(ReadRequestTest, ReadingsBecomeUpdatesAndOnFlightTagsAreSkipped) {
  FakeBlockManager bm;
  auto rr = read_request::spawn_read_request(rt.executor(), bm.handle, host);
  host.release();
  auto a = make_tag("A"), b = make_tag("B"), c = make_tag("C");
  ASSERT_EQ(rr.try_send(tag_list({a, b, c})), rt::TrySend::Ok);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto m = co_await rt::timeout(20s, bm.mailbox->recv());
    EXPECT_TRUE(m && *m && std::holds_alternative<block_manager::Read>(**m));
    if (!m || !*m) co_return;
    auto read = std::get<block_manager::Read>(std::move(**m));
    EXPECT_EQ(read.tags->size(), 3u);
    // Two batches, as a reader sends what is ready together: the skipped tag among the readings.
    co_await read.results.send(block_manager::ReadBatch{
        read.tags, {{0, 1000, TagValueResult(PlcValue(uint16_t{7}))}, {2, 0, std::nullopt}}});
    co_await read.results.send(
        block_manager::ReadBatch{read.tags, {{1, 1001, TagValueResult(Err(BlockManagerError::timeout()))}}});
  }());
  auto first = next_update();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path(), "A");
  EXPECT_EQ(first->update, (ReadUpdate{PlcValue(uint16_t{7}), host::TagQuality{192}, 1000}));
  auto second = next_update();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path(), "B");
  EXPECT_EQ(second->update, (ReadUpdate{std::nullopt, host::TagQuality{24}, std::nullopt}));
  // Once the handler is gone nothing else arrives: the skipped tag got no update.
  rr.release();
  EXPECT_FALSE(next_update());

  EXPECT_EQ(events_of(cap, log::Level::Debug, "Reading").size(), 3u);
  auto skipped = events_of(cap, log::Level::Trace, "Read on flight, skipping this...");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].field("tag"), "C");
  std::size_t received = 0;
  for (auto& e : cap.events())
    if (e.message && e.message->starts_with("Received read response TagRead { tag: ")) ++received;
  EXPECT_EQ(received, 2u);
}

// The limit spans the handler's cycles: a tag that times out every cycle is warned of once.
TEST_F(ReadRequestTest, ATagFailingEveryCycleIsWarnedOfOnce) {
  rt::ManualClock clock;
  FakeBlockManager bm;
  auto rr = read_request::spawn_read_request(rt.executor(), bm.handle, host, clock);
  auto a = make_tag("A");
  for (int cycle = 0; cycle < 3; ++cycle) {
    ASSERT_EQ(rr.try_send(tag_list({a})), rt::TrySend::Ok);
    rt.block_on([&]() -> asio::awaitable<void> {
      auto m = co_await rt::timeout(20s, bm.mailbox->recv());
      if (!m || !*m) co_return;
      auto read = std::get<block_manager::Read>(std::move(**m));
      co_await read.results.send(
          block_manager::ReadBatch{read.tags, {{0, 1000, TagValueResult(Err(BlockManagerError::timeout()))}}});
    }());
    auto u = next_update();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->update.quality, host::TagQuality{24});
    clock.advance(1s);
  }
  EXPECT_EQ(events_of(cap, log::Level::Warn, "Read timeout.").size(), 1u);
}

// A full block manager costs the cycle, never silently: one WARN per second at most, with the
// number of lists refused since the last one.
TEST(RefusedReads, CountsAndPacesWarnings) {
  using std::chrono::steady_clock;
  read_request::RefusedReads r;
  const steady_clock::time_point t0{};
  EXPECT_EQ(r.refused(t0), std::optional<uint64_t>(1));  // the first one at once
  EXPECT_EQ(r.refused(t0 + 10ms), std::nullopt);
  EXPECT_EQ(r.refused(t0 + 999ms), std::nullopt);
  EXPECT_EQ(r.due(t0 + 999ms), std::nullopt);
  EXPECT_EQ(r.refused(t0 + 1s), std::optional<uint64_t>(3));
  // An accepted list after the second reports what was left over.
  EXPECT_EQ(r.refused(t0 + 1500ms), std::nullopt);
  EXPECT_EQ(r.due(t0 + 1900ms), std::nullopt);
  EXPECT_EQ(r.due(t0 + 2s), std::optional<uint64_t>(1));
  EXPECT_EQ(r.due(t0 + 5s), std::nullopt);  // nothing pending
  EXPECT_EQ(r.refused(t0 + 5s), std::optional<uint64_t>(1));
  EXPECT_EQ(r.refused(t0 + 5s), std::nullopt);
  EXPECT_EQ(r.take_pending(), 1u);
}

TEST_F(ReadRequestTest, ListsRefusedByAFullBlockManagerAreWarnedWithTheirCount) {
  rt::ManualClock clock;
  FakeBlockManager bm(1);
  read_request::ReadRequestHandle rr;
  ASSERT_NO_FATAL_FAILURE(start_refusing(clock, bm, rr));
  EXPECT_EQ(warnings().at(0).field("cycles"), "1");
  // Inside the second: counted, reported when the handler ends.
  ASSERT_EQ(rr.try_send(tag_list({make_tag("t2")})), rt::TrySend::Ok);
  ASSERT_EQ(rr.try_send(tag_list({make_tag("t3")})), rt::TrySend::Ok);
  auto task = rr.task();
  rr.release();
  ASSERT_TRUE(task.blocking_join_for(20s));
  ASSERT_EQ(warnings().size(), 2u);
  EXPECT_EQ(warnings()[1].field("cycles"), "2");
  EXPECT_EQ(warnings()[1].level, log::Level::Warn);
}

// The stop aborts the handler: lists refused inside the last second are still reported.
TEST_F(ReadRequestTest, ListsRefusedBeforeAnAbortAreWarnedOnTheWayOut) {
  rt::ManualClock clock;
  FakeBlockManager bm(1);
  read_request::ReadRequestHandle rr;
  ASSERT_NO_FATAL_FAILURE(start_refusing(clock, bm, rr));
  ASSERT_EQ(rr.try_send(tag_list({make_tag("t2")})), rt::TrySend::Ok);
  ASSERT_EQ(rr.try_send(tag_list({make_tag("t3")})), rt::TrySend::Ok);
  // t3's "Reading" line comes after t2 was refused; t3 itself may be refused before the abort.
  ASSERT_TRUE(cap.wait_until([](const std::vector<log::CapturedEvent>& evs) {
    return std::any_of(evs.begin(), evs.end(),
                       [](const auto& e) { return e.message == "Reading" && e.field("tag") == "t3"; });
  }));
  // The handle keeps the mailbox open, so only the abort can end the task.
  rr.abort();
  ASSERT_TRUE(rr.task().blocking_join_for(20s));
  rr.release();
  ASSERT_EQ(warnings().size(), 2u);
  const auto cycles = warnings()[1].field("cycles");
  EXPECT_TRUE(cycles == "1" || cycles == "2") << cycles;
}
