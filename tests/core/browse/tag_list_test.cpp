// The tag list actor over the transport and the in-process libplctag fake: device questions,
// single-value reads passed on, browses, and the getTagsTree task's answers.
#include <gtest/gtest.h>

#include <algorithm>

#include "browse/render.hpp"
#include "browse/tag_list.hpp"
#include "fake_plctag/fake_plctag.hpp"
#include "host_link/api/module_service.hpp"
#include "logger/capture.hpp"
#include "runtime/runtime.hpp"
#include "schema/value.hpp"
#include "support/core.hpp"
#include "support/listing.hpp"
#include "support/runtime.hpp"

using namespace morvane;
using namespace morvane::browse;
using namespace std::chrono_literals;
using morvane::testkit::FakePlctag;
using morvane::testkit::FakeTagScript;
using tag::DataType;
using B = test::Bytes;
using test::cat;

namespace {

// An entry of instance 1 and element length 4.
B entry(uint16_t type, const std::string& name, uint32_t d0 = 0) { return test::symbol_entry(1, type, 4, d0, name); }

device::SharedDevice make_device(std::string name, bool enabled, uint64_t timeout_ms = 10000) {
  return test::make_device(
      {.name = std::move(name), .addr = {{127, 0, 0, 1}, 44818}, .timeout_ms = timeout_ms, .enabled = enabled});
}

class TagListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake().reset();
    runtime_ = std::make_unique<rt::Runtime>(4);
    transport_ = transport::spawn_transport(runtime_->executor(), FakePlctag::api());
  }
  void TearDown() override {
    abort_tag_list(tags_);
    transport::stop_transport(transport_);
    runtime_.reset();
    fake().reset();
  }
  static FakePlctag& fake() { return FakePlctag::instance(); }
  void start(DeviceMap devices) { tags_ = spawn_tag_list(runtime_->executor(), transport_, std::move(devices)); }
  template <class T>
  T run(asio::awaitable<T> a) {
    return runtime_->block_on(std::move(a));
  }
  std::vector<std::string> fatal() const { return fatal_.messages(); }

  test::FatalRecorder fatal_;
  std::unique_ptr<rt::Runtime> runtime_;
  transport::TransportHandle transport_;
  TagListHandle tags_;
};

}  // namespace

TEST_F(TagListTest, AnEmptyDeviceMap) {
  start({});
  EXPECT_EQ(run(request_all_devices(tags_)), std::optional<AllDevicesReply>(AllDevicesReply{}));
  EXPECT_EQ(run(request_device_info(tags_, "PLC1"))->error().to_string(), "Bad config PLC1");
  EXPECT_EQ(run(request_tag_value(tags_, "PLC1", DataType::Int32, "A"))->error().to_string(), "Bad config PLC1");
  EXPECT_EQ(run(request_device_tags(tags_, "PLC1"))->error().to_string(), "Bad config PLC1");
}

TEST_F(TagListTest, DeviceQuestions) {
  auto plc1 = make_device("PLC1", false);
  start({{"PLC1", plc1}, {"PLC2", make_device("PLC2", true)}});
  log::ScopedCapture cap(log::Level::Warn);
  auto info = run(request_device_info(tags_, "PLC1"));
  ASSERT_TRUE(info && *info);
  EXPECT_EQ(**info, plc1);  // the shared record itself, disabled or not
  for (const char* name : {"plc1", "PLC1 ", ""})
    EXPECT_EQ(run(request_device_info(tags_, name))->error().to_string(), std::string("Bad config ") + name);
  auto names = *run(request_all_devices(tags_));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"PLC1", "PLC2"}));
  // One warning per unknown DeviceInfo; the other questions log nothing.
  EXPECT_EQ(run(request_tag_value(tags_, "nope", DataType::Int32, "A"))->error().to_string(), "Bad config nope");
  EXPECT_EQ(run(request_device_tags(tags_, "nope"))->error().to_string(), "Bad config nope");
  auto events = cap.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].message, "Device not found");
  EXPECT_EQ(events[0].field("device"), "plc1");
  EXPECT_EQ(events[0].target, "Morvane::transport::tag_listing");
}

