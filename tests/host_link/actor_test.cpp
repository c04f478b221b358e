#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "host_link/api/codec.hpp"
#include "host_link/api/handle.hpp"
#include "host_link/api/log_records.hpp"
#include "host_link/api/module_service.hpp"
#include "logger/capture.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "runtime/time.hpp"
#include "support/bytes.hpp"
#include "support/node_codec.hpp"
#include "support/node_peer.hpp"
#include "support/runtime.hpp"

using namespace morvane;
using namespace morvane::host;
using namespace morvane::test;
using namespace std::chrono_literals;
using schema::Value;

namespace {

using Node = test::NodePeer;

std::string error_text_of(const ReplyMessage& r) {
  auto a = decode_empty_reply(r.payload);
  if (!a || *a) return "<not an error>";
  return a->error();
}

// Records what the actor asks of the log service; can be told to fail.
struct FakeLogService final : LogService {
  std::mutex m;
  std::vector<std::uint32_t> subscribed, cancelled;
  rt::WeakSender<ActorCommand> actor;
  bool fail = false;
  morvane::Result<void, std::string> subscribe(const SubscribeRequest& sub, rt::WeakSender<ActorCommand> a,
                                               const log::Span&) override {
    std::lock_guard lk(m);
    if (fail) return Err{std::string("Error creating log subscription: SendError")};
    subscribed.push_back(sub.id);
    actor = std::move(a);
    return ok();
  }
  morvane::Result<void, std::string> cancel(std::uint32_t id, const log::Span&) override {
    std::lock_guard lk(m);
    if (fail) return Err{std::string("Error sending cancel log subscription")};
    cancelled.push_back(id);
    return ok();
  }
};

// The module's end of a node that can stop reading: writes wait while the gate is shut.
class GatedStream final : public ByteStream {
 public:
  explicit GatedStream(ByteStreamPtr inner) : inner_(std::move(inner)) {}
  asio::awaitable<IoResult> read_some(asio::mutable_buffer b) override { return inner_->read_some(b); }
  asio::awaitable<IoResult> write_some(asio::const_buffer b) override {
    while (shut_) {
      waiting_ = true;
      co_await open_.wait();
    }
    co_return co_await inner_->write_some(b);
  }
  void close() override {
    open();
    inner_->close();
  }
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  void shut() { shut_ = true; }
  void open() {
    shut_ = false;
    open_.notify();
  }
  bool waiting() const { return waiting_; }

 private:
  ByteStreamPtr inner_;
  std::atomic<bool> shut_{false}, waiting_{false};
  rt::Notify open_;
};

class ActorTest : public ::testing::Test {
 protected:
  void start(std::vector<std::uint8_t> leftover = {}, std::shared_ptr<LogService> logs = nullptr,
             std::vector<SubscribeRequest> initial = {}, std::size_t max_queued_updates = OutgoingUpdates::kDefaultBound) {
    auto [module_end, node_end] = memory_stream_pair(rt.executor());
    node.stream = node_end;
    gate = std::make_shared<GatedStream>(module_end);
    auto started = start_api_actor(std::static_pointer_cast<ByteStream>(gate), ApiActorOptions{.leftover = std::move(leftover),
                                                         .initial_subscriptions = std::move(initial),
                                                         .log_service = std::move(logs),
                                                         .max_queued_updates = max_queued_updates});
    actor = started.actor;
    api.emplace(std::move(started.api));
  }
  // Returns once the actor has taken every command posted before the call (commands are taken
  // in order, and the node sees this request only after that).
  void sync() {
    auto rx = api->send_request(TagReadRequest{Value("sync")});
    ASSERT_TRUE(rx);
    run([&]() -> asio::awaitable<void> {
      auto m = co_await node.recv();
      EXPECT_TRUE(m && std::holds_alternative<NodeRequestMessage>(*m));
    }());
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return rt.block_on(std::move(a));
  }
  HostResult<void> finish() {
    auto r = actor.blocking_join_for(20s);
    EXPECT_TRUE(r.has_value());
    if (!r || !*r) return Err{HostApiError::unknown_data()};
    return **r;
  }

