// The module's transport over the bundled libplctag engine against the simulated controllers on
// 127.0.0.1: block reads, single values, element writes, listings and the error paths, each
// checked through the transport's own decoders and against the simulator's stored bytes.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "plctag/libplctag_api.h"
#include "runtime/fatal.hpp"
#include "runtime/runtime.hpp"
#include "support/core.hpp"
#include "support/runtime.hpp"
#include "testkit/plcsim/plcsim.hpp"
#include "transport/transport.hpp"
#include "transport_rig.hpp"

using namespace morvane;
using namespace morvane::transport;
using namespace std::chrono_literals;
using device::PlcFamily;
using tag::DataType;
using tag::StructType;
using testkit::PlcKind;
using testkit::PlcSim;
using testkit::PlcSimConfig;
using types::Block;
using types::PlcValue;
using test::Bytes;
using test::cat;
using test::le;
using test::shown;
using test::text_bytes;
using json = nlohmann::json;

namespace {

constexpr uint64_t kTimeoutMs = 5000;

struct Controller {
  const char* label;
  PlcKind sim_kind;
  PlcFamily family;
  std::optional<std::string> path;
};

const Controller kControlLogix{"controllogix", PlcKind::ControlLogix, PlcFamily::ControlLogix, "1,0"};
const Controller kMicro800{"micro800", PlcKind::Micro800, PlcFamily::Micro800, std::nullopt};
const Controller kOmron{"omron-njnx", PlcKind::OmronNjnx, PlcFamily::OmronNjNx, "18,127.0.0.1"};
const Controller kCipControllers[] = {kControlLogix, kMicro800, kOmron};
const Controller kPcccControllers[] = {
    {"slc500", PlcKind::Slc500, PlcFamily::Slc500, std::nullopt},
    {"plc5", PlcKind::Plc5, PlcFamily::Plc5, std::nullopt},
    {"micrologix", PlcKind::MicroLogix, PlcFamily::MicroLogix, std::nullopt},
    {"logixpccc", PlcKind::LogixPccc, PlcFamily::LogixPccc, "1,0"},
};

// One simulator, the real transport bound to the engine, and the runtime that carries it.
class Rig : public test::TransportRig {
 public:
  Rig(const Controller& c, PlcSimConfig cfg) : TransportRig(with_kind(c, std::move(cfg))), controller_(c) {}

  device::SharedDevice device(uint64_t timeout_ms = kTimeoutMs) const {
    return test::make_device({.family = controller_.family,
                              .path = controller_.path,
                              .name = controller_.label,
                              .addr = device::SocketAddrV4{{127, 0, 0, 1}, port()},
                              .timeout_ms = timeout_ms});
  }
  Block array(const std::string& name, uint32_t first, uint32_t last, DataType type) const {
    return test::array_block(device(), name, first, last, type);
  }
  Block single(const std::string& name, DataType type) const { return test::single_block(device(), name, type); }

  std::string write(const Block& b, uint32_t index, PlcValue v) {
    auto [tx, rx] = rt::oneshot<WriteReply>();
    send(Write{b, index, std::move(v), std::move(tx)});
    return wait(std::move(rx));
  }
  rt::OneshotReceiver<ReadValueReply> read_value_async(device::SharedDevice dev, DataType type, std::string name) {
    auto [tx, rx] = rt::oneshot<ReadValueReply>();
    send(ReadValue{std::move(dev), type, std::move(name), std::move(tx)});
    return std::move(rx);
  }
  std::string read_value(DataType type, std::string name) {
    return wait(read_value_async(device(), type, std::move(name)));
  }
  ListTagsReply list_tags(std::optional<std::string> program) {
    auto [tx, rx] = rt::oneshot<ListTagsReply>();
    send(ListTags{*device(), std::move(program), std::move(tx)});
    return take(std::move(rx));
  }
  ListUdtReply list_udt(uint16_t id) {
    auto [tx, rx] = rt::oneshot<ListUdtReply>();
    send(ListUDT{*device(), id, std::move(tx)});
    return take(std::move(rx));
  }

