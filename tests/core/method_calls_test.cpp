// Method calls: argument checks, the answers of the four methods and their error texts, over a
// real tag list and transport on the in-process libplctag fake.
#include <gtest/gtest.h>

#include "fake_plctag/fake_plctag.hpp"
#include "host_link/api/codec.hpp"
#include "method_calls.hpp"
#include "runtime/runtime.hpp"
#include "schema/convert.hpp"
#include "schema/value.hpp"

namespace morvane::method_calls {
namespace {

using json = nlohmann::json;

std::vector<host::JsonArgument> args(std::vector<std::string> texts) {
  std::vector<host::JsonArgument> out;
  for (auto& t : texts) out.push_back(host::JsonArgument{std::move(t)});
  return out;
}

TEST(MethodCallArguments, CountThenEachArgumentAsAJsonString) {
  struct Case {
    std::vector<std::string> in;
    std::optional<std::string> error;  // prefix of the error text; none: accepted
  } one[] = {
      {{"\"PLC1\""}, std::nullopt},
      {{"  \"PLC1\"\n"}, std::nullopt},
      {{}, "invalid argument count for call method: expected 1, found 0"},
      {{"\"a\"", "\"b\""}, "invalid argument count for call method: expected 1, found 2"},
      {{"PLC1"}, "argument parsing error for arg 0: "},
      {{"5"}, "argument parsing error for arg 0: "},
      {{"\"a\" x"}, "argument parsing error for arg 0: "},
      {{"1e400"}, "argument parsing error for arg 0: "},
      {{"[-1e400]"}, "argument parsing error for arg 0: "},
  };
  for (const auto& c : one) {
    auto r = parse_one_string_argument(args(c.in));
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, "PLC1");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string().rfind(*c.error, 0), 0u) << r.error().to_string();
    }
  }
  auto three = parse_three_string_arguments(args({"\"d\"", "\"int32\"", "\"N\\u0041\""}));
  ASSERT_TRUE(three);
  EXPECT_EQ((*three)[2], "NA");
  EXPECT_EQ(parse_three_string_arguments(args({"\"d\"", "\"t\""})).error().to_string(),
            "invalid argument count for call method: expected 3, found 2");
  // The first bad argument is named, even when a later one is bad too.
  auto bad = parse_three_string_arguments(args({"\"d\"", "int32", "N"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string().rfind("argument parsing error for arg 1: ", 0), 0u);
  auto huge = parse_three_string_arguments(args({"\"d\"", "\"int32\"", "1e999"}));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().to_string().rfind("argument parsing error for arg 2: ", 0), 0u);
}

device::SharedDevice make_device(std::string name, bool enabled, std::uint32_t timeout_ms) {
  device::DeviceConfig c;
  c.enabled = enabled;
  c.connection = {"ControlLogix", "192.168.1.20", 44818, "1,0"};
  c.block_size = 50;
  c.timeout = timeout_ms;
  c.retries = 3;
  return std::make_shared<const device::Device>(*device::device_from_config(std::move(name), c));
}

TEST(MethodCalls, DeviceInfoCarriesTheDevicesOwnEnabledFlag) {
  auto on = device_info_json(*make_device("PLC1", true, 2500));
  EXPECT_EQ(on, json::parse(R"({"blockSize": 50, "enabled": true, "name": "PLC1", "retries": 3, "timeout": 2500,
                                "transport": {"ip": "192.168.1.20", "plc": "ControlLogix", "port": "44818"}})"));
  EXPECT_EQ(device_info_json(*make_device("PLC2", false, 1000))["enabled"], false);
}

