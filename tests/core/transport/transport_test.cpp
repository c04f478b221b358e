#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "fake_plctag/fake_plctag.hpp"
#include "logger/capture.hpp"
#include "runtime/fatal.hpp"
#include "runtime/runtime.hpp"
#include "support/bytes.hpp"
#include "support/core.hpp"
#include "support/runtime.hpp"
#include "transport/transport.hpp"

using namespace morvane;
using namespace morvane::transport;
using namespace std::chrono_literals;
using morvane::testkit::FakePlctag;
using morvane::testkit::FakeTagScript;
using morvane::testkit::kNever;
using tag::DataType;
using tag::StructType;
using types::Block;
using types::PlcValue;
using test::counted_texts;
using test::array_block;
using test::le;
using test::shown;
using test::single_block;

namespace {

device::SharedDevice logix(uint64_t timeout_ms = 10000) { return test::make_device({.timeout_ms = timeout_ms}); }

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake().reset();
    // A task of the transport that ends with anything but a cancellation is a fault.
    runtime_ = std::make_unique<rt::Runtime>(4);
    handle_.emplace(spawn_transport(runtime_->executor(), FakePlctag::api(), clock_));
  }
  void TearDown() override {
    stop_transport(*handle_);
    // The handle's task state holds a strand of the runtime: it goes first.
    handle_.reset();
    runtime_.reset();
    // Every tag the transport created is destroyed once the transport and its tasks are gone.
    EXPECT_TRUE(fake().wait_for([] { return fake().open_handles() == 0; }));
    fake().reset();
    EXPECT_EQ(fatal_.messages(), std::vector<std::string>{});
  }
  static FakePlctag& fake() { return FakePlctag::instance(); }

  void send(TransportMessage m) { ASSERT_EQ(handle_->try_send(std::move(m)), rt::TrySend::Ok); }
  void set(std::vector<Block> blocks) { send(Set{std::make_shared<const std::vector<Block>>(std::move(blocks))}); }

  rt::OneshotReceiver<ReadReply> read_async(const Block& b) {
    auto [tx, rx] = rt::oneshot<ReadReply>();
    send(Read{b, std::move(tx)});
    return std::move(rx);
  }
  std::string read(const Block& b) { return wait_reply(read_async(b)); }
  // The values of a good read, kept as long as the caller holds them.
  BlockValues read_values(const Block& b) {
    auto r = read_async(b).blocking_recv_for(10s);
    if (!r || !*r) {
      ADD_FAILURE() << "read of " << b.plc_tag_name << ": " << (r ? shown(*r) : "no reply");
      return nullptr;
    }
    return **r;
  }

  rt::OneshotReceiver<WriteReply> write_async(const Block& b, uint32_t index, PlcValue v) {
    auto [tx, rx] = rt::oneshot<WriteReply>();
    send(Write{b, index, std::move(v), std::move(tx)});
    return std::move(rx);
  }
  std::string write(const Block& b, uint32_t index, PlcValue v) { return wait_reply(write_async(b, index, std::move(v))); }

  std::string read_value(device::SharedDevice dev, DataType type, std::string name) {
    auto [tx, rx] = rt::oneshot<ReadValueReply>();
    send(ReadValue{std::move(dev), type, std::move(name), std::move(tx)});
    return wait_reply(std::move(rx));
  }

  template <class T>
  static std::string wait_reply(rt::OneshotReceiver<T> rx) {
    auto r = rx.blocking_recv_for(10s);
    if (!r) return "no reply";
    return shown(*r);
  }

  // Paces creation retries only: reads and writes keep their real limits.
  rt::ManualClock clock_;
  test::FatalRecorder fatal_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::optional<TransportHandle> handle_;
};

}  // namespace