 private:
  static PlcSimConfig with_kind(const Controller& c, PlcSimConfig cfg) {
    // The same cases against a simulator with peer quirks: MORVANE_PLCSIM_QUIRKS="no-context-echo,short-cpf".
    if (const char* env = std::getenv("MORVANE_PLCSIM_QUIRKS")) {
      std::string_view rest = env;
      while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string q(rest.substr(0, comma));
        if (!q.empty()) EXPECT_TRUE(testkit::set_quirk(cfg.quirks, q)) << q;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
    cfg.kind = c.sim_kind;
    cfg.path = c.path;
    cfg.host = "127.0.0.1";
    cfg.port = 0;
    return cfg;
  }
  template <class T>
  static T take(rt::OneshotReceiver<T> rx) {
    auto r = rx.blocking_recv_for(20s);
    if (!r) return Err{TransportError::codec("no reply")};
    return std::move(*r);
  }

  Controller controller_;
};

// More than one reply holds on every kind: fragmented reads on Logix and Micro800.
constexpr int kBig = 1500;

// Known initial values of every element type the module reads, on the CIP controllers. 64-bit
// values go in raw (JSON numbers would round them).
PlcSimConfig cip_config(const Controller& c) {
  // The kind goes in first: the controller's own STRING layout is encoded from it.
  json big = json::array();
  for (int i = 0; i < kBig; ++i) big.push_back(i * 0.5);
  const json j = {
      {"plc", c.label},
      {"udts", json::array({{{"name", "Motor"},
                             {"members", json::array({{{"name", "Speed"}, {"type", "REAL"}},
                                                      {{"name", "Run"}, {"type", "BOOL"}},
                                                      {{"name", "Fault"}, {"type", "BOOL"}}})}}})},
      {"programs", json::array({{{"name", "Main"},
                                 {"tags", json::array({{{"name", "Local"}, {"type", "INT[4]"}, {"values", {1, 2, 3, 4}}}})}}})},
      {"tags",
       json::array({
           {{"name", "Flags"}, {"type", "BOOL[4]"}, {"values", {true, false, true, true}}},
           {{"name", "U8s"}, {"type", "USINT[3]"}, {"values", {0, 200, 255}}},
           {{"name", "I8s"}, {"type", "SINT[3]"}, {"values", {-128, -1, 7}}},
           {{"name", "U16s"}, {"type", "UINT[3]"}, {"values", {0, 65535, 40000}}},
           {{"name", "I16s"}, {"type", "INT[3]"}, {"values", {-32768, -2, 300}}},
           {{"name", "U32s"}, {"type", "UDINT[2]"}, {"values", {4294967295u, 7}}},
           {{"name", "I32s"}, {"type", "DINT[3]"}, {"values", {-2147483647 - 1, 0, 123456}}},
           {{"name", "U64s"}, {"type", "ULINT[2]"}, {"raw", "ffffffffffffffff0100000000000080"}},
           {{"name", "I64s"}, {"type", "LINT[2]"}, {"raw", "0000000000000080fbffffffffffffff"}},
           {{"name", "F32s"}, {"type", "REAL[3]"}, {"values", {1.5, -0.25, -3.4028234663852886e38}}},
           {{"name", "F64s"}, {"type", "LREAL[2]"}, {"values", {2.5, -1e300}}},
           {{"name", "Short"}, {"type", "SHORT_STRING[3]"}, {"elem_size", 16}, {"values", {"ab", "", "xyz"}}},
           {{"name", "Counted"}, {"type", "COUNTED_STRING[2]"}, {"elem_size", 16}, {"values", {"Caf\xc3\xa9", "x"}}},
           {{"name", "Wide"}, {"type", "UTF16_STRING[2]"}, {"elem_size", 16}, {"values", {"\xc3\xa9\xe2\x82\xac", "A"}}},
           {{"name", "Counter"}, {"type", "DINT"}, {"value", 5}},
           {{"name", "Speed"}, {"type", "REAL"}, {"value", 2.25}},
           {{"name", "Big"}, {"type", "ULINT"}, {"value", 0}},
           {{"name", "Text"}, {"type", "STRING"}, {"value", "hello"}},
           {{"name", "M1"}, {"type", "Motor"}, {"value", {{"Speed", 1.0}, {"Run", true}}}},
           {{"name", "Reals"}, {"type", "REAL[" + std::to_string(kBig) + "]"}, {"values", big}},
       })},
  };
  return testkit::load_config_json(j);
}

struct ReadCase {
  const char* what;
  const char* name;
  DataType type;
  std::optional<std::pair<uint32_t, uint32_t>> range;  // array block indexes; none: a single tag
  std::vector<PlcValue> expected;
};

std::vector<ReadCase> cip_read_cases() {
  using P = std::pair<uint32_t, uint32_t>;
  return {
      {"bool array", "Flags[0]", DataType::Boolean, P{0, 3}, {true, false, true, true}},
      {"u8 array (255 is the getter's marker)", "U8s[0]", DataType::UInt8, P{0, 2},
       {uint8_t{0}, uint8_t{200}, uint8_t{255}}},
      {"i8 array", "I8s[0]", DataType::Int8, P{0, 2}, {int8_t{-128}, int8_t{-1}, int8_t{7}}},
      {"u16 array", "U16s[0]", DataType::UInt16, P{0, 2}, {uint16_t{0}, uint16_t{65535}, uint16_t{40000}}},
      {"i16 array from index 1", "I16s[1]", DataType::Int16, P{1, 2}, {int16_t{-2}, int16_t{300}}},
      {"u32 array", "U32s[0]", DataType::UInt32, P{0, 1}, {uint32_t{4294967295u}, uint32_t{7}}},
      {"i32 array", "I32s[0]", DataType::Int32, P{0, 2}, {std::numeric_limits<int32_t>::min(), int32_t{0}, int32_t{123456}}},
      {"u64 array", "U64s[0]", DataType::UInt64, P{0, 1}, {UINT64_MAX, uint64_t{0x8000000000000001ull}}},
      {"i64 array", "I64s[0]", DataType::Int64, P{0, 1}, {std::numeric_limits<int64_t>::min(), int64_t{-5}}},
      {"f32 array", "F32s[0]", DataType::Float32, P{0, 2}, {1.5f, -0.25f, std::numeric_limits<float>::lowest()}},
      {"f64 array", "F64s[0]", DataType::Double64, P{0, 1}, {2.5, -1e300}},
      {"short strings", "Short[0]", DataType::ShortString, P{0, 2},
       {std::string("ab"), std::string(""), std::string("xyz")}},
      {"counted strings", "Counted[0]", DataType::String, P{0, 1}, {std::string("Caf\xc3\xa9"), std::string("x")}},
      {"utf-16 strings", "Wide[0]", DataType::String2, P{0, 1},
       {std::string("\xc3\xa9\xe2\x82\xac"), std::string("A")}},
      {"single dint", "Counter", DataType::Int32, std::nullopt, {int32_t{5}}},
      {"single real", "Speed", DataType::Float32, std::nullopt, {2.25f}},
      {"single array element", "I16s[2]", DataType::Int16, std::nullopt, {int16_t{300}}},
      {"udt members (bits of one byte)", "M1.Run", DataType::Boolean, std::nullopt, {true}},
      {"udt member bit clear", "M1.Fault", DataType::Boolean, std::nullopt, {false}},
      {"udt real member", "M1.Speed", DataType::Float32, std::nullopt, {1.0f}},
      {"program tag", "Program:Main.Local[1]", DataType::Int16, P{1, 3}, {int16_t{2}, int16_t{3}, int16_t{4}}},
  };
}

std::vector<PlcValue> big_values(uint32_t first, uint32_t last) {
  std::vector<PlcValue> out;
  for (uint32_t i = first; i <= last; ++i) out.push_back(static_cast<float>(i) * 0.5f);
  return out;
}

std::string expected_text(const std::vector<PlcValue>& vs) { return shown(vs); }

Block block_of(const Rig& rig, const ReadCase& c) {
  return c.range ? rig.array(c.name, c.range->first, c.range->second, c.type) : rig.single(c.name, c.type);
}

void run_reads(Rig& rig, const std::vector<ReadCase>& cases) {
  std::vector<Block> blocks;
  for (const auto& c : cases) blocks.push_back(block_of(rig, c));
  rig.set(blocks);
  // All at once: blocks of different tags read in parallel.
  std::vector<rt::OneshotReceiver<ReadReply>> replies;
  for (const auto& b : blocks) replies.push_back(rig.read_async(b));
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(Rig::wait(std::move(replies[i])), expected_text(cases[i].expected)) << cases[i].what;
}

}  // namespace

TEST(TransportOverPlcSim, BlockReadsOfEveryTypeOnCipControllers) {
  for (const auto& c : kCipControllers) {
    SCOPED_TRACE(c.label);
    Rig rig(c, cip_config(c));
    auto cases = cip_read_cases();
    // STRING is the controller's own layout: Omron's counted string, Micro800's short string; a
    // Logix STRING is a structure, read through its members.
    if (c.sim_kind == PlcKind::OmronNjnx)
      cases.push_back({"omron STRING", "Text", DataType::String, std::nullopt, {std::string("hello")}});
    // An odd length travels with a pad byte, which is not taken as data.
    if (c.sim_kind == PlcKind::Micro800)
      cases.push_back({"micro800 STRING", "Text", DataType::ShortString, std::nullopt, {std::string("hello")}});
    if (c.sim_kind == PlcKind::ControlLogix) {
      cases.push_back({"logix STRING length", "Text.LEN", DataType::Int32, std::nullopt, {int32_t{5}}});
      cases.push_back({"logix STRING data", "Text.DATA[0]", DataType::UInt8, std::pair<uint32_t, uint32_t>{0, 5},
                       {uint8_t{'h'}, uint8_t{'e'}, uint8_t{'l'}, uint8_t{'l'}, uint8_t{'o'}, uint8_t{0}}});
    }
    // Omron has no fragmented reads: a reply larger than the connection is refused.
    if (c.sim_kind != PlcKind::OmronNjnx)
      cases.push_back({"many replies", "Reals[100]", DataType::Float32, std::pair<uint32_t, uint32_t>{100, kBig - 1},
                       big_values(100, kBig - 1)});
    run_reads(rig, cases);
  }
}

TEST(TransportOverPlcSim, ReadValueOnCipControllers) {
  for (const auto& c : kCipControllers) {
    SCOPED_TRACE(c.label);
    Rig rig(c, cip_config(c));
    EXPECT_EQ(rig.read_value(DataType::Int32, "Counter"), "I32(5)");
    EXPECT_EQ(rig.read_value(DataType::Float32, "Speed"), "F32(2.25)");
    EXPECT_EQ(rig.read_value(DataType::Boolean, "Flags[2]"), "Bool(true)");
    EXPECT_EQ(rig.read_value(DataType::UInt64, "U64s[1]"), "U64(9223372036854775809)");
    // One value whatever the tag's size.
    EXPECT_EQ(rig.read_value(DataType::Int16, "I16s"), "I16(-32768)");
    EXPECT_EQ(rig.read_value(DataType::ShortString, "Short"), "String(\"ab\")");
  }
}

namespace {

struct WriteCase {
  const char* what;
  const char* block;  // block name (array blocks carry their first index)
  DataType type;
  std::optional<std::pair<uint32_t, uint32_t>> range;
  uint32_t index;
  PlcValue value;
  const char* sim_tag;  // where the simulator holds the element
  Bytes stored;         // the element's bytes afterwards (a prefix of them for strings)
  std::vector<PlcValue> read_back;  // the block read afterwards
};

std::vector<WriteCase> cip_write_cases() {
  using P = std::pair<uint32_t, uint32_t>;
  return {
      {"i16 element", "I16s[0]", DataType::Int16, P{0, 2}, 2, int16_t{-1234}, "I16s[2]", le<int16_t>(-1234),
       {int16_t{-32768}, int16_t{-2}, int16_t{-1234}}},
      {"bool element", "Flags[0]", DataType::Boolean, P{0, 3}, 1, true, "Flags[1]", Bytes{1},
       {true, true, true, true}},
      {"u64 element", "U64s[0]", DataType::UInt64, P{0, 1}, 0, uint64_t{0x0102030405060708ull}, "U64s[0]",
       le<uint64_t>(0x0102030405060708ull), {uint64_t{0x0102030405060708ull}, uint64_t{0x8000000000000001ull}}},
      {"f64 element", "F64s[1]", DataType::Double64, P{1, 1}, 1, 0.125, "F64s[1]", le<double>(0.125), {0.125}},
      {"single real", "Speed", DataType::Float32, std::nullopt, 0, 7.75f, "Speed", le<float>(7.75f), {7.75f}},
      {"single u64", "Big", DataType::UInt64, std::nullopt, 0, UINT64_MAX, "Big", le<uint64_t>(UINT64_MAX),
       {UINT64_MAX}},
      {"short string element", "Short[0]", DataType::ShortString, P{0, 0}, 0, std::string("hey"), "Short[0]",
       cat({Bytes{3}, text_bytes("hey")}), {std::string("hey")}},
      {"counted string element", "Counted[0]", DataType::String, P{0, 0}, 0, std::string("Gr\xc3\xbc\xc3\x9f"),
       "Counted[0]", cat({le<uint16_t>(4), Bytes{'G', 'r', 0xFC, 0xDF}}), {std::string("Gr\xc3\xbc\xc3\x9f")}},
      {"utf-16 string element", "Wide[0]", DataType::String2, P{0, 0}, 0, std::string("A\xe2\x82\xac"), "Wide[0]",
       cat({le<uint16_t>(4), Bytes{'A', 0, 0xAC, 0x20}}), {std::string("A\xe2\x82\xac")}},
  };
}

Block block_of(const Rig& rig, const WriteCase& c) {
  return c.range ? rig.array(c.block, c.range->first, c.range->second, c.type) : rig.single(c.block, c.type);
}

void expect_prefix(const std::optional<Bytes>& got, const Bytes& want, const char* what) {
  ASSERT_TRUE(got.has_value()) << what;
  ASSERT_GE(got->size(), want.size()) << what;
  EXPECT_EQ(Bytes(got->begin(), got->begin() + static_cast<std::ptrdiff_t>(want.size())), want) << what;
}

void run_writes(Rig& rig, const std::vector<WriteCase>& cases,
                const std::function<std::optional<Bytes>(const WriteCase&)>& stored) {
  std::vector<Block> blocks;
  for (const auto& c : cases) blocks.push_back(block_of(rig, c));
  rig.set(blocks);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rig.write(blocks[i], c.index, c.value), "ok");
    expect_prefix(stored(c), c.stored, c.what);
    EXPECT_EQ(rig.read(blocks[i]), expected_text(c.read_back));
  }
}

}  // namespace