  rt::Runtime rt{2};
  Node node;
  std::shared_ptr<GatedStream> gate;
  ApiActorJoin actor;
  std::optional<ApiHandle> api;
};

TEST_F(ActorTest, RequestIdsRepliesAndUnknownIds) {
  log::ScopedCapture cap;
  host::testing::set_next_request_id(0);
  start();
  auto first = api->send_request(load_config_request("config", "plc1"));
  auto second = api->send_request(TagReadRequest{Value()});
  ASSERT_TRUE(first && second);
  run([&]() -> asio::awaitable<void> {
    auto a = co_await node.recv();
    auto b = co_await node.recv();
    EXPECT_EQ(std::get<NodeRequestMessage>(*a).id, 0u);
    EXPECT_EQ(std::get<NodeRequestMessage>(*b).id, 1u);
    co_await node.send(OutgoingReplyMessage{99, ApiResult(ApiResponse(TagWriteResponse{}))});
    co_await node.send(OutgoingReplyMessage{1, ApiResult(Err{std::string("no")})});
    co_await node.send(OutgoingReplyMessage{0, ApiResult(ApiResponse(CallMethodResponse{Value(std::int8_t{3})}))});
    auto p1 = co_await second->recv();
    auto p0 = co_await first->recv();
    EXPECT_EQ(into_outcome(decode_value_reply(*p0)).value(), Value(std::int8_t{3}));
    EXPECT_EQ(into_outcome(decode_value_reply(*p1)).error().to_string(), "api error: no");
  }());
  auto evs = cap.events();
  auto unknown = std::find_if(evs.begin(), evs.end(), [](auto& e) { return e.message == "Unknown reply ID"; });
  ASSERT_NE(unknown, evs.end());
  EXPECT_EQ(unknown->target, "main");
  EXPECT_EQ(unknown->field("handle"), "99");

  // After a wrap-around a pending id is skipped, not replaced.
  host::testing::set_next_request_id(0xFFFFFFFFu);
  auto old_req = api->send_request(TagReadRequest{Value()});
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(std::get<NodeRequestMessage>(*co_await node.recv()).id, 0xFFFFFFFFu);
  }());
  host::testing::set_next_request_id(0xFFFFFFFFu);
  auto new_req = api->send_request(TagReadRequest{Value()});
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(std::get<NodeRequestMessage>(*co_await node.recv()).id, 0u);
    co_await node.send(OutgoingReplyMessage{0xFFFFFFFFu, ApiResult(Err{std::string("old")})});
    co_await node.send(OutgoingReplyMessage{0, ApiResult(Err{std::string("new")})});
    EXPECT_EQ(into_outcome(decode_empty_reply(*co_await old_req->recv())).error().to_string(), "api error: old");
    EXPECT_EQ(into_outcome(decode_empty_reply(*co_await new_req->recv())).error().to_string(), "api error: new");
  }());
  api.reset();
  EXPECT_TRUE(finish());
  EXPECT_TRUE(cap.contains("API dropped, terminating worker"));
  run([&]() -> asio::awaitable<void> { EXPECT_FALSE(co_await node.recv()); }());  // stream closed
}

TEST_F(ActorTest, EveryDecodableRequestGetsExactlyOneReply) {
  // A request already buffered with the handshake response is the first API frame.
  start(hex("00 00 00 06 00 00 00 00 02 02"));  // unknown namespace
  run([&]() -> asio::awaitable<void> {
    auto r2 = co_await node.recv_reply();
    EXPECT_EQ(r2.id, 2u);
    EXPECT_EQ(error_text_of(r2), "Unsupported request");
    ::testing::internal::CaptureStdout();
    co_await node.send(NodeOutRequestMessage{1, IncomingCallMethodRequest{"getAllDevices", {{"\"a\nb\""}}}});
    auto r1 = co_await node.recv_reply();
    // Printed (one line, the node's line break escaped) before it was rejected.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "getAllDevices(\"a\\nb\")\n");
    EXPECT_EQ(r1.id, 1u);
    EXPECT_EQ(error_text_of(r1), "No request handle registered, request rejected");
  }());
  auto requests = api->subscribe_requests();
  ASSERT_TRUE(requests);
  EXPECT_EQ(api->subscribe_requests().error().to_string(),
            "unable to call API: Only one request handler can be active at any time");
  sync();
  run([&]() -> asio::awaitable<void> {
    co_await node.send(NodeOutRequestMessage{3, IncomingTagWriteRequest{"P", TagValue(1.0)}});
    co_await node.send(NodeOutRequestMessage{4, IncomingCallMethodRequest{"m", {{"1"}}}});
    auto w = co_await requests->recv();
    auto c = co_await requests->recv();
    EXPECT_EQ(std::get<IncomingTagWriteRequest>(w->data).path, "P");
    reply_ok(std::move(w->handle));
    c.reset();  // dropped unanswered
    auto r3 = co_await node.recv_reply();
    auto r4 = co_await node.recv_reply();
    EXPECT_EQ(r3.id, 3u);
    EXPECT_EQ(r3.payload, hex("01"));
    EXPECT_EQ(r4.id, 4u);
    EXPECT_EQ(error_text_of(r4), "Request handle has been dropped");
  }());
  requests = Err{HostApiError::unknown_data()};  // drop the subscription
  sync();
  run([&]() -> asio::awaitable<void> {
    co_await node.send(NodeOutRequestMessage{5, IncomingTagWriteRequest{"P", TagValue()}});
    EXPECT_EQ(error_text_of(co_await node.recv_reply()), "No request handle registered, request rejected");
    // An undecodable message (kind 3) ends the actor.
    co_await node.write_raw(hex("00 00 00 01 03"));
  }());
  auto end = finish();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), HostApiError::Kind::UnknownData);
}