TEST_F(TagListTest, TagValuesArePassedOn) {
  start({{"PLC1", make_device("PLC1", true, 50)}});
  fake().set_data("Counter", {0x2A, 0, 0, 0});
  auto v = run(request_tag_value(tags_, "PLC1", DataType::Int32, "Counter"));
  ASSERT_TRUE(v && *v) << (*v).error().to_string();
  EXPECT_EQ(types::debug_plc_value(**v), types::debug_plc_value(types::PlcValue{int32_t{42}}));
  fake().set_script("Missing", FakeTagScript{.read_status = PLCTAG_ERR_NOT_FOUND});
  EXPECT_EQ(run(request_tag_value(tags_, "PLC1", DataType::Int32, "Missing"))->error().to_string(),
            "Transport error Codec error TagError - PLCTAG_ERR_NOT_FOUND");
  fake().set_script("Slow", FakeTagScript{.read_delay = testkit::kNever});
  EXPECT_EQ(run(request_tag_value(tags_, "PLC1", DataType::Int32, "Slow"))->error().to_string(),
            "Transport error Timeout error");
}

TEST_F(TagListTest, RelayOfAClosedChannelIsFatal) {
  start({});
  auto [tx, rx] = rt::oneshot<transport::ReadValueReply>();
  auto [rtx, rrx] = rt::oneshot<TagValueReply>();
  auto task = rt::spawn(runtime_->executor(), relay_reply_task(std::move(rx), std::move(rtx)));
  { auto gone = std::move(tx); }
  EXPECT_FALSE(run(task.join()));
  EXPECT_EQ(fatal(), std::vector<std::string>{"not implemented: Receiver should never cancel."});
  EXPECT_FALSE(rrx.blocking_recv_for(1s));
}

TEST_F(TagListTest, GetTagsTreeAnswers) {
  start({{"PLC1", make_device("PLC1", true, 50)}});
  fake().set_data("@udt/9", test::udt_template(9, {{0, 0x00C4, 0}}, {"Pump;n", "Speed"}));
  fake().set_data("@tags", cat({entry(0x00C4, "A"), entry(0x8009, "P1"), entry(0x8009, "P2"), entry(0x1068, "Program:Main")}));
  fake().set_data("Program:Main.@tags", entry(0x20CA, "V", 3));

  auto [tx, rx] = rt::unbounded_channel<host::ActorCommand>();
  auto answer = [&, &tx = tx, &rx = rx](std::string device) -> host::ApiResult {
    auto t = rt::spawn(runtime_->executor(), tags_tree_task(std::move(device), host::ReplyHandle(1, tx.weak()), tags_));
    (void)run(t.join());
    auto c = rx.try_recv();
    EXPECT_TRUE(c);
    if (!c) return Err{std::string("no answer")};
    auto& reply = std::get<host::ReplyCommand>(c->v);
    EXPECT_TRUE(reply.answer);
    return reply.answer ? *reply.answer : host::ApiResult(Err{std::string("dropped")});
  };
  auto ok = answer("PLC1");
  ASSERT_TRUE(ok) << ok.error();
  auto* value = std::get_if<host::CallMethodResponse>(&*ok);
  ASSERT_TRUE(value);
  auto direct = run(request_device_tags(tags_, "PLC1"));
  ASSERT_TRUE(direct && *direct);
  EXPECT_EQ(direct->value().size(), 2u);
  EXPECT_EQ(direct->value().at("Global").size(), 3u);
  // One template read per browse: two browses, two reads.
  EXPECT_EQ(fake().reads_started("@udt/9"), 2u);
  EXPECT_EQ(answer("PLC9").error(), "Bad config PLC9");
  fake().set_script("Program:Main.@tags", FakeTagScript{.read_delay = testkit::kNever});
  EXPECT_EQ(answer("PLC1").error(), "Transport error Timeout error");
  EXPECT_TRUE(fatal().empty());
}