TEST(TransportOverPlcSim, ElementWritesOnCipControllers) {
  for (const auto& c : kCipControllers) {
    SCOPED_TRACE(c.label);
    Rig rig(c, cip_config(c));
    auto cases = cip_write_cases();
    if (c.sim_kind == PlcKind::OmronNjnx)
      cases.push_back({"omron STRING", "Text", DataType::String, std::nullopt, 0, std::string("Caf\xc3\xa9!"), "Text",
                       cat({le<uint16_t>(5), Bytes{'C', 'a', 'f', 0xE9, '!'}}), {std::string("Caf\xc3\xa9!")}});
    // An odd length travels with a pad byte, which is not taken as data.
    if (c.sim_kind == PlcKind::Micro800)
      cases.push_back({"micro800 STRING", "Text", DataType::ShortString, std::nullopt, 0, std::string("ok"), "Text",
                       cat({Bytes{2}, text_bytes("ok"), Bytes{0}}), {std::string("ok")}});
    cases.push_back({"udt member bit", "M1.Fault", DataType::Boolean, std::nullopt, 0, true, "M1.Fault", Bytes{1}, {true}});
    cases.push_back({"program tag element", "Program:Main.Local[0]", DataType::Int16, std::pair<uint32_t, uint32_t>{0, 3}, 3,
                     int16_t{-7}, "Program:Main.Local[3]", le<int16_t>(-7),
                     {int16_t{1}, int16_t{2}, int16_t{3}, int16_t{-7}}});
    // An Omron block of more than one element reads the whole array, which does not fit one
    // reply here; one element is read by its own name.
    if (c.sim_kind == PlcKind::OmronNjnx)
      cases.push_back({"element of a large array", "Reals[1001]", DataType::Float32,
                       std::pair<uint32_t, uint32_t>{1001, 1001}, 1001, 9.5f, "Reals[1001]", le<float>(9.5f), {9.5f}});
    else
      cases.push_back({"element of a large array", "Reals[1000]", DataType::Float32,
                       std::pair<uint32_t, uint32_t>{1000, 1001}, 1001, 9.5f, "Reals[1001]", le<float>(9.5f),
                       {500.0f, 9.5f}});
    run_writes(rig, cases, [&rig](const WriteCase& w) { return rig.sim().get_tag(w.sim_tag); });
    // The neighbouring bit of the same byte is left alone.
    EXPECT_EQ(rig.sim().get_tag("M1.Run"), std::optional<Bytes>(Bytes{1}));
  }
}