TEST_F(ActorTest, EndOfStreamClosesPendingRepliesAndSubscriptions) {
  start();
  auto events = api->subscribe_events();
  ASSERT_TRUE(events);
  auto pending = api->send_request(TagReadRequest{Value()});
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await node.recv());
    co_await node.send(NodeOutEventMessage{ModuleStopEvent{}});
    auto e = co_await events->recv();
    EXPECT_TRUE(e && std::holds_alternative<HostModuleStop>(*e));
    node.stream->close();
    EXPECT_FALSE(co_await pending->recv());
    EXPECT_FALSE(co_await events->recv());
  }());
  auto end = finish();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), HostApiError::Kind::ConnectionClosed);
  EXPECT_EQ(api->send_request(TagReadRequest{Value()}).error().to_string(), "API actor channel has been closed");
  EXPECT_EQ(api->send_tag_update("A", TagValue(1.0)).error().to_string(), "API actor channel has been closed");
  events = Err{HostApiError::unknown_data()};
  EXPECT_EQ(api->subscribe_events().error().kind(), HostApiError::Kind::ChannelClosed);
}

TEST_F(ActorTest, StreamEndingInsideAFrameIsAConnectionError) {
  start();
  run([&]() -> asio::awaitable<void> {
    co_await node.write_raw(hex("00 00 00 09 01"));
    node.stream->close();
  }());
  auto end = finish();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().to_string(), "api connection error: bytes remaining on stream");
}

TEST_F(ActorTest, ReplacedEventSubscriberAndIncomingIdMap) {
  start();
  auto first = api->subscribe_events();
  ASSERT_TRUE(first);
  EXPECT_FALSE(api->subscribe_events());
  first = Err{HostApiError::unknown_data()};
  auto second = api->subscribe_events();
  ASSERT_TRUE(second);
  sync();
  run([&]() -> asio::awaitable<void> {
    co_await node.send(NodeOutEventMessage{TagIdMapEvent{{{0, "A"}, {0xFFFFFFFFu, "Z"}, {2, "B"}, {2, "C"}}}});
    auto sample = TagData{TagValue(1.0), TagQuality{192}, TagTimestamp::from_millis(1)};
    co_await node.send(NodeOutEventMessage{TagUpdatesEvent{{{1, sample, {}}, {2, sample, {}}, {0xFFFFFFFFu, sample, {}}, {5, sample, {}}}}});
    co_await node.send(NodeOutEventMessage{TagUpdatesEvent{{{7, sample, {}}}}});
    auto e = co_await second->recv();
    auto& ups = std::get<HostTagUpdates>(*e).updates;
    EXPECT_EQ(ups.size(), 2u);
    if (ups.size() != 2) co_return;
    EXPECT_EQ(ups[0].path, "C");
    EXPECT_EQ(ups[1].path, "Z");
    auto empty = co_await second->recv();
    EXPECT_TRUE(std::get<HostTagUpdates>(*empty).updates.empty());
  }());
  second = Err{HostApiError::unknown_data()};
  api.reset();
  EXPECT_TRUE(finish());
}

