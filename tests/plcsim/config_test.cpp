// Command-line tag specs and the JSON configuration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "testkit/plcsim/plcsim.hpp"

using namespace morvane::testkit;
using ::testing::ElementsAre;
using nlohmann::json;

TEST(PlcSimTagSpec, ParsesNamesTypesAndDimensions) {
  struct Case {
    const char* text;
    const char* name;
    const char* type;
    std::vector<uint32_t> dims;
  } ok[] = {
      {"Counter:DINT", "Counter", "DINT", {}},
      {"Arr:REAL[10]", "Arr", "REAL", {10}},
      {"Cube:INT[2,3,4]", "Cube", "INT", {2, 3, 4}},
      {"Program:Main.Local:SINT[4]", "Program:Main.Local", "SINT", {4}},
      {"_x1:Motor", "_x1", "Motor", {}},
  };
  for (const auto& k : ok) {
    auto t = parse_tag_spec(k.text);
    EXPECT_EQ(t.name, k.name) << k.text;
    EXPECT_EQ(t.type_name, k.type) << k.text;
    EXPECT_EQ(t.dims, k.dims) << k.text;
  }
  for (const char* bad : {"Counter", "Counter:", ":DINT", "1x:DINT", "A:DINT[0]", "A:DINT[1,2,3,4]", "A:DINT[",
                          "A:DINT[x]", "A b:DINT", "Program:.X:DINT", "A:DINT[]"})
    EXPECT_THROW(parse_tag_spec(bad), std::invalid_argument) << bad;
}

TEST(PlcSimTagSpec, PcccDataFiles) {
  auto f = parse_pccc_file_spec("N7[100]");
  EXPECT_EQ(f.type, "N");
  EXPECT_EQ(f.number, 7);
  EXPECT_EQ(f.elements, 100u);
  EXPECT_EQ(parse_pccc_file_spec("ST9[2]").type, "ST");
  EXPECT_TRUE(looks_like_pccc_file_spec("F8[10]"));
  EXPECT_FALSE(looks_like_pccc_file_spec("Arr:REAL[10]"));
  EXPECT_FALSE(looks_like_pccc_file_spec("Counter"));
  for (const char* bad : {"Q7[1]", "N[10]", "N7", "N7[0]", "N99999[1]"})
    EXPECT_THROW(parse_pccc_file_spec(bad), std::invalid_argument) << bad;
}

TEST(PlcSimTagSpec, ListenAddress) {
  EXPECT_EQ(parse_listen("127.0.0.1:0"), (std::pair<std::string, uint16_t>{"127.0.0.1", 0}));
  EXPECT_EQ(parse_listen("127.0.0.1:44818").second, 44818);
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", ":80", "127.0.0.1:65536", "127.0.0.1:8x"})
    EXPECT_THROW(parse_listen(bad), std::invalid_argument) << bad;
}

TEST(PlcSimTagSpec, KindNames) {
  EXPECT_EQ(parse_plc_kind("ControlLogix"), PlcKind::ControlLogix);
  EXPECT_EQ(parse_plc_kind("lgx"), PlcKind::ControlLogix);
  EXPECT_EQ(parse_plc_kind("mlgx800"), PlcKind::Micro800);
  EXPECT_EQ(parse_plc_kind("omron-nx"), PlcKind::OmronNjnx);
  EXPECT_EQ(parse_plc_kind("plc"), PlcKind::Plc5);
  EXPECT_EQ(parse_plc_kind("logixplc5"), PlcKind::LogixPccc);
  EXPECT_EQ(parse_plc_kind("s7"), std::nullopt);
  EXPECT_EQ(plc_kind_name(PlcKind::OmronNjnx), "omron-njnx");
}