namespace {

// PCCC data files with known contents: N7 integers, F8 floats, B3 bit words, ST9 strings.
PlcSimConfig pccc_config() {
  PlcSimConfig cfg;
  auto file = [](const char* type, uint16_t number, uint32_t elements, Bytes data) {
    testkit::PcccFileSpec f;
    f.type = type;
    f.number = number;
    f.elements = elements;
    f.data = std::move(data);
    return f;
  };
  Bytes n7 = cat({le<int16_t>(-32768), le<int16_t>(-1), le<int16_t>(300), le<int16_t>(4), le<int16_t>(5)});
  Bytes f8 = cat({le<float>(1.5f), le<float>(-0.25f), le<float>(std::numeric_limits<float>::lowest()), le<float>(1e10f)});
  Bytes b3 = cat({le<uint16_t>(0x8001), le<uint16_t>(0x00FF)});
  Bytes f10, n20;
  for (int i = 0; i < 100; ++i) f10 = cat({f10, le<float>(static_cast<float>(i) * 0.5f)});
  for (int i = 0; i < 20; ++i) n20 = cat({n20, le<int16_t>(static_cast<int16_t>(100 * i - 7))});
  Bytes st9(2 * 84, 0);
  st9[0] = 5;
  std::memcpy(st9.data() + 2, "hello", 5);
  st9[84] = 4;
  const uint8_t cafe[] = {'C', 'a', 'f', 0xE9};
  std::memcpy(st9.data() + 86, cafe, 4);
  cfg.pccc_files = {file("N", 7, 10, n7),   file("F", 8, 4, f8),      file("B", 3, 2, b3),
                    file("ST", 9, 2, st9), file("F", 10, 100, f10), file("N", 20, 20, n20)};
  return cfg;
}

std::vector<ReadCase> pccc_read_cases() {
  using P = std::pair<uint32_t, uint32_t>;
  return {
      {"integer file", "N7:0", DataType::Int16, P{0, 2}, {int16_t{-32768}, int16_t{-1}, int16_t{300}}},
      {"integers as u16 (65535 is the getter's marker)", "N7:0", DataType::UInt16, P{0, 1},
       {uint16_t{32768}, uint16_t{65535}}},
      {"single integer", "N7:2", DataType::Int16, std::nullopt, {int16_t{300}}},
      {"float file", "F8:0", DataType::Float32, P{0, 3},
       {1.5f, -0.25f, std::numeric_limits<float>::lowest(), 1e10f}},
      {"single float", "F8:3", DataType::Float32, std::nullopt, {1e10f}},
      {"bit file words", "B3:0", DataType::UInt16, P{0, 1}, {uint16_t{0x8001}, uint16_t{0x00FF}}},
      {"bit set", "B3:0/15", DataType::Boolean, std::nullopt, {true}},
      {"bit clear", "B3:0/1", DataType::Boolean, std::nullopt, {false}},
      {"integers from element 10", "N20:10", DataType::Int16, P{10, 13},
       {int16_t{993}, int16_t{1093}, int16_t{1193}, int16_t{1293}}},
      {"string", "ST9:0", DataType::String, std::nullopt, {std::string("hello")}},
      {"latin-1 string", "ST9:1", DataType::String, std::nullopt, {std::string("Caf\xc3\xa9")}},
      {"strings at 84-byte strides", "ST9:0", DataType::String, P{0, 1},
       {std::string("hello"), std::string("Caf\xc3\xa9")}},
  };
}

}  // namespace