TEST_F(ActorTest, OutgoingTagIdsAndClearing) {
  log::ScopedCapture cap;
  start();
  auto events = api->subscribe_events();
  ASSERT_TRUE(api->send_tag_update("A", TagValue(1.0)));
  ASSERT_TRUE(api->send_tag_update("B", TagValue(2.0), TagQuality{192}));
  ASSERT_TRUE(api->send_tag_update("A", TagQuality{24}));
  // A date the wire cannot carry is refused to the caller; the link goes on.
  auto bad = api->send_tag_update("C", TagValue(1.0), TagQuality{192}, TagTimestamp{-5, 0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), HostApiError::Kind::SchemaError);
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await node.recv_event(), OutgoingEvent(AddIdMapEvent{0, "A"}));
    EXPECT_EQ(std::get<TagUpdateEvent>(co_await node.recv_event()).id, 0u);
    EXPECT_EQ(co_await node.recv_event(), OutgoingEvent(AddIdMapEvent{1, "B"}));
    EXPECT_EQ(std::get<TagUpdateEvent>(co_await node.recv_event()).id, 1u);
    EXPECT_EQ(co_await node.recv_event(),
              OutgoingEvent(TagUpdateEvent{0, TagUpdateData{std::nullopt, TagQuality{24}, std::nullopt}}));
    co_await node.send(NodeOutEventMessage{NewModelEvent{}});
    EXPECT_EQ(co_await node.recv_event(), OutgoingEvent(ClearIdMapEvent{}));
    EXPECT_TRUE(api->send_tag_update("B", TagValue(3.0)));
    EXPECT_EQ(co_await node.recv_event(), OutgoingEvent(AddIdMapEvent{0, "B"}));
    EXPECT_EQ(std::get<TagUpdateEvent>(co_await node.recv_event()).id, 0u);
    co_await node.send(NodeOutEventMessage{TagModelEvent{}});
    EXPECT_EQ(co_await node.recv_event(), OutgoingEvent(ClearIdMapEvent{}));
    auto model = co_await events->recv();
    EXPECT_TRUE(model && std::holds_alternative<HostTagModel>(*model));
  }());
  // Every event but a log record is logged as it leaves, with its debug form.
  std::vector<std::string> sent;
  for (const auto& e : cap.events())
    if (e.message == "Sending event") sent.push_back(e.field("event"));
  ASSERT_EQ(sent.size(), 9u);
  EXPECT_EQ(sent[0], debug_string(OutgoingEvent(AddIdMapEvent{0, "A"})));
  EXPECT_EQ(sent[5], debug_string(OutgoingEvent(ClearIdMapEvent{})));
  EXPECT_EQ(sent[8], debug_string(OutgoingEvent(ClearIdMapEvent{})));
  events = Err{HostApiError::unknown_data()};
  api.reset();
  EXPECT_TRUE(finish());
}

// A caller's cells keep each path's id: taken from there while the map stands, found again
// (and announced again) once the node has had the map emptied.
TEST_F(ActorTest, BatchedUpdatesKeepTheirIdsInTheCallersCellsUntilAClearing) {
  start();
  auto events = api->subscribe_events();
  std::atomic<std::uint64_t> a_cell{0}, b_cell{0};
  auto batch = [&](double v) {
    std::vector<ApiHandle::PathUpdate> ups;
    ups.push_back({"A", TagUpdateData{TagValue(v), TagQuality{192}, std::nullopt}, &a_cell});
    ups.push_back({"B", TagUpdateData{TagValue(v), TagQuality{192}, std::nullopt}, &b_cell});
    return api->send_update_batch(ups);
  };
  ASSERT_TRUE(api->send_tag_update("B", TagValue(0.0)));  // known before the cell is
  ASSERT_TRUE(batch(1.0));
  const auto a_first = a_cell.load(), b_first = b_cell.load();
  EXPECT_NE(a_first, 0u);
  EXPECT_NE(b_first, 0u);
  ASSERT_TRUE(batch(2.0));
  EXPECT_EQ(a_cell.load(), a_first);
  // A cell naming an id the map never gave: the generation tells it apart, the path is found.
  std::atomic<std::uint64_t> foreign{(std::uint64_t{0} << 32) | 7};
  std::vector<ApiHandle::PathUpdate> one;
  one.push_back({"A", TagUpdateData{TagValue(2.5), std::nullopt, std::nullopt}, &foreign});
  ASSERT_TRUE(api->send_update_batch(one));
  EXPECT_EQ(foreign.load(), a_first);
  run([&]() -> asio::awaitable<void> {
    auto id_of = [](const OutgoingEvent& e) { return std::get<TagUpdateEvent>(e).id; };
    EXPECT_EQ(co_await node.recv_event(), OutgoingEvent(AddIdMapEvent{0, "B"}));
    EXPECT_EQ(id_of(co_await node.recv_event()), 0u);
    EXPECT_EQ(co_await node.recv_event(), OutgoingEvent(AddIdMapEvent{1, "A"}));
    for (std::uint32_t id : {1u, 0u, 1u, 0u, 1u}) EXPECT_EQ(id_of(co_await node.recv_event()), id);
    co_await node.send(NodeOutEventMessage{NewModelEvent{}});
    EXPECT_EQ(co_await node.recv_event(), OutgoingEvent(ClearIdMapEvent{}));
    EXPECT_TRUE(batch(3.0));
    EXPECT_EQ(co_await node.recv_event(), OutgoingEvent(AddIdMapEvent{0, "A"}));
    EXPECT_EQ(id_of(co_await node.recv_event()), 0u);
    EXPECT_EQ(co_await node.recv_event(), OutgoingEvent(AddIdMapEvent{1, "B"}));
    EXPECT_EQ(id_of(co_await node.recv_event()), 1u);
  }());
  EXPECT_NE(a_cell.load(), a_first);
  events = Err{HostApiError::unknown_data()};
  api.reset();
  EXPECT_TRUE(finish());
}

