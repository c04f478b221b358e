// The module's main task in one process: the node's end of an in-memory host link, the fake
// libplctag and a manual clock, from start-up to the stop.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_plctag/fake_plctag.hpp"
#include "host_link/api/codec.hpp"
#include "host_link/api/stream.hpp"
#include "logger/capture.hpp"
#include "module.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "schema/convert.hpp"
#include "support/bytes.hpp"
#include "support/node_peer.hpp"

namespace morvane::module {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testkit::FakePlctag;

json device_map() {
  return json{{"plc1",
               {{"enabled", true},
                {"connection", {{"plc", "ControlLogix"}, {"ip", "10.0.0.1"}, {"port", 44818}, {"path", "1,0"}}},
                {"blockSize", 10},
                {"timeout", 60000},
                {"retries", 1}}}};
}

host::TagModelEntry model_tag(std::string path, std::string variable, int rate) {
  host::TagModelEntry e;
  e.full_path = std::move(path);
  e.tag_type = host::TagType{host::TagType::Kind::Number, host::NumberType::F64};
  e.extension = schema::json_to_value(json{{"device", "plc1"}, {"variableName", std::move(variable)},
                                           {"type", "int32"}, {"rate", rate}, {"structType", "single"}});
  return e;
}

class RunModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake().reset();
    cap_ = std::make_unique<log::ScopedCapture>();
    auto [module_end, node_end] = host::memory_stream_pair(rt_.executor());
    node_.emplace(test::NodePeer{node_end, host::FrameBuffer()});
    auto started = host::start_api_actor(module_end);
    ModuleOptions options;
    options.plctag = &FakePlctag::api();
    options.clock = &clock_;
    auto [stop_tx, stop_rx] = rt::channel<rt::Unit>(1);
    stop_tx_.emplace(std::move(stop_tx));
    options.stop = std::move(stop_rx);
    main_.emplace(rt::spawn(rt_.executor(), run_module(std::move(started.api), std::move(started.actor),
                                                        rt_.executor(), std::move(options))));
  }
  void TearDown() override {
    if (main_) {
      main_->abort();
      EXPECT_TRUE(main_->blocking_join_for(10s));
    }
    main_.reset();
    fake().reset();
  }
  static FakePlctag& fake() { return FakePlctag::instance(); }

  template <class F>
  void node(F f) {
    rt_.block_on(f());
  }

  // Answers the start-up's two requests: the configuration, then the model subscription.
  asio::awaitable<void> serve_start_up() {
    auto load = co_await node_->recv();
    EXPECT_TRUE(load && std::holds_alternative<test::NodeRequestMessage>(*load));
    if (!load || !std::holds_alternative<test::NodeRequestMessage>(*load)) co_return;
    co_await node_->send(host::OutgoingReplyMessage{
        std::get<test::NodeRequestMessage>(*load).id,
        host::ApiResult(host::ApiResponse(host::CallMethodResponse{schema::json_to_value(device_map())}))});
    auto subscribe = co_await node_->recv();
    EXPECT_TRUE(subscribe && std::holds_alternative<test::NodeRequestMessage>(*subscribe));
    if (!subscribe || !std::holds_alternative<test::NodeRequestMessage>(*subscribe)) co_return;
    auto& req = std::get<test::NodeRequestMessage>(*subscribe);
    EXPECT_TRUE(req.request && std::holds_alternative<host::SubscribeModelRequest>(*req.request));
    co_await node_->send(host::OutgoingReplyMessage{req.id, host::ApiResult(host::ApiResponse(host::TagWriteResponse{}))});
  }

  // The next tag update of `path`, learning ids on the way; nullopt when the link ended first.
  asio::awaitable<std::optional<host::TagUpdateData>> next_update(const std::string& path) {
    for (;;) {
      auto ev = co_await node_->next_event();
      if (!ev) co_return std::nullopt;
      if (auto* add = std::get_if<host::AddIdMapEvent>(&*ev)) ids_[add->id] = add->path;
      if (auto* up = std::get_if<host::TagUpdateEvent>(&*ev); up && ids_[up->id] == path) co_return up->data;
    }
  }

  // The reply to the request with `id`, passing over events.
  asio::awaitable<host::ReplyMessage> reply_to(host::RequestId id) {
    for (;;) {
      auto m = co_await node_->recv();
      EXPECT_TRUE(m);
      if (!m) co_return host::ReplyMessage{};
      if (auto* r = std::get_if<host::ReplyMessage>(&*m); r && r->id == id) co_return std::move(*r);
      if (auto* ev = std::get_if<test::NodeEventMessage>(&*m); ev && ev->event)
        if (auto* add = std::get_if<host::AddIdMapEvent>(&*ev->event)) ids_[add->id] = add->path;
    }
  }

  std::unique_ptr<log::ScopedCapture> cap_;
  // Outlives the runtime: the module's tasks wait on it.
  rt::ManualClock clock_{std::chrono::system_clock::time_point(1'700'000'000s)};
  rt::Runtime rt_{4};
  std::optional<test::NodePeer> node_;
  std::optional<rt::Sender<rt::Unit>> stop_tx_;
  std::optional<rt::JoinHandle<void>> main_;
  std::map<std::uint32_t, std::string> ids_;
};

TEST_F(RunModuleTest, StartsPollsWritesAnswersAndStopsInOrder) {
  auto& cap = *cap_;
  fake().set_data("Counter", test::le<int32_t>({5}));
  node([&]() -> asio::awaitable<void> {
    co_await serve_start_up();
    co_await node_->send(test::NodeOutEventMessage{host::IncomingEvent(host::TagModelEvent{{model_tag("C", "Counter", 100)}})});
  });
  ASSERT_TRUE(cap.wait_for("Module started"));
  // The tag's job waits on the manual clock; one period on it gives one reading.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  clock_.advance(100ms);
  node([&]() -> asio::awaitable<void> {
    auto up = co_await next_update("C");
    EXPECT_TRUE(up);
    if (!up) co_return;
    EXPECT_EQ(up->quality, host::TagQuality{192});
    EXPECT_EQ(up->value, host::TagValue(5.0));
    EXPECT_EQ(up->ts, host::TagTimestamp::from_millis(1'700'000'000'100));
  });

  // A write, then a method call, each answered.
  node([&]() -> asio::awaitable<void> {
    co_await node_->send(test::NodeOutRequestMessage{
        7, host::IncomingRequest(host::IncomingTagWriteRequest{"C", host::TagValue(77.0)})});
    auto w = co_await reply_to(7);
    EXPECT_TRUE(host::empty_reply(w.payload)) << "write answered with an error";
    co_await node_->send(test::NodeOutRequestMessage{
        8, host::IncomingRequest(host::IncomingCallMethodRequest{"getAllDevices", {}})});
    auto c = co_await reply_to(8);
    auto v = host::value_reply(c.payload);
    EXPECT_TRUE(v);
    if (v) EXPECT_EQ(schema::value_to_json(*v), json::array({"plc1"}));
  });
  EXPECT_EQ(fake().data("Counter"), test::le<int32_t>({77}));

  node([&]() -> asio::awaitable<void> {
    co_await node_->send(test::NodeOutEventMessage{host::IncomingEvent(host::ModuleStopEvent{})});
  });
  auto ended = main_->blocking_join_for(10s);
  // The stop waits for every task it aborted on the manual clock, which stands still here: a
  // task left unaborted would hold it up.
  ASSERT_TRUE(ended) << "the main task did not end after the stop event";
  auto evs = cap.events();
  std::vector<std::string> order;
  for (const auto& e : evs)
    if (e.message && (*e.message == "Starting..." || *e.message == "Module started" || *e.message == "Stopping..."))
      order.push_back(*e.message);
  EXPECT_EQ(order, (std::vector<std::string>{"Starting...", "Module started", "Stopping..."}));
  EXPECT_TRUE(fake().wait_for([] { return fake().open_handles() == 0; })) << "every PLC tag destroyed at the stop";
}

// A write and a browse held open by a controller that never answers: updates of other tags,
// other requests and the stop go on meanwhile.
TEST_F(RunModuleTest, TheLoopNeverWaitsOnAWriteOrABrowse) {
  auto& cap = *cap_;
  fake().set_data("Hung", test::le<int32_t>({1}));
  fake().set_data("Live", test::le<int32_t>({2}));
  fake().set_script("Hung", testkit::FakeTagScript{.write_delay = testkit::kNever});
  fake().set_script("@tags", testkit::FakeTagScript{.read_delay = testkit::kNever});
  node([&]() -> asio::awaitable<void> {
    co_await serve_start_up();
    co_await node_->send(test::NodeOutEventMessage{
        host::IncomingEvent(host::TagModelEvent{{model_tag("H", "Hung", 100), model_tag("L", "Live", 100)}})});
  });
  ASSERT_TRUE(cap.wait_for("Module started"));
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  clock_.advance(100ms);
  node([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await next_update("L")); });

  node([&]() -> asio::awaitable<void> {
    co_await node_->send(test::NodeOutRequestMessage{
        20, host::IncomingRequest(host::IncomingTagWriteRequest{"H", host::TagValue(9.0)})});
    co_await node_->send(test::NodeOutRequestMessage{
        21, host::IncomingRequest(host::IncomingCallMethodRequest{"getTagsTree", {host::JsonArgument{"\"plc1\""}}})});
    co_await node_->send(test::NodeOutRequestMessage{
        22, host::IncomingRequest(host::IncomingCallMethodRequest{"getAllDevices", {}})});
    auto c = co_await reply_to(22);
    EXPECT_TRUE(host::value_reply(c.payload)) << "a later call is answered while the write and the browse hang";
  });
  ASSERT_TRUE(fake().wait_for([] { return fake().writes_started("Hung") == 1; }));
  // Polling goes on for the other tag.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  clock_.advance(100ms);
  node([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await next_update("L")); });

  node([&]() -> asio::awaitable<void> {
    co_await node_->send(test::NodeOutEventMessage{host::IncomingEvent(host::ModuleStopEvent{})});
  });
  ASSERT_TRUE(main_->blocking_join_for(10s)) << "the stop waited on the hung write or browse";
  EXPECT_TRUE(cap.contains("Stopping..."));
  EXPECT_FALSE(cap.contains("Unhandled panic"));
}

TEST_F(RunModuleTest, ALocalStopRequestStopsAsTheNodesStopEventDoes) {
  auto& cap = *cap_;
  node([&]() -> asio::awaitable<void> { co_await serve_start_up(); });
  ASSERT_TRUE(cap.wait_for("Module started"));
  ASSERT_EQ(stop_tx_->try_send(rt::Unit{}), rt::TrySend::Ok);
  ASSERT_TRUE(main_->blocking_join_for(10s));
  EXPECT_TRUE(cap.contains("Stopping..."));
}

}  // namespace
}  // namespace morvane::module