TEST_F(TransportTest, AttributeStrings) {
  log::ScopedCapture cap;
  auto no_path = test::make_device({.path = std::nullopt});
  auto micro = test::make_device({.family = device::PlcFamily::Micro800, .path = std::nullopt});
  auto slc = test::make_device({.family = device::PlcFamily::Slc500, .path = std::nullopt});
  fake().set_data("Motors[10]", le<float>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  const Block motors = array_block(logix(), "Motors[10]", 10, 19, DataType::Float32);
  const Block missing_path = array_block(no_path, "Motors[10]", 10, 19, DataType::Float32);
  Block speed = single_block(micro, "Speed", DataType::Int16);
  speed.dimension = types::Dimension{0, 4};  // a single block asks for one element whatever its range
  set({motors, speed, single_block(slc, "N7:0", DataType::Int16), missing_path});
  EXPECT_EQ(read(motors), "F32(1) F32(2) F32(3) F32(4) F32(5) F32(6) F32(7) F32(8) F32(9) F32(10)");
  EXPECT_EQ(fake().attributes(),
            (std::vector<std::string>{
                "protocol=ab-eip&plc=controllogix&gateway=192.168.1.10:44818&path=1,0&name=Motors[10]&elem_count=10"
                "&elem_size=4",
                "protocol=ab-eip&plc=micro800&gateway=192.168.1.10:44818&name=Speed&elem_count=1&elem_size=2",
                "protocol=ab-eip&plc=slc500&gateway=192.168.1.10:44818&name=N7:0&elem_count=1&elem_size=2"}));
  auto errors = cap.events();
  auto it = std::find_if(errors.begin(), errors.end(), [](const log::CapturedEvent& e) {
    return e.message == std::optional<std::string>("Error creating block: path required for controllogix");
  });
  ASSERT_NE(it, errors.end());
  EXPECT_EQ(it->level, log::Level::Error);
  EXPECT_EQ(it->target, "Morvane::transport");
  EXPECT_EQ(it->field("block"), "Motors[10]");
  EXPECT_EQ(it->field("device"), no_path->name);
  EXPECT_EQ(it->field("gateway"), "192.168.1.10:44818");
  EXPECT_EQ(read(missing_path), "Bad config Motors[10]");
  EXPECT_EQ(read_value(no_path, DataType::Int16, "X"), "Codec error path required for controllogix");

  fake().set_data("Flag", {2});
  EXPECT_EQ(read_value(logix(), DataType::Boolean, "Flag"), "Bool(true)");
  EXPECT_EQ(fake().attributes().back(),
            "protocol=ab-eip&plc=controllogix&gateway=192.168.1.10:44818&path=1,0&name=Flag&elem_size=1");
  EXPECT_TRUE(fake().wait_for([] { return fake().destroyed() == std::vector<std::string>{"Flag"}; }));
}

TEST_F(TransportTest, NamesThatWouldAddAttributesAreRefused) {
  log::ScopedCapture cap;
  const auto before = fake().attributes().size();
  EXPECT_EQ(read_value(logix(), DataType::Int16, "Motor&gateway=10.9.9.9"),
            "Codec error invalid PLC tag name \"Motor&gateway=10.9.9.9\"");
  EXPECT_EQ(read_value(logix(), DataType::Int16, std::string("A\0B", 3)), "Codec error invalid PLC tag name \"A\\0B\"");
  set({single_block(logix(), "X=1")});
  EXPECT_EQ(read(single_block(logix(), "X=1")), "Bad config X=1");
  EXPECT_TRUE(cap.contains("Error creating block: invalid PLC tag name \"X=1\""));
  EXPECT_EQ(write(array_block(logix(), "M&path=9[0]", 0, 0), 0, PlcValue{int32_t{1}}),
            "Codec error invalid PLC tag name \"M&path=9[0]\"");
  EXPECT_EQ(fake().attributes().size(), before);
}

TEST_F(TransportTest, SetReplacesTheTableAndKeysOnTheWholeBlock) {
  const Block b = array_block(logix(), "Motors[0]", 0, 1);
  EXPECT_EQ(read(b), "Bad config Motors[0]");  // before any Set

  fake().set_data("Motors[0]", le<int32_t>({5, 6}));
  set({b, b});
  EXPECT_EQ(read(b), "I32(5) I32(6)");
  EXPECT_EQ(fake().attributes().size(), 1u);  // one tag for the listed-twice block
  Block other_rate = b;
  other_rate.rate = rt::Duration::from_millis(500);
  EXPECT_EQ(read(other_rate), "Bad config Motors[0]");

  // A read in flight when the table is replaced finishes on the old tag, which goes afterwards.
  fake().set_script("Motors[0]", FakeTagScript{.read_delay = testkit::kNever});
  auto pending = read_async(b);
  ASSERT_TRUE(fake().wait_for([] { return fake().reads_started("Motors[0]") == 2; }));
  set({});
  EXPECT_EQ(read(b), "Bad config Motors[0]");
  EXPECT_TRUE(fake().destroyed().empty());
  fake().complete_pending("Motors[0]");
  EXPECT_EQ(wait_reply(std::move(pending)), "I32(5) I32(6)");
  EXPECT_TRUE(fake().wait_for([] { return fake().destroyed() == std::vector<std::string>{"Motors[0]"}; }));
}

TEST_F(TransportTest, ReadFailuresAndTimeout) {
  const Block b = array_block(logix(100), "Slow[0]", 0, 0);
  fake().set_data("Slow[0]", le<int32_t>({1}));
  fake().set_script("Slow[0]", FakeTagScript{.read_delay = kNever});
  set({b});
  EXPECT_EQ(read(b), "Timeout error");
  EXPECT_EQ(fake().aborted(), std::vector<std::string>{"Slow[0]"});

  const Block bad = array_block(logix(), "Bad[0]", 0, 0);
  fake().set_script("Bad[0]", FakeTagScript{.read_status = PLCTAG_ERR_BAD_STATUS});
  const Block unknown = array_block(logix(), "Unknown[0]", 0, 0);
  fake().set_script("Unknown[0]", FakeTagScript{.create_status = PLCTAG_ERR_NOT_FOUND});
  // The library ending a read with its own TIMEOUT (controller out of reach) is a timeout.
  const Block unreachable = array_block(logix(), "Unreachable[0]", 0, 0);
  fake().set_script("Unreachable[0]", FakeTagScript{.read_status = PLCTAG_ERR_TIMEOUT});
  set({bad, unknown, unreachable});
  EXPECT_EQ(read(unreachable), "Timeout error");
  EXPECT_EQ(read(bad), "Codec error TagError - PLCTAG_ERR_BAD_STATUS");
  EXPECT_EQ(read(unknown), "Codec error TagError - PLCTAG_ERR_NOT_FOUND");

  fake().set_script("Gone", FakeTagScript{.create_result = PLCTAG_ERR_BAD_GATEWAY});
  EXPECT_EQ(read_value(logix(), DataType::Int8, "Gone"), "Codec error TagError - PLCTAG_ERR_BAD_GATEWAY");
  fake().set_script("SlowValue", FakeTagScript{.read_delay = kNever});
  EXPECT_EQ(read_value(logix(50), DataType::Int8, "SlowValue"), "Timeout error");
  EXPECT_TRUE(fake().wait_for([] {
    auto d = fake().destroyed();
    return std::find(d.begin(), d.end(), "SlowValue") != d.end();
  }));
}

// Creations made so far of one PLC tag name.
int creations_of(const std::string& name) {
  auto a = FakePlctag::instance().attributes();
  return static_cast<int>(std::count_if(a.begin(), a.end(), [&](const std::string& s) {
    return s.find("&name=" + name + "&") != std::string::npos;
  }));
}

TEST_F(TransportTest, AFailedCreationIsRetriedAtReadsAfterADoublingWait) {
  const Block b = array_block(logix(1000), "Later[0]", 0, 0);
  fake().set_script("Later[0]", FakeTagScript{.create_status = PLCTAG_ERR_NOT_FOUND});
  set({b});
  EXPECT_EQ(read(b), "Codec error TagError - PLCTAG_ERR_NOT_FOUND");
  // Waits from the device's timeout, doubling, at most 30 s; each read before its end keeps
  // the failed tag and its error.
  int made = 1;
  for (int wait_ms : {1000, 2000, 4000, 8000, 16000, 30000, 30000}) {
    clock_.advance(std::chrono::milliseconds(wait_ms - 1));
    EXPECT_EQ(read(b), "Codec error TagError - PLCTAG_ERR_NOT_FOUND");
    EXPECT_EQ(creations_of("Later[0]"), made) << "before the wait of " << wait_ms << " ms ended";
    clock_.advance(1ms);
    EXPECT_EQ(read(b), "Codec error TagError - PLCTAG_ERR_NOT_FOUND");
    EXPECT_EQ(creations_of("Later[0]"), ++made) << "once the wait of " << wait_ms << " ms ended";
  }
  // The tag appears on the controller: the next due creation reads it, and that tag stays.
  fake().set_script("Later[0]", FakeTagScript{});
  fake().set_data("Later[0]", le<int32_t>({42}));
  clock_.advance(30s);
  EXPECT_EQ(read(b), "I32(42)");
  clock_.advance(10min);
  EXPECT_EQ(read(b), "I32(42)");
  EXPECT_EQ(creations_of("Later[0]"), made + 1);
  // Only the replaced tags are gone.
  EXPECT_TRUE(fake().wait_for([] { return fake().open_handles() == 1; }));
}

TEST_F(TransportTest, ACreationThatHangsIsReplacedOnceItsWaitEnded) {
  const Block b = array_block(logix(50), "Hang[0]", 0, 0);
  fake().set_script("Hang[0]", FakeTagScript{.create_delay = kNever});
  set({b});
  EXPECT_EQ(read(b), "Timeout error");
  EXPECT_EQ(read(b), "Timeout error");
  EXPECT_EQ(creations_of("Hang[0]"), 1);
  fake().set_script("Hang[0]", FakeTagScript{});
  fake().set_data("Hang[0]", le<int32_t>({7}));
  clock_.advance(50ms);
  EXPECT_EQ(read(b), "I32(7)");
  EXPECT_EQ(creations_of("Hang[0]"), 2);
  EXPECT_TRUE(fake().wait_for([] { return fake().destroyed() == std::vector<std::string>{"Hang[0]"}; }));
  // A good tag is kept however long the clock runs; so is one whose read fails.
  fake().set_script("Hang[0]", FakeTagScript{.read_status = PLCTAG_ERR_BAD_STATUS});
  clock_.advance(1h);
  EXPECT_EQ(read(b), "Codec error TagError - PLCTAG_ERR_BAD_STATUS");
  EXPECT_EQ(creations_of("Hang[0]"), 2);
}

TEST_F(TransportTest, ArrayElementWriteUsesTheLastBracketPair) {
  const Block b = array_block(logix(), "Line[2].Motor[10]", 10, 19);
  fake().set_data("Line[2].Motor[10]", le<int32_t>({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  fake().set_data("Line[2].Motor[15]", le<int32_t>({0}));
  set({b});
  EXPECT_EQ(write(b, 15, PlcValue{int32_t{-7}}), "ok");
  auto writes = fake().writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].name, "Line[2].Motor[15]");
  EXPECT_EQ(writes[0].bytes, le<int32_t>({-7}));
  EXPECT_EQ(fake().attributes().back(),
            "protocol=ab-eip&plc=controllogix&gateway=192.168.1.10:44818&path=1,0&name=Line[2].Motor[15]"
            "&elem_count=1&elem_size=4");
  EXPECT_EQ(fake().destroyed(), std::vector<std::string>{"Line[2].Motor[15]"});  // the block's own tag stays

  EXPECT_EQ(write(array_block(logix(), "Motors", 0, 0), 3, PlcValue{int32_t{1}}), "Write error Tag Motors is not an array");
  EXPECT_EQ(write(b, 15, PlcValue{std::string("x")}), "Write error casting from String with value x to int32");
  fake().set_script("Line[2].Motor[16]", FakeTagScript{.create_result = PLCTAG_ERR_CREATE});
  EXPECT_EQ(write(b, 16, PlcValue{int32_t{1}}), "Write error Error creating tag");
  EXPECT_EQ(fake().writes().size(), 1u);
}

// A block's values are decoded into the same storage read after read, yet values a caller still
// holds never change: neither a later read nor one whose decoding fails half-way writes into them.
TEST_F(TransportTest, HeldBlockValuesKeepTheirReadsValues) {
  struct Case {
    const char* what;
    Block block;
    std::vector<uint8_t> first, second, third;
    std::string first_shown, second_shown, third_shown;
    int failing_from;  // an offset past the first element of `third`
  };
  const std::vector<Case> cases = {
      {"texts", array_block(logix(), "Names[0]", 0, 2, DataType::String),
       counted_texts({"a text too long to sit inline", "b", ""}), counted_texts({"x", "another text past the inline size", "z"}),
       counted_texts({"p", "q", "r"}), R"(String("a text too long to sit inline") String("b") String(""))",
       R"(String("x") String("another text past the inline size") String("z"))",
       R"(String("p") String("q") String("r"))", 3},
      {"numbers", array_block(logix(), "Counts[0]", 0, 2), le<int32_t>({1, 2, 3}), le<int32_t>({4, 5, 6}),
       le<int32_t>({7, 8, 9}), "I32(1) I32(2) I32(3)", "I32(4) I32(5) I32(6)", "I32(7) I32(8) I32(9)", 4},
  };
  std::vector<Block> blocks;
  for (const auto& c : cases) blocks.push_back(c.block);
  set(blocks);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& name = c.block.plc_tag_name;
    fake().set_data(name, c.first);
    auto first = read_values(c.block);
    ASSERT_TRUE(first);
    EXPECT_EQ(shown(*first), c.first_shown);

    // Read again while the first values are held.
    fake().set_data(name, c.second);
    auto second = read_values(c.block);
    ASSERT_TRUE(second);
    EXPECT_EQ(shown(*second), c.second_shown);
    EXPECT_EQ(shown(*first), c.first_shown);

    // A decoding that fails after its first element, with the second values held.
    fake().set_data(name, c.third);
    fake().set_script(name, FakeTagScript{.fail_getters_from = c.failing_from});
    EXPECT_EQ(read(c.block), "Codec error TagError - PLCTAG_ERR_OUT_OF_BOUNDS");
    EXPECT_EQ(shown(*second), c.second_shown);
    EXPECT_EQ(shown(*first), c.first_shown);

    // Nothing held: the half-written storage is written over in full.
    first.reset();
    second.reset();
    fake().set_script(name, FakeTagScript{});
    auto third = read_values(c.block);
    ASSERT_TRUE(third);
    EXPECT_EQ(shown(*third), c.third_shown);
    const auto* storage = third.get();
    third.reset();
    fake().set_data(name, c.first);
    auto again = read_values(c.block);
    ASSERT_TRUE(again);
    EXPECT_EQ(shown(*again), c.first_shown);
    EXPECT_EQ(again.get(), storage) << "storage no one held is reused";
  }
}

// Omron NJ/NX answers a bare array name with the whole array and an indexed one with one element:
// blocks of more elements read the bare name and take theirs from their places in it.
TEST_F(TransportTest, OmronArrayBlocksReadTheBareArray) {
  using device::PlcFamily;
  struct Case {
    const char* what;
    PlcFamily family;
    Block block;
    const char* tag;  // the name the tag is created with, where the fake holds the data
    std::vector<uint8_t> data;
    const char* attributes;  // from name= on
    const char* values;
  };
  auto omron = test::make_device({.family = PlcFamily::OmronNjNx, .path = "18,10.0.0.1"});
  const std::vector<Case> cases = {
      {"elements 2 to 4 of the whole array", PlcFamily::OmronNjNx, array_block(omron, "Temps[2]", 2, 4, DataType::Float32),
       "Temps", le<float>({0, 1, 2, 3, 4, 5, 6}), "name=Temps&elem_count=5&elem_size=4", "F32(2) F32(3) F32(4)"},
      {"program scope", PlcFamily::OmronNjNx, array_block(omron, "Program:Main.Local[1]", 1, 3, DataType::Int16),
       "Program:Main.Local", le<int16_t>({1, 2, 3, 4}), "name=Program:Main.Local&elem_count=4&elem_size=2",
       "I16(2) I16(3) I16(4)"},
      {"only the last bracket pair goes", PlcFamily::OmronNjNx, array_block(omron, "Line[2].Motor[0]", 0, 1),
       "Line[2].Motor", le<int32_t>({7, 8, 9}), "name=Line[2].Motor&elem_count=2&elem_size=4", "I32(7) I32(8)"},
      {"one element: the indexed name", PlcFamily::OmronNjNx, array_block(omron, "Temps[7]", 7, 7, DataType::Float32),
       "Temps[7]", le<float>({7.5}), "name=Temps[7]&elem_count=1&elem_size=4", "F32(7.5)"},
      {"a name that is bare already", PlcFamily::OmronNjNx, array_block(omron, "Bare", 1, 1, DataType::Int16), "Bare",
       le<int16_t>({5, 6}), "name=Bare&elem_count=2&elem_size=2", "I16(6)"},
      {"counted strings are walked to the first", PlcFamily::OmronNjNx,
       array_block(omron, "Names[1]", 1, 2, DataType::String), "Names", counted_texts({"a", "bc", "def"}),
       "name=Names&elem_count=3&elem_size=1", "String(\"bc\") String(\"def\")"},
      {"an array shorter than the block", PlcFamily::OmronNjNx, array_block(omron, "Short[2]", 2, 4, DataType::Float32),
       "Short", le<float>({0, 1, 2}), "name=Short&elem_count=5&elem_size=4",
       "Codec error TagError - PLCTAG_ERR_OUT_OF_BOUNDS"},
      {"a first index past any buffer", PlcFamily::OmronNjNx,
       array_block(omron, "Huge[1073741824]", 1073741824, 1073741825, DataType::Float32), "Huge", le<float>({0, 1}),
       "name=Huge&elem_count=1073741826&elem_size=4", "Codec error TagError - PLCTAG_ERR_OUT_OF_BOUNDS"},
      {"Logix keeps its indexed block", PlcFamily::ControlLogix, array_block(logix(), "Temps[2]", 2, 4, DataType::Float32),
       "Temps[2]", le<float>({2, 3, 4}), "name=Temps[2]&elem_count=3&elem_size=4", "F32(2) F32(3) F32(4)"},
  };
  std::vector<Block> blocks;
  for (const auto& c : cases) {
    fake().set_data(c.tag, c.data);
    blocks.push_back(c.block);
  }
  set(blocks);
  ASSERT_TRUE(fake().wait_for([&] { return fake().attributes().size() == cases.size(); }));
  const auto attributes = fake().attributes();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(attributes[i].substr(attributes[i].find("&name=") + 1), cases[i].attributes);
    EXPECT_EQ(read(cases[i].block), cases[i].values);
  }

  // An element write still goes through the element's own indexed tag.
  fake().set_data("Temps[3]", le<float>({0}));
  EXPECT_EQ(write(cases[0].block, 3, PlcValue{1.25f}), "ok");
  EXPECT_EQ(fake().data("Temps[3]"), le<float>({1.25f}));
  EXPECT_NE(fake().attributes().back().find("&name=Temps[3]&elem_count=1&"), std::string::npos);
  EXPECT_EQ(fake().data("Temps"), le<float>({0, 1, 2, 3, 4, 5, 6}));
}