namespace {

template <typename T>
T at(const std::vector<uint8_t>& b, size_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

const TagSpec& tag(const PlcSimConfig& c, const std::string& name) {
  for (const auto& t : c.tags)
    if (t.name == name) return t;
  throw std::runtime_error("no tag " + name);
}

}  // namespace

TEST(PlcSimJson, LoadsValuesUdtsProgramsAndChanges) {
  auto c = load_config_json(json::parse(R"({
    "plc": "controllogix", "path": "1,0", "listen": "127.0.0.1:0", "delay_ms": 3,
    "udts": [
      {"name": "Motor", "id": 300, "members": [
        {"name": "Speed", "type": "REAL"}, {"name": "Run", "type": "BOOL"},
        {"name": "Hist", "type": "DINT[3]"}, {"name": "Label", "type": "STRING"}, {"name": "In", "type": "Inner"}]},
      {"name": "Inner", "members": [{"name": "A", "type": "INT"}]}
    ],
    "tags": [
      "Plain:DINT[2]",
      {"name": "Counter", "type": "DINT", "value": -2},
      {"name": "Arr", "type": "REAL[4]", "values": [1.5, 2.5]},
      {"name": "Txt", "type": "STRING", "value": "hi"},
      {"name": "Short", "type": "SHORT_STRING", "elem_size": 8, "value": ["ab", "c"]},
      {"name": "Wide", "type": "UTF16_STRING", "value": "é"},
      {"name": "Names", "type": "COUNTED_STRING[3]", "elem_size": 4, "values": ["ab", "cde", ""]},
      {"name": "M", "type": "Motor", "value": {"Speed": 2.0, "Run": true, "Hist": [7, 8], "Label": "x", "In": {"A": 5}}},
      {"name": "Raw", "type": "SINT[3]", "raw": "0a0B0c"}
    ],
    "programs": [{"name": "Main", "tags": [{"name": "Local", "type": "INT", "value": 9}]}],
    "changes": [{"at_ms": 200, "tag": "Arr[1]", "value": 4.0}, {"at_ms": 100, "tag": "M.Run", "value": false}],
    "changes_repeat_ms": 1000,
    "faults": {"reject_forward_open": 2, "drop_after": 5, "tag_errors": [{"tag": "Counter", "status": 255, "extended": [8453]}],
               "more_data": "bare"},
    "quirks": ["no-context-echo", "short-cpf"]
  })"));
  EXPECT_EQ(c.kind, PlcKind::ControlLogix);
  EXPECT_EQ(c.path, "1,0");
  EXPECT_EQ(c.port, 0);
  EXPECT_EQ(c.reply_delay.count(), 3);
  EXPECT_EQ(c.faults.reject_forward_open, 2);
  EXPECT_EQ(c.faults.drop_after, 5);
  ASSERT_EQ(c.faults.tag_errors.size(), 1u);
  EXPECT_EQ(c.faults.tag_errors[0].extended, std::vector<uint16_t>{0x2105});
  EXPECT_EQ(c.faults.more_data, morvane::testkit::MoreDataFault::Bare);
  EXPECT_TRUE(c.quirks.no_context_echo);
  EXPECT_TRUE(c.quirks.short_cpf);

  EXPECT_EQ(tag(c, "Plain").dims, std::vector<uint32_t>{2});
  EXPECT_EQ(at<int32_t>(tag(c, "Counter").data, 0), -2);
  EXPECT_EQ(at<float>(tag(c, "Arr").data, 4), 2.5f);
  EXPECT_EQ(at<float>(tag(c, "Arr").data, 8), 0.0f);
  const auto& txt = tag(c, "Txt").data;
  ASSERT_EQ(txt.size(), 88u);
  EXPECT_EQ(at<uint32_t>(txt, 0), 2u);
  EXPECT_EQ(txt[4], 'h');
  EXPECT_THAT(tag(c, "Short").data, ElementsAre(2, 'a', 'b', 1, 'c', 0, 0, 0));
  EXPECT_THAT(std::vector<uint8_t>(tag(c, "Wide").data.begin(), tag(c, "Wide").data.begin() + 4), ElementsAre(2, 0, 0xE9, 0));
  EXPECT_THAT(tag(c, "Raw").data, ElementsAre(0x0A, 0x0B, 0x0C));
  // Raw string data is packed the way it is decoded: each string right after the previous.
  EXPECT_THAT(tag(c, "Names").data, ElementsAre(2, 0, 'a', 'b', 3, 0, 'c', 'd', 'e', 0, 0, 0));

  // Motor: Speed@0, Run@4 bit 0, Hist@8 (3 DINTs), Label@20 (STRING), In@108.
  const auto& m = tag(c, "M").data;
  EXPECT_EQ(at<float>(m, 0), 2.0f);
  EXPECT_EQ(m[4], 1);
  EXPECT_EQ(at<int32_t>(m, 12), 8);
  EXPECT_EQ(at<uint32_t>(m, 20), 1u);
  EXPECT_EQ(m[24], 'x');
  EXPECT_EQ(at<int16_t>(m, 108), 5);

  ASSERT_EQ(c.programs.size(), 1u);
  EXPECT_EQ(at<int16_t>(c.programs[0].tags[0].data, 0), 9);

  ASSERT_EQ(c.changes.size(), 2u);  // in time order
  EXPECT_EQ(c.changes[0].tag, "M.Run");
  EXPECT_THAT(c.changes[0].data, ElementsAre(0));
  EXPECT_EQ(c.changes[1].at.count(), 200);
  ASSERT_EQ(c.changes[1].data.size(), 4u);
  EXPECT_EQ(at<float>(c.changes[1].data, 0), 4.0f);
  EXPECT_EQ(c.changes_repeat->count(), 1000);

  // The loaded configuration makes a controller whose bytes match.
  PlcSim sim(c);
  sim.start();
  EXPECT_EQ(*sim.get_tag("M.Hist[1]"), (std::vector<uint8_t>{8, 0, 0, 0}));
  EXPECT_EQ(*sim.get_tag("Program:Main.Local"), (std::vector<uint8_t>{9, 0}));
}

TEST(PlcSimJson, BadRepliesFromJsonAndCommandLine) {
  const auto c = load_config_json(json::parse(R"({"faults": {"late_reply_ms": 300, "bad_replies": [
      {"fault": "late"}, {"fault": "msp_count", "requests": "multiple_service_packet", "count": 3}]}})"));
  EXPECT_EQ(c.faults.late_reply, std::chrono::milliseconds(300));
  ASSERT_EQ(c.faults.bad_replies.size(), 2u);
  EXPECT_EQ(c.faults.bad_replies[0].fault, ReplyFault::Late);
  EXPECT_EQ(c.faults.bad_replies[0].requests, "any");
  EXPECT_EQ(c.faults.bad_replies[0].count, 1);
  EXPECT_EQ(c.faults.bad_replies[1].requests, "multiple_service_packet");
  EXPECT_EQ(c.faults.bad_replies[1].count, 3);
  for (const char* bad : {R"({"faults": {"bad_replies": [{"fault": "nope"}]}})",
                          R"({"faults": {"bad_replies": [{"fault": "late", "requests": "read"}]}})"})
    EXPECT_THROW(load_config_json(json::parse(bad)), std::runtime_error) << bad;

  for (const char* name : {"general_status_ff", "no_data", "random_bytes", "wrong_service", "msp_offset", "msp_count",
                           "wrong_sequence", "encap_length", "late", "forward_open_zero_ids"}) {
    auto f = parse_reply_fault(name);
    ASSERT_TRUE(f) << name;
    EXPECT_EQ(reply_fault_name(*f), name);
  }
  auto b = parse_bad_replies("no_data:read_tag_fragmented:4");
  EXPECT_EQ(b.fault, ReplyFault::NoData);
  EXPECT_EQ(b.requests, "read_tag_fragmented");
  EXPECT_EQ(b.count, 4);
  EXPECT_EQ(parse_bad_replies("wrong_service:any").count, 1);
  EXPECT_EQ(parse_bad_replies("encap_length").requests, "any");
  for (const char* bad : {"", "nope", "late:reads", "late:any:", "late:any:x", "late:any:-1"})
    EXPECT_THROW(parse_bad_replies(bad), std::invalid_argument) << bad;
}