TEST(TransportOverPlcSim, BlockReadsOnPcccControllers) {
  for (const auto& c : kPcccControllers) {
    SCOPED_TRACE(c.label);
    Rig rig(c, pccc_config());
    run_reads(rig, pccc_read_cases());
    EXPECT_EQ(rig.read_value(DataType::Int16, "N7:1"), "I16(-1)");
    EXPECT_EQ(rig.read_value(DataType::Float32, "F8:0"), "F32(1.5)");
    EXPECT_EQ(rig.read_value(DataType::String, "ST9:0"), "String(\"hello\")");
  }
}

TEST(TransportOverPlcSim, ElementWritesOnPcccControllers) {
  struct PcccWrite {
    WriteCase w;
    const char* file;
    size_t at;  // byte offset of the element in the file
  };
  for (const auto& c : kPcccControllers) {
    SCOPED_TRACE(c.label);
    Rig rig(c, pccc_config());
    const std::vector<PcccWrite> cases = {
        {{"integer", "N7:4", DataType::Int16, std::nullopt, 0, int16_t{-1234}, "", le<int16_t>(-1234), {int16_t{-1234}}},
         "N7", 8},
        {{"float", "F8:1", DataType::Float32, std::nullopt, 0, 3.5f, "", le<float>(3.5f), {3.5f}}, "F8", 4},
        {{"bit", "B3:1/12", DataType::Boolean, std::nullopt, 0, true, "", le<uint16_t>(0x10FF), {true}}, "B3", 2},
        {{"string", "ST9:1", DataType::String, std::nullopt, 0, std::string("ok"), "",
          cat({le<uint16_t>(2), text_bytes("ok")}), {std::string("ok")}},
         "ST9", 84},
        // A shorter text over a longer one: the rest of the element is cleared.
        {{"string element of a file", "ST9:0", DataType::String, std::pair<uint32_t, uint32_t>{0, 1}, 0,
          std::string("hi"), "", cat({le<uint16_t>(2), text_bytes("hi"), Bytes{0, 0, 0}}),
          {std::string("hi"), std::string("ok")}},
         "ST9", 0},
    };
    std::vector<WriteCase> writes;
    for (const auto& p : cases) writes.push_back(p.w);
    run_writes(rig, writes, [&](const WriteCase& w) -> std::optional<Bytes> {
      for (const auto& p : cases) {
        if (std::string(p.w.block) != w.block) continue;
        auto f = rig.sim().get_pccc_file(p.file);
        if (!f || f->size() < p.at) return std::nullopt;
        return Bytes(f->begin() + static_cast<std::ptrdiff_t>(p.at), f->end());
      }
      return std::nullopt;
    });
  }
}

namespace {

PlcSimConfig listing_config() {
  const json j = {
      {"udts", json::array({{{"name", "Motor"},
                             {"id", 300},
                             {"handle", 0x1234},
                             {"members", json::array({{{"name", "Speed"}, {"type", "REAL"}},
                                                      {{"name", "Run"}, {"type", "BOOL"}},
                                                      {{"name", "Hist"}, {"type", "DINT[10]"}},
                                                      {{"name", "Label"}, {"type", "STRING"}}})}}})},
      {"tags", json::array({{{"name", "Counter"}, {"type", "DINT"}, {"value", 5}},
                            {{"name", "Grid"}, {"type", "INT[2,3]"}},
                            {{"name", "M1"}, {"type", "Motor"}}})},
      {"programs", json::array({{{"name", "Main"}, {"tags", json::array({{{"name", "Local"}, {"type", "REAL[4]"}}})}}})},
  };
  return testkit::load_config_json(j);
}

}  // namespace