// Element tags are named as the family addresses an element; the block's own tag is left alone.
TEST_F(TransportTest, ElementWriteNamesByFamily) {
  using device::PlcFamily;
  struct Case {
    PlcFamily family;
    std::optional<std::string> path;
    const char* block;
    uint32_t index;
    const char* element;  // nullptr: refused as not an array
  };
  const std::vector<Case> cases = {
      {PlcFamily::Slc500, std::nullopt, "N7:10", 12, "N7:12"},
      {PlcFamily::MicroLogix, std::nullopt, "N7:0", 115, "N7:115"},
      {PlcFamily::Plc5, std::nullopt, "F8:3", 7, "F8:7"},
      {PlcFamily::LogixPccc, "1,0", "N10:0", 4, "N10:4"},
      {PlcFamily::Slc500, std::nullopt, "B3:0/5", 2, "B3:2/5"},
      {PlcFamily::Slc500, std::nullopt, "N7[10]", 12, nullptr},
      {PlcFamily::Slc500, std::nullopt, "N7:x", 12, nullptr},
      {PlcFamily::ControlLogix, "1,0", "Motors[10]", 12, "Motors[12]"},
      {PlcFamily::Micro800, std::nullopt, "Program:Main.A[0]", 3, "Program:Main.A[3]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    auto dev = test::make_device({.family = c.family, .path = c.path});
    const Block b = array_block(dev, c.block, 0, 200, DataType::Int16);
    if (!c.element) {
      EXPECT_EQ(write(b, c.index, PlcValue{int16_t{1}}), fmt::format("Write error Tag {} is not an array", c.block));
      continue;
    }
    fake().set_data(c.element, le<int16_t>({0}));
    EXPECT_EQ(write(b, c.index, PlcValue{int16_t{-3}}), "ok");
    EXPECT_EQ(fake().data(c.element), le<int16_t>({-3}));
    EXPECT_NE(fake().attributes().back().find(fmt::format("&name={}&elem_count=1&", c.element)), std::string::npos)
        << fake().attributes().back();
  }
}

TEST_F(TransportTest, WriteOperationsAreBoundedByTheDeviceTimeout) {
  const Block b = array_block(logix(100), "Silent[0]", 0, 9);
  set({b});
  fake().set_data("Silent[3]", le<int32_t>({0}));
  fake().set_script("Silent[3]", FakeTagScript{.write_delay = kNever});
  EXPECT_EQ(write(b, 3, PlcValue{int32_t{1}}), "Timeout error");
  EXPECT_EQ(fake().aborted(), std::vector<std::string>{"Silent[3]"});
  EXPECT_EQ(fake().destroyed(), std::vector<std::string>{"Silent[3]"});

  fake().set_script("Silent[4]", FakeTagScript{.read_delay = kNever});
  EXPECT_EQ(write(b, 4, PlcValue{int32_t{1}}), "Timeout error");

  // The transport is not stalled: the next message is served.
  EXPECT_EQ(read(array_block(logix(), "Nothing[0]", 0, 0)), "Bad config Nothing[0]");

  // Outcomes the library reports itself (a generous timeout: these operations complete).
  const Block answering = array_block(logix(), "Silent[0]", 0, 9);
  for (const char* n : {"Silent[5]", "Silent[6]", "Silent[7]"}) fake().set_data(n, le<int32_t>({0}));
  fake().set_script("Silent[5]", FakeTagScript{.write_status = PLCTAG_ERR_TIMEOUT});
  EXPECT_EQ(write(answering, 5, PlcValue{int32_t{1}}), "Timeout error");
  fake().set_script("Silent[6]", FakeTagScript{.write_status = PLCTAG_ERR_REMOTE_ERR});
  EXPECT_EQ(write(answering, 6, PlcValue{int32_t{1}}), "Write error TagError - PLCTAG_ERR_REMOTE_ERR");
  fake().set_script("Silent[7]", FakeTagScript{.read_status = PLCTAG_ERR_TIMEOUT});
  EXPECT_EQ(write(answering, 7, PlcValue{int32_t{1}}), "Write error TagError - PLCTAG_ERR_TIMEOUT");
}

TEST_F(TransportTest, AbortDuringWriteDestroysTheElementTag) {
  const Block b = array_block(logix(60'000), "Hang[0]", 0, 9);
  set({b});
  fake().set_data("Hang[2]", le<int32_t>({0}));
  fake().set_script("Hang[2]", FakeTagScript{.write_delay = kNever});
  auto rx = write_async(b, 2, PlcValue{int32_t{1}});
  ASSERT_TRUE(fake().wait_for([] { return fake().writes_started("Hang[2]") == 1; }));
  stop_transport(*handle_);
  EXPECT_EQ(wait_reply(std::move(rx)), "no reply");
  EXPECT_TRUE(fake().wait_for([] {
    auto d = fake().destroyed();
    return std::find(d.begin(), d.end(), "Hang[2]") != d.end();
  }));
  EXPECT_TRUE(fake().writes().empty());
  EXPECT_EQ(fake().aborted(), std::vector<std::string>{"Hang[2]"});
}

TEST_F(TransportTest, StopWithCancellableWritesInFlightIsNotAFault) {
  // The node's writes come with a give-up signal; a stop while they hang at a silent PLC ends
  // them unanswered, and nothing is reported as fatal (checked in TearDown).
  const Block b = array_block(logix(60'000), "Hang[0]", 0, 9);
  set({b});
  std::vector<rt::OneshotSender<rt::Unit>> cancels;
  std::vector<rt::OneshotReceiver<WriteReply>> replies;
  for (uint32_t i = 2; i < 5; ++i) {
    fake().set_data(fmt::format("Hang[{}]", i), le<int32_t>({0}));
    fake().set_script(fmt::format("Hang[{}]", i), FakeTagScript{.write_delay = kNever});
    auto [tx, rx] = rt::oneshot<WriteReply>();
    auto [ctx, crx] = rt::oneshot<rt::Unit>();
    cancels.push_back(std::move(ctx));
    send(Write{b, i, PlcValue{int32_t{1}}, std::move(tx), std::move(crx)});
    replies.push_back(std::move(rx));
  }
  ASSERT_TRUE(fake().wait_for([] { return fake().writes_started("Hang[2]") == 1; }));
  stop_transport(*handle_);
  for (auto& rx : replies) EXPECT_EQ(wait_reply(std::move(rx)), "no reply");
  EXPECT_TRUE(fake().wait_for([] { return fake().open_handles() == 0; }));
}

TEST_F(TransportTest, GivenUpWritesAreAbortedOrSkipped) {
  const Block b = array_block(logix(60'000), "Hang[0]", 0, 9);
  set({b});
  fake().set_data("Hang[2]", le<int32_t>({0}));
  fake().set_data("Hang[3]", le<int32_t>({0}));
  fake().set_script("Hang[2]", FakeTagScript{.write_delay = kNever});
  auto cancellable = [&](uint32_t index, rt::OneshotSender<rt::Unit>& cancel) {
    auto [tx, rx] = rt::oneshot<WriteReply>();
    auto [ctx, crx] = rt::oneshot<rt::Unit>();
    cancel = std::move(ctx);
    send(Write{b, index, PlcValue{int32_t{1}}, std::move(tx), std::move(crx)});
    return std::move(rx);
  };
  rt::OneshotSender<rt::Unit> cancel_running, cancel_queued;
  auto running = cancellable(2, cancel_running);
  auto queued = cancellable(3, cancel_queued);
  ASSERT_TRUE(fake().wait_for([] { return fake().writes_started("Hang[2]") == 1; }));
  // The queued one is given up first: it never reaches the PLC.
  cancel_queued.send(rt::Unit{});
  cancel_running.send(rt::Unit{});
  EXPECT_EQ(wait_reply(std::move(running)), "no reply");
  EXPECT_EQ(wait_reply(std::move(queued)), "no reply");
  EXPECT_EQ(fake().aborted(), std::vector<std::string>{"Hang[2]"});
  EXPECT_EQ(fake().reads_started("Hang[3]"), 0);
  EXPECT_TRUE(fake().writes().empty());
  // The writer goes on with the next write.
  EXPECT_EQ(write(b, 3, PlcValue{int32_t{5}}), "ok");
  EXPECT_EQ(fake().data("Hang[3]"), le<int32_t>({5}));
}

TEST_F(TransportTest, SingleBlockWriteIsSeenByQueuedReads) {
  const Block b = single_block(logix(), "Speed", DataType::Int16);
  fake().set_data("Speed", le<int16_t>({1}));
  fake().set_script("Speed", FakeTagScript{.read_delay = 20ms, .write_delay = 50ms});
  set({b});
  auto before = read_async(b);
  auto w = write_async(b, 0, PlcValue{uint8_t{42}});
  auto beside = read_async(b);
  // Reads race the write for the tag's lock; either way each sees a whole value.
  for (auto* rx : {&before, &beside}) {
    const auto seen = wait_reply(std::move(*rx));
    EXPECT_TRUE(seen == "I16(1)" || seen == "I16(42)") << seen;
  }
  EXPECT_EQ(wait_reply(std::move(w)), "ok");
  EXPECT_EQ(read(b), "I16(42)");
  EXPECT_EQ(fake().data("Speed"), le<int16_t>({42}));
  EXPECT_TRUE(fake().destroyed().empty());
  EXPECT_EQ(write(single_block(logix(), "Other"), 0, PlcValue{int32_t{1}}), "Bad config Other");
}

TEST_F(TransportTest, TextWritesUseTheReadersEncoding) {
  const auto dev = logix();
  const Block s = single_block(dev, "S", DataType::String);
  const Block s2 = single_block(dev, "S2", DataType::String2);
  const Block ss = single_block(dev, "SS", DataType::ShortString);
  const Block flag = single_block(dev, "Flag", DataType::Boolean);
  for (const char* n : {"S", "S2", "SS", "Flag"}) fake().set_data(n, {0, 0});
  set({s, s2, ss, flag});
  using B = std::vector<uint8_t>;
  EXPECT_EQ(write(ss, 0, PlcValue{std::string("\xC3\xA9")}), "ok");
  EXPECT_EQ(fake().data("SS"), (B{1, 0xE9}));
  EXPECT_EQ(read(ss), "String(\"\xC3\xA9\")");
  EXPECT_EQ(write(s2, 0, PlcValue{std::string("AB\xE2\x82\xAC")}), "ok");
  EXPECT_EQ(fake().data("S2"), (B{6, 0, 'A', 0, 'B', 0, 0xAC, 0x20}));
  EXPECT_EQ(read(s2), "String(\"AB\xE2\x82\xAC\")");
  EXPECT_EQ(write(s, 0, PlcValue{std::string("Caf\xC3\xA9")}), "ok");
  EXPECT_EQ(fake().data("S"), (B{4, 0, 'C', 'a', 'f', 0xE9}));
  EXPECT_EQ(write(ss, 0, PlcValue{std::string()}), "ok");
  EXPECT_EQ(fake().data("SS"), (B{0}));
  EXPECT_EQ(write(s, 0, PlcValue{std::string()}), "ok");
  EXPECT_EQ(fake().data("S"), (B{0, 0}));
  EXPECT_EQ(write(flag, 0, PlcValue{true}), "ok");
  EXPECT_EQ(fake().data("Flag"), (B{1, 0}));

  const auto writes = fake().writes().size();
  const auto reads = fake().reads_started("S");
  EXPECT_EQ(write(s, 0, PlcValue{std::string("\xE2\x82\xAC")}),
            "Write error character U+20AC cannot be written to a string element");
  EXPECT_EQ(write(s2, 0, PlcValue{std::string("\xF0\x9F\x98\x80")}),
            "Write error character U+1F600 cannot be written to a string2 element");
  EXPECT_EQ(write(ss, 0, PlcValue{std::string(256, 'a')}),
            "Write error text of 256 bytes does not fit the length field of a short_string element");
  EXPECT_EQ(write(s, 0, PlcValue{std::string(65536, 'a')}),
            "Write error text of 65536 bytes does not fit the length field of a string element");
  EXPECT_EQ(write(flag, 0, PlcValue{uint8_t{1}}), "Write error casting from UInt8 with value 1 to bool");
  EXPECT_EQ(fake().writes().size(), writes);
  EXPECT_EQ(fake().reads_started("S"), reads);  // refused before any PLC traffic
}

namespace {
// A PCCC ST element as the library's buffer holds it.
std::vector<uint8_t> st_element(const std::string& text) {
  std::vector<uint8_t> e(84, 0);
  e[0] = static_cast<uint8_t>(text.size());
  for (size_t i = 0; i < text.size(); ++i) e[2 + (i ^ 1)] = static_cast<uint8_t>(text[i]);
  return e;
}
std::vector<uint8_t> st_file(std::initializer_list<std::string> texts) {
  std::vector<uint8_t> out;
  for (const auto& t : texts) {
    auto e = st_element(t);
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}
}  // namespace

// PCCC strings are read at 84-byte strides and written in place, the buffer keeping its size.
TEST_F(TransportTest, PcccStringsKeepTheirElementLayout) {
  using device::PlcFamily;
  for (PlcFamily family : {PlcFamily::Slc500, PlcFamily::MicroLogix, PlcFamily::Plc5, PlcFamily::LogixPccc}) {
    SCOPED_TRACE(device::plc_family_name(family));
    fake().reset();
    auto dev = test::make_device(
        {.family = family, .path = family == PlcFamily::LogixPccc ? std::optional<std::string>("1,0") : std::nullopt});
    const Block file = array_block(dev, "ST9:0", 0, 1, DataType::String);
    const Block single = single_block(dev, "ST9:1", DataType::String);
    fake().set_data("ST9:0", st_file({"hello", "Caf\xE9"}));
    fake().set_data("ST9:1", st_element("Caf\xE9"));
    fake().set_data("ST9:2", st_element("old"));
    set({file, single});
    EXPECT_EQ(read(file), "String(\"hello\") String(\"Caf\xC3\xA9\")");
    EXPECT_EQ(read_value(dev, DataType::String, "ST9:1"), "String(\"Caf\xC3\xA9\")");

    struct WriteCase {
      const char* what;
      Block block;
      uint32_t index;
      std::string text;
      const char* element;
      std::string reply;
      std::string stored;  // the element's text afterwards
    };
    const std::string x82(82, 'x');
    const std::vector<WriteCase> writes = {
        {"a single tag", single, 0, "ok", "ST9:1", "ok", "ok"},
        {"a longer text, then a shorter one clears the rest", single, 0, "abcdefg", "ST9:1", "ok", "abcdefg"},
        {"", single, 0, "xyz", "ST9:1", "ok", "xyz"},
        {"an element of the file", file, 1, "Gr\xC3\xBC\xC3\x9F", "ST9:1", "ok", "Gr\xFC\xDF"},
        {"82 characters fit", file, 2, x82, "ST9:2", "ok", x82},
        {"83 do not", file, 2, x82 + "y", "ST9:2", "Write error text of 83 bytes does not fit a PCCC string element of 82",
         x82},
        {"nor a character beyond ISO 8859-1", file, 2, "\xE2\x82\xAC", "ST9:2",
         "Write error character U+20AC cannot be written to a PCCC string element", x82},
        {"empty", file, 2, "", "ST9:2", "ok", ""},
    };
    for (const auto& w : writes) {
      SCOPED_TRACE(w.what);
      EXPECT_EQ(write(w.block, w.index, PlcValue{w.text}), w.reply);
      EXPECT_EQ(fake().data(w.element), st_element(w.stored));
    }
    EXPECT_EQ(read(single), "String(\"Gr\xC3\xBC\xC3\x9F\")");
    // The buffer is written whole at its own size: never resized.
    EXPECT_TRUE(fake().set_size_calls().empty());
    for (const auto& done : fake().writes()) EXPECT_EQ(done.bytes.size(), 84u) << done.name;

    // A buffer too small for the text fails before anything is sent.
    fake().set_data("ST9:5", std::vector<uint8_t>(6, 0));
    const auto sent = fake().writes().size();
    EXPECT_EQ(write(file, 5, PlcValue{std::string("hello")}), "Codec error TagError - PLCTAG_ERR_OUT_OF_BOUNDS");
    EXPECT_EQ(fake().writes().size(), sent);
  }
}

TEST_F(TransportTest, FailingSetterIsLoggedAndNothingIsWritten) {
  log::ScopedCapture cap;
  const Block b = single_block(logix(), "Locked", DataType::Int16);
  fake().set_data("Locked", le<int16_t>({0}));
  fake().set_script("Locked", FakeTagScript{.setter_result = PLCTAG_STATUS_PENDING});
  set({b});
  EXPECT_EQ(write(b, 0, PlcValue{int16_t{3}}), "Codec error TagError - PLCTAG_STATUS_PENDING");
  EXPECT_TRUE(cap.contains("Unexpected fail setting write value."));
  EXPECT_TRUE(fake().writes().empty());
}

TEST_F(TransportTest, ItsSpanExistsOnlyWhereInfoIsEnabledForIt) {
  for (auto taken : {log::Level::Info, log::Level::Warn}) {
    log::ScopedCapture cap(taken);
    // A transport started under this capture.
    stop_transport(*handle_);
    handle_.emplace(spawn_transport(runtime_->executor(), FakePlctag::api()));
    const Block b = single_block(logix(), "Locked", DataType::Int16);
    fake().set_data("Locked", le<int16_t>({0}));
    fake().set_script("Locked", FakeTagScript{.setter_result = PLCTAG_STATUS_PENDING});
    set({b});
    EXPECT_EQ(write(b, 0, PlcValue{int16_t{3}}), "Codec error TagError - PLCTAG_STATUS_PENDING");
    std::string component = "none";
    for (const auto& e : cap.events())
      if (e.message == "Unexpected fail setting write value.") component = e.component;
    EXPECT_EQ(component, taken == log::Level::Info ? "Transport" : "main");
  }
}

TEST_F(TransportTest, RequesterGoneAndDebugForms) {
  fake().set_data("V", {1});
  {
    auto [tx, rx] = rt::oneshot<ReadValueReply>();
    send(ReadValue{logix(), DataType::UInt8, "V", std::move(tx)});
  }
  EXPECT_TRUE(fake().wait_for([] { return fake().destroyed() == std::vector<std::string>{"V"}; }));

  auto [tx, rx] = rt::oneshot<ReadReply>();
  TransportMessage m = Read{single_block(logix(), "A"), std::move(tx)};
  EXPECT_EQ(debug_transport_message(m).rfind("Read { block: Block { plc_tag_name: \"A\", struct_type: Single, type: "
                                             "Int32, device: Device { enabled: true, name: \"PLC1\"",
                                             0),
            0u);
  EXPECT_NE(debug_transport_message(m).find("tx: Sender { complete: false } }"), std::string::npos);
  EXPECT_EQ(debug_transport_message(Set{std::make_shared<const std::vector<Block>>()}), "Set([])");
}

TEST_F(TransportTest, LastSenderGoneEndsTheTaskButNotRunningReads) {
  const Block b = array_block(logix(), "Held[0]", 0, 0);
  fake().set_data("Held[0]", le<int32_t>({9}));
  fake().set_script("Held[0]", FakeTagScript{.read_delay = testkit::kNever});
  set({b});
  auto pending = read_async(b);
  ASSERT_TRUE(fake().wait_for([] { return fake().reads_started("Held[0]") == 1; }));
  auto task = handle_->task();
  handle_->release();
  ASSERT_TRUE(task.blocking_join_for(10s).has_value());
  EXPECT_TRUE(fake().destroyed().empty());  // the running read still holds the tag
  fake().complete_pending("Held[0]");
  EXPECT_EQ(wait_reply(std::move(pending)), "I32(9)");
  EXPECT_TRUE(fake().wait_for([] { return fake().destroyed() == std::vector<std::string>{"Held[0]"}; }));
}

TEST_F(TransportTest, MessageToAnEndedTransportComesBackUnsent) {
  auto sender = *handle_;
  stop_transport(*handle_);
  ASSERT_TRUE(sender.task().blocking_join_for(10s).has_value());
  auto [tx, rx] = rt::oneshot<ReadValueReply>();
  auto back = runtime_->block_on(
      send_transport_message(sender, ReadValue{logix(), DataType::Int32, "Counter", std::move(tx)}));
  ASSERT_FALSE(back);
  ASSERT_TRUE(std::holds_alternative<ReadValue>(back.error()));
  EXPECT_EQ(std::get<ReadValue>(back.error()).plc_tag_name, "Counter");
}

TEST_F(TransportTest, LoopWaitsForWritesOnly) {
  log::ScopedCapture cap;
  const auto dev = logix(60'000);
  const Block held = array_block(dev, "Held[0]", 0, 0);
  const Block unknown = single_block(dev, "Unknown");
  for (const char* n : {"Held[0]", "@tags", "Program:Main.@tags", "@udt/3", "Slow"})
    fake().set_script(n, FakeTagScript{.read_delay = kNever});
  fake().set_data("Held[0]", le<int32_t>({4}));
  fake().set_data("Program:Main.@tags", {1, 0, 0, 0, 0xC4, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 'M'});
  fake().set_data("@udt/3", {3, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 'U', 0});
  fake().set_data("Slow", {9});
  set({held});

  // Reads, listings and single-value reads run beside the loop: none of these holds it up.
  auto read_rx = read_async(held);
  auto [list_tx, list_rx] = rt::oneshot<ListTagsReply>();
  send(ListTags{*dev, std::string("Program:Main"), std::move(list_tx)});
  auto [udt_tx, udt_rx] = rt::oneshot<ListUdtReply>();
  send(ListUDT{*dev, 3, std::move(udt_tx)});
  auto [value_tx, value_rx] = rt::oneshot<ReadValueReply>();
  send(ReadValue{dev, DataType::UInt8, "Slow", std::move(value_tx)});
  EXPECT_EQ(read(unknown), "Bad config Unknown");
  ASSERT_TRUE(fake().wait_for([] {
    return fake().reads_started("Held[0]") == 1 && fake().reads_started("Program:Main.@tags") == 1 &&
           fake().reads_started("@udt/3") == 1 && fake().reads_started("Slow") == 1;
  }));

  // A hanging write holds up the writes behind it, never the loop.
  fake().set_data("Held[1]", le<int32_t>({0}));
  fake().set_data("Held[2]", le<int32_t>({0}));
  fake().set_script("Held[1]", FakeTagScript{.write_delay = kNever});
  auto write_rx = write_async(held, 1, PlcValue{int32_t{2}});
  auto second_rx = write_async(held, 2, PlcValue{int32_t{3}});
  ASSERT_TRUE(fake().wait_for([] { return fake().writes_started("Held[1]") == 1; }));
  EXPECT_EQ(read(unknown), "Bad config Unknown");
  EXPECT_EQ(fake().writes_started("Held[2]"), 0);
  fake().complete_pending("Held[1]");
  EXPECT_EQ(wait_reply(std::move(write_rx)), "ok");
  EXPECT_EQ(wait_reply(std::move(second_rx)), "ok");

  for (const char* n : {"Held[0]", "Program:Main.@tags", "@udt/3", "Slow"}) fake().complete_pending(n);
  EXPECT_EQ(wait_reply(std::move(read_rx)), "I32(4)");
  auto listed = list_rx.blocking_recv_for(10s);
  ASSERT_TRUE(listed && *listed);
  EXPECT_EQ(**listed, (std::vector<SymbolEntry>{{"M", 1, 0xC4, 4, {0, 0, 0}}}));
  auto udt = udt_rx.blocking_recv_for(10s);
  ASSERT_TRUE(udt && *udt);
  EXPECT_EQ((*udt)->name, "U");
  EXPECT_EQ(wait_reply(std::move(value_rx)), "U8(9)");

  // Every message is traced with its debug form.
  EXPECT_TRUE(cap.contains("Read { block: " + types::debug_block(unknown) + ", tx: Sender { complete: false } }"));
  auto events = cap.events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const log::CapturedEvent& e) {
    return e.level == log::Level::Trace && e.target == "Morvane::transport" && e.message &&
           e.message->rfind("ListUDT { device: Device {", 0) == 0 && e.message->find("udt_id: 3") != std::string::npos;
  }));
}

namespace {

// Every reply of a batch until the channel ends: "token: reading", sorted.
std::vector<std::string> batch_replies(rt::Runtime& runtime, rt::Receiver<BlockReply>& rx) {
  std::vector<std::string> out;
  for (;;) {
    auto r = runtime.block_on(rx.recv_for(10s));
    if (!r) break;
    out.push_back(fmt::format("{}: {}", r->token, shown(r->reply)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST_F(TransportTest, ABatchStartsEveryReadBeforeWaitingAndAnswersEachBlockByItsToken) {
  // Slow's device gives up after 100 ms; the others' wait as long as the test needs.
  const auto dev = logix();
  const Block a = single_block(dev, "A"), b = single_block(dev, "B"), slow = single_block(logix(100), "Slow");
  fake().set_data("A", le<int32_t>({1}));
  fake().set_data("B", le<int32_t>({2}));
  fake().set_data("Slow", le<int32_t>({3}));
  for (const char* n : {"A", "B", "Slow"}) fake().set_script(n, FakeTagScript{.read_delay = kNever});
  set({a, b, slow});
  auto [tx, rx] = rt::unbounded_channel<BlockReply>();
  auto shared = [](const Block& blk) { return std::make_shared<const Block>(blk); };
  send(ReadBlocks{{{shared(a), 7}, {shared(b), 8}, {shared(slow), 9}, {shared(single_block(dev, "None")), 10}},
                  std::move(tx)});
  // Nothing has completed, yet every read is under way.
  ASSERT_TRUE(fake().wait_for([] {
    return fake().reads_started("A") == 1 && fake().reads_started("B") == 1 && fake().reads_started("Slow") == 1;
  }));
  fake().complete_pending("A");
  fake().complete_pending("B");
  // Slow reaches its device timeout and is aborted; the others are not.
  EXPECT_EQ(batch_replies(*runtime_, rx), (std::vector<std::string>{"10: Bad config None", "7: I32(1)", "8: I32(2)",
                                                         "9: Timeout error"}));
  EXPECT_EQ(fake().aborted(), std::vector<std::string>{"Slow"});
}

TEST_F(TransportTest, BatchesSharingABlockReadItOneAtATime) {
  const Block b = single_block(logix(), "Shared");
  fake().set_data("Shared", le<int32_t>({4}));
  fake().set_script("Shared", FakeTagScript{.read_delay = kNever});
  set({b});
  auto [tx1, rx1] = rt::unbounded_channel<BlockReply>();
  auto [tx2, rx2] = rt::unbounded_channel<BlockReply>();
  const auto shared = std::make_shared<const Block>(b);
  send(ReadBlocks{{{shared, 1}}, std::move(tx1)});
  send(ReadBlocks{{{shared, 2}}, std::move(tx2)});
  ASSERT_TRUE(fake().wait_for([] { return fake().reads_started("Shared") == 1; }));
  // The second batch waits for the tag: no second read while the first is in flight.
  EXPECT_FALSE(fake().wait_for([] { return fake().reads_started("Shared") > 1; }, 50ms));
  fake().complete_pending("Shared");
  EXPECT_EQ(batch_replies(*runtime_, rx1), std::vector<std::string>{"1: I32(4)"});
  ASSERT_TRUE(fake().wait_for([] { return fake().reads_started("Shared") == 2; }));
  fake().complete_pending("Shared");
  EXPECT_EQ(batch_replies(*runtime_, rx2), std::vector<std::string>{"2: I32(4)"});
}