TEST_F(ActorTest, UndecodableEventsAreWarnedAndSkipped) {
  log::ScopedCapture cap;
  start();
  auto events = api->subscribe_events();
  ASSERT_TRUE(events);
  sync();
  run([&]() -> asio::awaitable<void> {
    // An event of a namespace the module does not know, then one it does.
    co_await node.write_raw(hex("00 00 00 03 02 0C 00"));
    co_await node.send(NodeOutEventMessage{ModuleStopEvent{}});
    auto stop = co_await events->recv();
    EXPECT_TRUE(stop && std::holds_alternative<HostModuleStop>(*stop));
  }());
  EXPECT_EQ(cap.count("Unsupported event received, ignoring"), 1u);
  events = Err{HostApiError::unknown_data()};
  api.reset();
  EXPECT_TRUE(finish());
}

TEST(OutgoingTagIds, ClearingIsAnnouncedOrWarnedWhenTheActorIsGone) {
  log::ScopedCapture cap;
  for (bool actor_alive : {true, false}) {
    OutgoingTagIds ids;
    ids.ids = {{"A", 0}, {"B", 1}};
    auto [tx, rx] = rt::unbounded_channel<ActorCommand>();
    auto weak = tx.weak();
    std::optional<rt::Sender<ActorCommand>> keep(std::move(tx));
    if (!actor_alive) keep.reset();
    clear_outgoing_ids(ids, weak, log::no_span);
    EXPECT_TRUE(ids.ids.empty());
    auto c = rx.try_recv();
    ASSERT_EQ(c.has_value(), actor_alive);
    if (c) EXPECT_EQ(std::get<EventCommand>(c->v).event, OutgoingEvent(ClearIdMapEvent{}));
    EXPECT_EQ(cap.count("Error sending ClearIdMap event to bootstrap, channel has been closed"),
              actor_alive ? 0u : 1u);
  }
}

TEST_F(ActorTest, ConcurrentSendersAndClearingsKeepIdsConsistent) {
  start();
  constexpr int kThreads = 4, kPaths = 50, kRounds = 20;
  std::atomic<bool> go{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r)
        for (int p = 0; p < kPaths; ++p) (void)api->send_tag_update("path" + std::to_string((p + t * 7) % kPaths), TagValue(double(r)));
    });
  }
  go = true;
  // The node starts new models while the senders publish.
  std::thread clearer([&] {
    for (int i = 0; i < 5; ++i) {
      rt.block_on([&]() -> asio::awaitable<void> { co_await node.send(NodeOutEventMessage{NewModelEvent{}}); }());
      std::this_thread::sleep_for(1ms);
    }
  });
  for (auto& s : senders) s.join();
  clearer.join();
  const std::size_t updates = kThreads * kPaths * kRounds;
  run([&]() -> asio::awaitable<void> {
    // What the node knows: id -> path since the last ClearIdMap.
    std::map<std::uint32_t, std::string> known;
    std::set<std::string> paths;
    std::size_t seen = 0, clears = 0;
    while (seen < updates || clears < 5) {
      auto m = co_await node.recv();
      if (!m) break;
      auto& ev = *std::get<NodeEventMessage>(*m).event;
      if (std::holds_alternative<ClearIdMapEvent>(ev)) {
        known.clear();
        paths.clear();
        ++clears;
      } else if (auto add = std::get_if<AddIdMapEvent>(&ev)) {
        EXPECT_EQ(add->id, known.size()) << "ids are handed out in order";
        EXPECT_TRUE(paths.insert(add->path).second) << "one id per path: " << add->path;
        known[add->id] = add->path;
      } else {
        auto& up = std::get<TagUpdateEvent>(ev);
        EXPECT_TRUE(known.contains(up.id)) << "update by an id the node does not know: " << up.id;
        ++seen;
      }
    }
    EXPECT_EQ(seen, updates);
    EXPECT_EQ(clears, 5u);
  }());
  api.reset();
  EXPECT_TRUE(finish());
}