TEST(TransportOverPlcSim, ListingsOfAControlLogix) {
  Rig rig(kControlLogix, listing_config());

  auto tags = rig.list_tags(std::nullopt);
  ASSERT_TRUE(tags) << tags.error().to_string();
  const std::vector<SymbolEntry> controller = {
      {"Counter", 1, 0x00C4, 4, {0, 0, 0}},
      {"Grid", 2, 0x40C3, 2, {2, 3, 0}},
      {"M1", 3, static_cast<uint16_t>(0x8000 | 300), 136, {0, 0, 0}},
      {"Program:Main", 4, 0x1068, 0, {0, 0, 0}},
  };
  EXPECT_EQ(*tags, controller);
  ASSERT_EQ(tags->size(), 4u);
  auto m1_type = decode_symbol_type((*tags)[2].symbol_type);
  ASSERT_TRUE(m1_type);
  EXPECT_EQ(*m1_type, CipSymbolType::structure(300));
  auto program_type = decode_symbol_type((*tags)[3].symbol_type);
  ASSERT_TRUE(program_type);
  EXPECT_EQ(*program_type, CipSymbolType::system());

  auto local = rig.list_tags(std::string("Program:Main"));
  ASSERT_TRUE(local) << local.error().to_string();
  EXPECT_EQ(*local, (std::vector<SymbolEntry>{{"Local", 5, 0x20CA, 4, {4, 0, 0}}}));

  auto udt = rig.list_udt(300);
  ASSERT_TRUE(udt) << udt.error().to_string();
  EXPECT_EQ(udt->template_id, 300);
  EXPECT_EQ(udt->instance_size, 136u);
  EXPECT_EQ(udt->member_count, 4);
  EXPECT_EQ(udt->struct_handle, 0x1234);
  EXPECT_EQ(udt->name, "Motor");
  EXPECT_EQ(udt->member_names, (std::vector<std::string>{"Speed", "Run", "Hist", "Label"}));
  EXPECT_EQ(udt->members, (std::vector<MemberDescriptor>{
                              {0, 0x00CA, 0}, {0, 0x00C1, 4}, {10, 0x20C4, 8}, {0, 0x8FCE, 48}}));
  // Members, "Motor;n" and the names, zero-terminated, padded so that words * 4 - 23 is exact.
  const uint32_t definition = 4 * 8 + 8 + 6 + 4 + 5 + 6;
  EXPECT_EQ(udt->member_desc_size, (definition + 23 + 3) / 4);

  // The Logix STRING template the controller carries.
  auto str = rig.list_udt(0x0FCE);
  ASSERT_TRUE(str) << str.error().to_string();
  EXPECT_EQ(str->name, "STRING");
  EXPECT_EQ(str->instance_size, 88u);
  EXPECT_EQ(str->member_names, (std::vector<std::string>{"LEN", "DATA"}));
}

TEST(TransportOverPlcSim, ControllerErrorsReachTheModule) {
  for (const auto& c : kCipControllers) {
    SCOPED_TRACE(c.label);
    Rig rig(c, cip_config(c));
    const Block missing = rig.array("Nope[0]", 0, 2, DataType::Int16);
    const Block past_end = rig.array("I16s[1]", 1, 4, DataType::Int16);
    const Block i16s = rig.array("I16s[0]", 0, 2, DataType::Int16);
    const Block too_long = rig.array("Short[0]", 0, 0, DataType::ShortString);
    std::vector<Block> blocks = {missing, past_end, i16s, too_long};
    const Block big = rig.array("Reals[0]", 0, kBig - 1, DataType::Float32);
    if (c.sim_kind == PlcKind::OmronNjnx) blocks.push_back(big);
    rig.set(blocks);

    EXPECT_EQ(rig.read_value(DataType::Int16, "Nope"), "Codec error TagError - PLCTAG_ERR_NOT_FOUND");
    EXPECT_EQ(rig.read(missing), "Codec error TagError - PLCTAG_ERR_NOT_FOUND");
    EXPECT_EQ(rig.write(missing, 1, int16_t{1}), "Write error TagError - PLCTAG_ERR_NOT_FOUND");
    EXPECT_EQ(rig.read(past_end), "Codec error TagError - PLCTAG_ERR_OUT_OF_BOUNDS");
    EXPECT_EQ(rig.write(i16s, 9, int16_t{1}), "Write error TagError - PLCTAG_ERR_OUT_OF_BOUNDS");
    // 17 bytes for an element of 16.
    EXPECT_EQ(rig.write(too_long, 0, std::string(16, 'x')), "Write error TagError - PLCTAG_ERR_TOO_LARGE");
    if (c.sim_kind == PlcKind::OmronNjnx) EXPECT_EQ(rig.read(big), "Codec error TagError - PLCTAG_ERR_TOO_LARGE");
  }
  for (const auto& c : kPcccControllers) {
    SCOPED_TRACE(c.label);
    Rig rig(c, pccc_config());
    // A PCCC controller answers an unknown file with an error status of its own, which the
    // library reports as a remote error.
    EXPECT_EQ(rig.read_value(DataType::Int16, "N11:0"), "Codec error TagError - PLCTAG_ERR_REMOTE_ERR");
    const Block missing = rig.single("N11:0", DataType::Int16);
    rig.set({missing});
    EXPECT_EQ(rig.read(missing), "Codec error TagError - PLCTAG_ERR_REMOTE_ERR");
    EXPECT_EQ(rig.write(missing, 0, int16_t{1}), "Write error TagError - PLCTAG_ERR_REMOTE_ERR");
  }
  {
    SCOPED_TRACE("listings");
    Rig rig(kControlLogix, listing_config());
    auto program = rig.list_tags(std::string("Program:Nope"));
    ASSERT_FALSE(program);
    EXPECT_EQ(program.error().to_string(), "Codec error TagError - PLCTAG_ERR_NOT_FOUND");
    auto unknown = rig.list_udt(301);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "Codec error TagError - PLCTAG_ERR_BAD_PARAM");
    auto beyond = rig.list_udt(4096);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().to_string(), "Codec error TagError - PLCTAG_ERR_OUT_OF_BOUNDS");
  }
}