// A call answered through a reply handle whose answer lands on a local channel.
class CallFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fake().reset();
    transport_ = transport::spawn_transport(runtime_.executor(), testkit::FakePlctag::api());
    browse::DeviceMap devices{{"on", make_device("on", true, 1000)}, {"off", make_device("off", false, 1000)}};
    tag_list_ = browse::spawn_tag_list(runtime_.executor(), transport_, devices);
  }
  void TearDown() override {
    tag_list_.abort();
    transport_.abort();
  }
  static testkit::FakePlctag& fake() { return testkit::FakePlctag::instance(); }

  // The answer: ok with its value as JSON, or the error text.
  struct Answer {
    bool ok = false;
    json value;
    std::string error;
    bool answered = true;
  };
  Answer call(std::string method, std::vector<std::string> arguments) {
    auto [tx, rx] = rt::unbounded_channel<host::ActorCommand>();
    host::ReplyHandle handle(7, tx.weak());
    runtime_.block_on(handle_method_call(tag_list_, std::move(handle),
                                         host::IncomingCallMethodRequest{std::move(method), args(std::move(arguments))},
                                         runtime_.executor(), tasks_));
    auto cmd = runtime_.block_on(rx.recv());
    Answer a;
    if (!cmd) return a;
    auto& reply = std::get<host::ReplyCommand>(cmd->v);
    if (!reply.answer) {
      a.answered = false;
      return a;
    }
    const auto& r = *reply.answer;
    a.ok = r.has_value();
    if (a.ok) {
      if (auto* v = std::get_if<host::CallMethodResponse>(&*r)) a.value = schema::value_to_json(v->value);
    } else {
      a.error = r.error();
    }
    return a;
  }

  rt::Runtime runtime_{2};
  rt::TaskSet tasks_;  // before the runtime goes
  transport::TransportHandle transport_;
  browse::TagListHandle tag_list_;
};

TEST_F(CallFixture, ArgumentAndNameErrorsAreAnsweredWithTheirTexts) {
  struct Case {
    const char* method;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"getdeviceinfo", {"\"on\""}, "Unknown method: getdeviceinfo"},
      {"getAllDevices", {"\"on\""}, "invalid argument count for call method: expected 0, found 1"},
      {"getTagValue", {"\"on\"", "\"int32\""}, "invalid argument count for call method: expected 3, found 2"},
      {"getTagValue", {"\"on\"", "\"INT32\"", "\"N\""}, "Invalid type"},
      {"getDeviceInfo", {"\"nope\""}, "Bad config nope"},
      {"getDeviceInfo", {"\"ON\""}, "Bad config ON"},
      {"getTagsTree", {}, "invalid argument count for call method: expected 1, found 0"},
  };
  for (const auto& c : cases) {
    auto a = call(c.method, c.args);
    EXPECT_FALSE(a.ok) << c.method;
    EXPECT_EQ(a.error, c.error) << c.method;
  }
  auto bare = call("getDeviceInfo", {"on"});
  EXPECT_EQ(bare.error.rfind("argument parsing error for arg 0: ", 0), 0u) << bare.error;
}

TEST_F(CallFixture, DevicesAndTheirInfo) {
  auto all = call("getAllDevices", {});
  ASSERT_TRUE(all.ok) << all.error;
  std::vector<std::string> names = all.value.get<std::vector<std::string>>();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"off", "on"}));

  auto off = call("getDeviceInfo", {"\"off\""});
  ASSERT_TRUE(off.ok) << off.error;
  EXPECT_EQ(off.value["enabled"], false);
  EXPECT_EQ(off.value["transport"]["port"], "44818");
  EXPECT_EQ(off.value["timeout"], 1000);
}

TEST_F(CallFixture, TagValueReadsThePlcTag) {
  fake().set_data("Counter", {0x2a, 0, 0, 0});
  auto a = call("getTagValue", {"\"on\"", "\"int32\"", "\"Counter\""});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, 42);
}

// A name that would end the attribute value or add attributes reaches no PLC.
TEST_F(CallFixture, TagNamesCannotInjectAttributes) {
  for (std::string name : {"\"N&elem_count=100\"", "\"N=1\"", "\"N\\u0000x\"", "\"N\\nx\"", "\"N\\u001fx\""}) {
    auto a = call("getTagValue", {"\"on\"", "\"int32\"", name});
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.error.rfind("Transport error Codec error invalid PLC tag name ", 0), 0u) << a.error;
  }
  EXPECT_TRUE(fake().attributes().empty());
}

}  // namespace
}  // namespace morvane::method_calls