// Below the bound each update is a command; past it updates gather in one batch, the newest of
// each tag in the order tags first came, with the ids announced meanwhile.
TEST(OutgoingUpdatesTest, PastTheBoundTheNewestOfEachTagIsKept) {
  auto [tx, receiver] = rt::unbounded_channel<ActorCommand>();
  auto rx = std::move(receiver);
  OutgoingUpdates q;
  q.set_bound(3);
  auto update = [](std::uint32_t id, double v) { return TagUpdateEvent{id, TagUpdateData{TagValue(v), std::nullopt, std::nullopt}}; };
  // What the channel holds, one word a command: u<id>=<value>, add<id>, or [batch: ...].
  auto drain = [&] {
    std::string out;
    while (auto c = rx.try_recv()) {
      if (!out.empty()) out += " ";
      if (auto* u = std::get_if<TagUpdateCommand>(&c->v)) {
        out += fmt::format("u{}={}", u->event.id, *u->event.data.value->as_float());
        q.taken();
      } else if (auto* e = std::get_if<EventCommand>(&c->v)) {
        out += fmt::format("add{}", std::get<AddIdMapEvent>(e->event).id);
      } else {
        UpdateBatch b = q.take(*std::get<UpdateBatchCommand>(c->v).batch);
        out += "[";
        for (auto& a : b.added) out += fmt::format("add{} ", a.id);
        for (auto& u : b.events) out += fmt::format("u{}={} ", u.id, *u.data.value->as_float());
        out += fmt::format("dropped {}]", b.dropped);
      }
    }
    return out;
  };
  for (auto [id, v] : std::vector<std::pair<std::uint32_t, double>>{{0, 1}, {1, 1}, {0, 2}, {2, 1}, {0, 3}, {1, 2}, {0, 4}})
    ASSERT_TRUE(q.post(tx, update(id, v)));
  ASSERT_TRUE(q.post_id(tx, AddIdMapEvent{3, "D"}));
  ASSERT_TRUE(q.post(tx, update(3, 1)));
  EXPECT_EQ(q.queued(), 3u);
  EXPECT_EQ(drain(), "u0=1 u1=1 u0=2 [add3 u2=1 u0=4 u1=2 u3=1 dropped 1]");
  // Taken: updates travel one by one again, and ids are announced at once.
  ASSERT_TRUE(q.post_id(tx, AddIdMapEvent{4, "E"}));
  ASSERT_TRUE(q.post(tx, update(4, 1)));
  EXPECT_EQ(drain(), "add4 u4=1");
  // A closed batch takes no more: later updates start the next one, behind what came between.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.post(tx, update(0, i)));
  q.close_batch();
  ASSERT_TRUE(q.post(tx, update(0, 9)));
  EXPECT_EQ(drain(), "u0=0 u0=1 u0=2 [u0=3 dropped 0] [u0=9 dropped 0]");
  // A closed channel refuses, and nothing is counted.
  { auto gone = std::move(rx); }
  q.set_bound(100);
  EXPECT_FALSE(q.post(tx, update(0, 1)));
  EXPECT_EQ(q.queued(), 0u);
}