TEST(TransportOverPlcSim, SilentControllersTimeOut) {
  std::vector<Controller> all(std::begin(kCipControllers), std::end(kCipControllers));
  all.insert(all.end(), std::begin(kPcccControllers), std::end(kPcccControllers));
  for (const auto& c : all) {
    SCOPED_TRACE(c.label);
    const bool pccc = testkit::is_pccc_kind(c.sim_kind);
    Rig rig(c, pccc ? pccc_config() : cip_config(c));
    const auto quick = rig.device(300);
    Block present = pccc ? rig.single("N7:2", DataType::Int16) : rig.single("Counter", DataType::Int32);
    present.device = quick;
    const PlcValue value = pccc ? PlcValue{int16_t{11}} : PlcValue{int32_t{11}};
    rig.set({present});
    EXPECT_EQ(rig.read(present), pccc ? "I16(300)" : "I32(5)");

    rig.sim().set_silent(true);
    auto block = rig.read_async(present);
    auto single = rig.read_value_async(quick, pccc ? DataType::Int16 : DataType::Int32, pccc ? "N7:3" : "Counter");
    EXPECT_EQ(Rig::wait(std::move(block)), "Timeout error");
    EXPECT_EQ(Rig::wait(std::move(single)), "Timeout error");
    EXPECT_EQ(rig.write(present, 0, value), "Timeout error");

    // Once it answers again the same block tag reads again (after the library has given up on
    // the lost replies and reconnected).
    if (c.sim_kind != PlcKind::ControlLogix) continue;
    rig.sim().set_silent(false);
    std::string back;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while ((back = rig.read(present)) == "Timeout error" && std::chrono::steady_clock::now() < until) {
    }
    EXPECT_EQ(back, pccc ? "I16(300)" : "I32(5)");
  }
}

namespace {

// The tags of one array variable, elements first..last, on the rig's device.
std::vector<tag::Tag> array_tags(const Rig& rig, const std::string& variable, uint32_t first, uint32_t last,
                                 DataType type) {
  std::vector<tag::Tag> tags;
  for (uint32_t i = first; i <= last; ++i)
    tags.push_back(tag::Tag{variable + "/" + std::to_string(i), variable, StructType::array(i), type,
                            rt::Duration::from_millis(1000), rig.device()});
  return tags;
}

}  // namespace

// The module's own blocks: a block size of 100 on an F file is cut where one read fits the
// library (232 data bytes, 219 on Logix over PCCC), and blocks are named by data-table address.
TEST(TransportOverPlcSim, PcccBlocksAsTheModuleCutsThem) {
  for (const auto& c : kPcccControllers) {
    SCOPED_TRACE(c.label);
    Rig rig(c, pccc_config());
    const auto set = types::create_blocks(array_tags(rig, "F10", 0, 99, DataType::Float32));
    ASSERT_GE(set.blocks->size(), 2u);
    rig.set(*set.blocks);
    std::vector<PlcValue> all;
    const uint32_t per_block = c.sim_kind == PlcKind::LogixPccc ? 54 : 58;
    EXPECT_EQ(set.blocks->front().dimension.count(), per_block);
    for (const auto& b : *set.blocks) {
      EXPECT_LE(b.dimension.count(), per_block) << b.plc_tag_name;
      EXPECT_EQ(b.plc_tag_name, "F10:" + std::to_string(b.dimension.first_index));
      auto r = Rig::wait(rig.read_async(b));
      const auto want = [&] {
        std::vector<PlcValue> v;
        for (uint32_t i = b.dimension.first_index; i <= b.dimension.last_index; ++i)
          v.push_back(static_cast<float>(i) * 0.5f);
        return v;
      }();
      EXPECT_EQ(r, expected_text(want)) << b.plc_tag_name;
    }
    const auto ints = types::create_blocks(array_tags(rig, "N20", 10, 14, DataType::Int16));
    ASSERT_EQ(ints.blocks->size(), 1u);
    EXPECT_EQ(ints.blocks->front().plc_tag_name, "N20:10");
    rig.set(*ints.blocks);
    EXPECT_EQ(rig.read(ints.blocks->front()), "I16(993) I16(1093) I16(1193) I16(1293) I16(1393)");
    EXPECT_EQ(rig.write(ints.blocks->front(), 12, int16_t{-5}), "ok");
    auto f = rig.sim().get_pccc_file("N20");
    ASSERT_TRUE(f);
    EXPECT_EQ(Bytes(f->begin() + 24, f->begin() + 26), le<int16_t>(-5));
  }
}

// What the library's API presents for a PLC-5 float: the wire bytes, high word first, and the
// value through the float getter; a bit address holds its whole word.
TEST(TransportOverPlcSim, PcccBuffersAsTheLibraryPresentsThem) {
  for (const auto& c : kPcccControllers) {
    SCOPED_TRACE(c.label);
    Rig rig(c, pccc_config());
    std::string attrs = "protocol=ab-eip&gateway=127.0.0.1:" + std::to_string(rig.sim().port()) + "&plc=" + c.label;
    if (c.path) attrs += "&path=" + *c.path;
    const int32_t f = plc_tag_create((attrs + "&name=F8:0").c_str(), 5000);
    ASSERT_GT(f, 0) << plc_tag_decode_error(f);
    uint8_t raw[4];
    ASSERT_EQ(plc_tag_get_raw_bytes(f, 0, raw, 4), PLCTAG_STATUS_OK);
    EXPECT_EQ(Bytes(raw, raw + 4), c.sim_kind == PlcKind::Plc5 ? (Bytes{0xC0, 0x3F, 0x00, 0x00}) : le<float>(1.5f));
    EXPECT_EQ(plc_tag_get_float32(f, 0), 1.5f);
    plc_tag_destroy(f);
    const int32_t b = plc_tag_create((attrs + "&name=B3:0/15").c_str(), 5000);
    ASSERT_GT(b, 0) << plc_tag_decode_error(b);
    EXPECT_EQ(plc_tag_get_size(b), 2);
    // Its raw bytes are not the caller's: the bit is.
    uint8_t word[2];
    EXPECT_EQ(plc_tag_get_raw_bytes(b, 0, word, 2), PLCTAG_ERR_UNSUPPORTED);
    EXPECT_EQ(plc_tag_set_raw_bytes(b, 0, word, 2), PLCTAG_ERR_UNSUPPORTED);
    EXPECT_EQ(plc_tag_get_bit(b, 0), 1);
    EXPECT_EQ(plc_tag_get_uint8(b, 0), 1);
    plc_tag_destroy(b);
    EXPECT_EQ(plc_tag_create((attrs + "&name=N7[1]").c_str(), 5000), PLCTAG_ERR_BAD_PARAM);
  }
}