TEST(PlcSimJson, RejectsWhatMakesNoController) {
  const char* bad[] = {
      R"({"plc": "s7"})",
      R"({"tags": [{"name": "A", "type": "NOPE"}]})",
      R"({"tags": [{"name": "A", "type": "DINT", "value": "text"}]})",
      R"({"tags": [{"name": "A", "type": "SINT[2]", "values": [1, 2, 3]}]})",
      R"({"tags": [{"name": "A", "type": "STRING", "value": "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234"}]})",
      R"({"tags": [{"name": "A", "type": "DINT"}, {"name": "a", "type": "DINT"}]})",
      R"({"udts": [{"name": "L", "members": [{"name": "x", "type": "L"}]}], "tags": ["T:L"]})",
      R"({"udts": [{"name": "U", "members": [{"name": "x", "type": "DINT"}]}], "tags": [{"name": "T", "type": "U", "value": {"y": 1}}]})",
      R"({"tags": [{"name": "A", "type": "DINT", "raw": "abc"}]})",
      R"({"changes": [{"at_ms": 1, "tag": "Missing", "value": 1}]})",
      R"([1, 2])",
      R"({"port": 70000})",
      R"({"udts": [{"name": "U", "id": -1, "members": []}]})",
      R"({"quirks": ["polite"]})",
      R"({"faults": {"more_data": "sometimes"}})",
  };
  for (const char* text : bad) {
    EXPECT_THROW(
        {
          auto c = load_config_json(json::parse(text));
          PlcSim sim(c);
          sim.start();
        },
        std::runtime_error)
        << text;
  }
}

TEST(PlcSimJson, ChangesApplyOverTime) {
  auto c = load_config_json(json::parse(R"({
    "tags": [{"name": "N", "type": "DINT", "value": 1}],
    "changes": [{"at_ms": 10, "tag": "N", "value": 2}, {"at_ms": 20, "tag": "N", "value": 3}]
  })"));
  PlcSim sim(c);
  sim.start();
  std::vector<uint8_t> three{3, 0, 0, 0};
  for (int i = 0; i < 500 && sim.get_tag("N") != three; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(sim.get_tag("N"), three);
}