// A node that stops reading: the module queues the bound plus one update per tag, the node then
// gets the newest value of each, and nothing but older updates is dropped.
TEST_F(ActorTest, ANodeThatStopsReadingGetsTheNewestUpdateOfEachTag) {
  log::ScopedCapture cap;
  constexpr std::size_t kBound = 10;
  constexpr int kTags = 3, kRounds = 1000;
  start({}, nullptr, {}, kBound);
  gate->shut();
  auto first = api->send_request(TagReadRequest{Value("first")});
  ASSERT_TRUE(first);
  // The actor's first write now waits at the gate: everything below queues behind it.
  ASSERT_TRUE(test::eventually([&] { return gate->waiting(); }, 20s));
  std::optional<ReplyReceiver> middle;
  for (int r = 0; r < kRounds; ++r) {
    for (int t = 0; t < kTags; ++t) ASSERT_TRUE(api->send_tag_update("tag" + std::to_string(t), TagValue(double(r))));
    if (r == kRounds / 2) middle = *api->send_request(TagReadRequest{Value("middle")});
  }
  // A tag first published while the queue is full is announced before its update.
  ASSERT_TRUE(api->send_tag_update("late", TagValue(7.0)));
  auto last = api->send_request(TagReadRequest{Value("last")});
  EXPECT_EQ(api->outgoing_tag_ids()->updates.queued(), kBound);
  gate->open();

  run([&]() -> asio::awaitable<void> {
    std::vector<std::string> requests;
    std::map<std::uint32_t, std::string> known;
    std::map<std::string, std::vector<double>> values;
    std::size_t updates = 0;
    while (requests.size() < 3) {
      auto m = co_await node.recv();
      if (!m) break;
      if (auto* req = std::get_if<NodeRequestMessage>(&*m)) {
        requests.push_back(req->request ? debug_string(*req->request) : std::string());
        continue;
      }
      auto& ev = *std::get<NodeEventMessage>(*m).event;
      if (auto* add = std::get_if<AddIdMapEvent>(&ev)) {
        EXPECT_TRUE(known.emplace(add->id, add->path).second);
      } else {
        auto& up = std::get<TagUpdateEvent>(ev);
        EXPECT_TRUE(known.contains(up.id)) << "update by an id the node does not know: " << up.id;
        values[known[up.id]].push_back(*up.data.value->as_float());
        ++updates;
      }
    }
    EXPECT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[0].find("first"), std::string::npos);
    EXPECT_NE(requests[1].find("middle"), std::string::npos);
    EXPECT_NE(requests[2].find("last"), std::string::npos);
    EXPECT_EQ(updates, kBound + kTags + 1);
    for (int t = 0; t < kTags; ++t) {
      const auto& v = values["tag" + std::to_string(t)];
      EXPECT_FALSE(v.empty());
      if (v.empty()) continue;
      EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
      EXPECT_EQ(v.back(), kRounds - 1);
    }
    EXPECT_EQ(values["late"], std::vector<double>{7.0});
  }());
  auto events = cap.events();
  auto warn = std::find_if(events.begin(), events.end(),
                           [](auto& e) { return e.message == "Outgoing queue full, older tag updates dropped"; });
  ASSERT_NE(warn, events.end());
  EXPECT_EQ(warn->level, log::Level::Warn);
  EXPECT_EQ(warn->field("dropped"), std::to_string(kTags * kRounds + 1 - (kBound + kTags + 1)));
  api.reset();
  EXPECT_TRUE(finish());
}

TEST_F(ActorTest, LogRequestsGoToTheLogService) {
  log::ScopedCapture cap;
  auto logs = std::make_shared<FakeLogService>();
  start({}, logs, {SubscribeRequest{1, 2, nullptr, nullptr}});
  {
    std::lock_guard lk(logs->m);
    EXPECT_EQ(logs->subscribed, std::vector<std::uint32_t>{1});  // before the actor runs
  }
  RawSubscribeRequest sub{7, SubscribeOptions{{true, ""}, 2, ""}};
  RawSubscribeRequest disabled{8, SubscribeOptions{{false, ""}, 2, ""}};
  run([&]() -> asio::awaitable<void> {
    co_await node.send(NodeOutRequestMessage{10, IncomingRequest(LogRequest(sub))});
    auto r = co_await node.recv_reply();
    EXPECT_EQ(r.id, 10u);
    EXPECT_EQ(r.payload, hex("01"));
    co_await node.send(NodeOutRequestMessage{11, IncomingRequest(LogRequest(disabled))});
    EXPECT_EQ(error_text_of(co_await node.recv_reply()), "Native modules only support log subscription with sprintf: true");
    co_await node.send(NodeOutRequestMessage{12, IncomingRequest(LogRequest(CancelSubscribeRequest{42}))});
    EXPECT_EQ((co_await node.recv_reply()).payload, hex("01"));
    // A record posted through the service's weak sender reaches the node as a Log event.
    auto tx = logs->actor.upgrade();
    EXPECT_TRUE(tx);
    if (tx) tx->try_send(ActorCommand{EventCommand{log_records_event(7, LogRecord{"hello", "main", {}, 2})}});
    tx.reset();
    auto ev = co_await node.recv_event();
    EXPECT_EQ(std::get<LogRecordsEvent>(ev).subscription, 7u);
    logs->fail = true;
    co_await node.send(NodeOutRequestMessage{13, IncomingRequest(LogRequest(sub))});
    EXPECT_EQ(error_text_of(co_await node.recv_reply()), "Error creating log subscription");
    co_await node.send(NodeOutRequestMessage{14, IncomingRequest(LogRequest(CancelSubscribeRequest{7}))});
    EXPECT_EQ(error_text_of(co_await node.recv_reply()), "Error sending cancel log subscription");
    // A module stop with nobody subscribed is logged and dropped.
    co_await node.send(NodeOutEventMessage{ModuleStopEvent{}});
  }());
  {
    std::lock_guard lk(logs->m);
    EXPECT_EQ(logs->subscribed, (std::vector<std::uint32_t>{1, 7}));
    EXPECT_EQ(logs->cancelled, std::vector<std::uint32_t>{42});
  }
  EXPECT_TRUE(cap.wait_for("No event handler registered, event ignored"));
  EXPECT_TRUE(cap.contains("Received module stop event"));
  EXPECT_FALSE(cap.contains("Sending event"));  // log records are sent without that line
  api.reset();
  EXPECT_TRUE(finish());
}