// Omron blocks read their bare array name once, a program-scope array as well.
TEST(TransportOverPlcSim, OmronBlocksReadTheWholeArrayOnce) {
  Rig rig(kOmron, cip_config(kOmron));
  const Block local = rig.array("Program:Main.Local[1]", 1, 3, DataType::Int16);
  const Block i32s = rig.array("I32s[0]", 0, 2, DataType::Int32);
  rig.set({local, i32s});
  EXPECT_EQ(rig.read(local), "I16(2) I16(3) I16(4)");
  const auto before = rig.sim().stats().requests;
  EXPECT_EQ(rig.read(local), "I16(2) I16(3) I16(4)");
  EXPECT_EQ(rig.read(i32s), "I32(-2147483648) I32(0) I32(123456)");
  EXPECT_EQ(rig.sim().stats().requests.at("read_tag") - before.at("read_tag"), 2u);
}

// Every controller status of the library's table reaches the node as the library names it.
TEST(TransportOverPlcSim, EveryControllerStatusAsTheLibraryNamesIt) {
  struct Row {
    uint8_t general;
    std::vector<uint16_t> ext;
    const char* name;
  };
  std::vector<Row> rows;
  auto add = [&rows](uint8_t g, std::initializer_list<uint16_t> exts, const char* name) {
    if (exts.size() == 0) rows.push_back({g, {}, name});
    for (uint16_t e : exts) rows.push_back({g, {e}, name});
  };
  add(0x01, {0x0100, 0x031A, 0x031B}, "DUPLICATE");
  add(0x01, {0x0103, 0x0111, 0x011C, 0x011E, 0x0132, 0x0306, 0x0812, 0x0813}, "UNSUPPORTED");
  add(0x01, {0x0106}, "NOT_ALLOWED");
  add(0x01, {0x0107, 0x0110, 0x0114, 0x0115, 0x012C, 0x012E}, "NOT_FOUND");
  add(0x01, {0x0108, 0x0109, 0x0112, 0x0117, 0x0118, 0x011F, 0x012B, 0x0133, 0x0205, 0x0312, 0x0315, 0x0317, 0x0318},
      "BAD_PARAM");
  add(0x01, {0x0113, 0x011A, 0x0302, 0x0303, 0x0319, 0x031E, 0x031F}, "NO_RESOURCES");
  add(0x01, {0x0116, 0x0305, 0x0316, 0x031D}, "NO_MATCH");
  add(0x01, {0x0119}, "OPEN");
  add(0x01, {0x011B}, "TOO_SMALL");
  add(0x01, {0x012F, 0x0131, 0x0814}, "BAD_DATA");
  add(0x01, {0x0203, 0x0204}, "TIMEOUT");
  add(0x01, {0x0206}, "TOO_LARGE");
  add(0x01, {0x0207}, "BAD_REPLY");
  add(0x01, {0x0301}, "NO_MEM");
  add(0x01, {0x0304}, "BAD_CONFIG");
  add(0x01, {0x0311, 0x0800}, "BAD_DEVICE");
  add(0x01, {0x031C, 0x0999}, "REMOTE_ERR");
  add(0x01, {0x0810, 0x0811}, "NO_DATA");
  add(0x02, {}, "NO_RESOURCES");
  for (uint8_t g : {0x03, 0x05, 0x20, 0x25, 0x26, 0x27, 0x28}) add(g, {}, "BAD_PARAM");
  for (uint8_t g : {0x04, 0x16}) add(g, {}, "NOT_FOUND");
  add(0x07, {}, "BAD_CONNECTION");
  for (uint8_t g : {0x08, 0x14}) add(g, {}, "UNSUPPORTED");
  for (uint8_t g : {0x09, 0x1D}) add(g, {}, "BAD_DATA");
  for (uint8_t g : {0x0A, 0x0C, 0x10}) add(g, {}, "BAD_STATUS");
  for (uint8_t g : {0x0B, 0x0D, 0x21}) add(g, {}, "DUPLICATE");
  for (uint8_t g : {0x0E, 0x0F, 0x12, 0x17, 0x29}) add(g, {}, "NOT_ALLOWED");
  for (uint8_t g : {0x11, 0x15, 0x1A, 0x1B}) add(g, {}, "TOO_LARGE");
  add(0x13, {}, "TOO_SMALL");
  for (uint8_t g : {0x18, 0x1C}) add(g, {}, "NO_DATA");
  for (uint8_t g : {0x19, 0x1F, 0x30}) add(g, {}, "REMOTE_ERR");
  add(0x1E, {}, "PARTIAL");
  add(0x22, {}, "BAD_REPLY");
  add(0xFF, {0x2104, 0x2105}, "OUT_OF_BOUNDS");
  add(0xFF, {0x2107}, "BAD_PARAM");
  add(0xFF, {0x2106}, "REMOTE_ERR");
  // Omron answers with Read Tag, where 0x06 is no partial transfer to be continued.
  Rig rig(kOmron, cip_config(kOmron));
  for (const auto& r : rows) {
    rig.sim().set_tag_error("Counter", r.general, r.ext);
    EXPECT_EQ(rig.read_value(DataType::Int32, "Counter"), std::string("Codec error TagError - PLCTAG_ERR_") + r.name)
        << std::hex << int(r.general) << "/" << (r.ext.empty() ? 0 : r.ext[0]);
  }
  // 0x06 is no partial transfer to be continued either: the library asks again until the
  // module's time runs out.
  rig.sim().set_tag_error("Counter", 0x06, {});
  EXPECT_EQ(rig.read_value(DataType::Int32, "Counter"), "Timeout error");
  rig.sim().clear_tag_error("Counter");
  EXPECT_EQ(rig.read_value(DataType::Int32, "Counter"), "I32(5)");
}