TEST(MemoryStream, CloseEndsAPendingReadOnThatEndAndThePeerReadsEndOfStream) {
  rt::Runtime rt{2};
  auto [a, b] = memory_stream_pair(rt.executor());
  auto pending = rt::spawn(rt.executor(), [](ByteStreamPtr s) -> asio::awaitable<std::error_code> {
    std::uint8_t buf[8];
    co_return (co_await s->read_some(asio::buffer(buf))).ec;
  }(a));
  auto peer = rt::spawn(rt.executor(), [](ByteStreamPtr s) -> asio::awaitable<std::error_code> {
    std::uint8_t buf[8];
    co_return (co_await s->read_some(asio::buffer(buf))).ec;
  }(b));
  std::this_thread::sleep_for(10ms);  // let the reads park (the outcome does not depend on it)
  a->close();
  auto own = pending.blocking_join_for(20s);
  ASSERT_TRUE(own && *own);
  EXPECT_EQ(**own, asio::error::operation_aborted);
  auto other = peer.blocking_join_for(20s);
  ASSERT_TRUE(other && *other);
  EXPECT_EQ(**other, asio::error::eof);
  EXPECT_TRUE(rt.block_on([](ByteStreamPtr s) -> asio::awaitable<bool> {
    co_return (co_await s->write_some(asio::buffer("x", 1))).ec.operator bool();
  }(a)));
}

TEST(ActorOverTcp, RequestAndUpdatesOverALoopbackConnection) {
  rt::Runtime rt{2};
  asio::ip::tcp::acceptor acceptor(rt.context(), {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(rt.context()), server(rt.context());
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  Node node{make_tcp_stream(std::move(server)), FrameBuffer()};
  auto started = start_api_actor(make_tcp_stream(std::move(client)));
  std::optional<ApiHandle> api(std::move(started.api));
  auto rx = api->send_request(load_config_request("config", "plc1"));
  ASSERT_TRUE(rx);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(api->send_tag_update("T" + std::to_string(i % 10), TagValue(double(i))));
  rt.block_on([&]() -> asio::awaitable<void> {
    auto m = co_await node.recv();
    EXPECT_TRUE(m && std::holds_alternative<NodeRequestMessage>(*m));
    if (!m) co_return;
    co_await node.send(OutgoingReplyMessage{std::get<NodeRequestMessage>(*m).id,
                                            ApiResult(ApiResponse(CallMethodResponse{Value(schema::Object{})}))});
    int updates = 0;
    while (updates < 1000) {
      auto e = co_await node.recv();
      if (!e) break;
      if (std::holds_alternative<TagUpdateEvent>(*std::get<NodeEventMessage>(*e).event)) ++updates;
    }
    EXPECT_EQ(updates, 1000);
    auto payload = co_await rx->recv();
    EXPECT_TRUE(payload && into_outcome(decode_value_reply(*payload)));
  }());
  api.reset();
  auto end = started.actor.blocking_join_for(20s);
  ASSERT_TRUE(end && *end);
  EXPECT_TRUE(**end);
}

TEST_F(ActorTest, LogRequestsWithoutALogger) {
  log::ScopedCapture cap;
  start();
  RawSubscribeRequest sub{7, SubscribeOptions{{true, ""}, 2, ""}};
  run([&]() -> asio::awaitable<void> {
    co_await node.send(NodeOutRequestMessage{1, IncomingRequest(LogRequest(sub))});
    EXPECT_EQ(error_text_of(co_await node.recv_reply()), "Error creating log subscription");
    co_await node.send(NodeOutRequestMessage{2, IncomingRequest(LogRequest(CancelSubscribeRequest{7}))});
    EXPECT_EQ(error_text_of(co_await node.recv_reply()), "Unable to cancel log subscription due to channel being closed");
  }());
  // The detailed failure is logged inside the subscribe_log span, as the only field.
  auto evs = cap.events();
  auto failed = std::find_if(evs.begin(), evs.end(), [](auto& e) {
    return e.field("error") == "Error creating log subscription: channel has been closed";
  });
  ASSERT_NE(failed, evs.end());
  EXPECT_FALSE(failed->message);
  EXPECT_NE(failed->component.find("subscribe_log"), std::string::npos) << failed->component;
  api.reset();
  EXPECT_TRUE(finish());
}

}  // namespace
