// The engine against the PLC simulator over 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "plctag/libplctag_api.h"
#include "tcp_proxy.hpp"
#include "testkit/plcsim/plcsim.hpp"

using namespace std::chrono_literals;
using morvane::testkit::PlcKind;
using morvane::testkit::PlcSim;
using morvane::testkit::PlcSimConfig;
using morvane::testkit::ProgramSpec;
using morvane::testkit::TagSpec;
using morvane::testkit::UdtMemberSpec;
using morvane::testkit::UdtSpec;

namespace {

constexpr int kWait = 3000;  // ms; generous bound for blocking calls

// Packs each value least significant byte first, the layout in which the simulator's tag data is
// given and compared. le32s({-3}) gives FD FF FF FF, and an empty list gives an empty vector. The
// cast to unsigned comes before the shift so that negative values are shifted as plain bit
// patterns.
std::vector<uint8_t> le32s(std::initializer_list<int32_t> v) {
  std::vector<uint8_t> b;
  for (int32_t x : v)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(x) >> (8 * i)));
  return b;
}

// Records callback events; waits for them with a generous bound.
struct Events {
  // Guards list, which the engine's callbacks fill while the test thread reads it.
  std::mutex mu;
  std::condition_variable cv;
  // Pairs of (event, status) in order of arrival. Tests compare the whole list, so an extra event
  // or a wrong order fails them as surely as a missing one.
  std::vector<std::pair<int, int>> list;

  // A static function because the C interface takes a plain function pointer. The recorder comes
  // back through user, so the Events object has to outlive the tag it was registered with.
  static void cb(int32_t, int event, int status, void* user) {
    auto* self = static_cast<Events*>(user);
    std::lock_guard lock(self->mu);
    self->list.emplace_back(event, status);
    self->cv.notify_all();
  }
  // Looks through what is already recorded before it sleeps, so an event that came before the call
  // counts too. Nothing is removed: to wait for a second event of the same kind, call take()
  // first, or the old entry satisfies the wait at once.
  bool wait_for(int event, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] {
      for (auto& e : list)
        if (e.first == event) return true;
      return false;
    });
  }
  // Hands over the events since the previous take() and empties the list under one lock, so an
  // event arriving meanwhile lands either in this result or in the next one, not in neither.
  std::vector<std::pair<int, int>> take() {
    std::lock_guard lock(mu);
    auto out = list;
    list.clear();
    return out;
  }
};

using EventList = std::vector<std::pair<int, int>>;

// The engine's own limit on a reply out of reach, so only the caller ends a wait.
void engine_limit_out_of_reach() {
  // Sets the process-wide engine, not something owned by the test. Fields not named here, such as
  // idle_close, keep the defaults of SessionTimings. The fixture's SetUp puts the short limits
  // back before the next test.
  morvane::plctag::engine::SessionTimings t;
  t.exchange_timeout = 120s;
  t.connect_timeout = 700ms;
  t.backoff_min = 20ms;
  t.backoff_max = 200ms;
  morvane::plctag::engine::Engine::get().set_timings(t);
}

// Waits for pred() with a generous bound; false when it never held.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  // pred is tried before the clock is looked at, so it runs at least once, even with a limit of
  // zero. It is polled on the calling thread every 2 ms and should therefore be cheap and free of
  // side effects.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}


// Destroys every tag before the event recorders declared ahead of it go away.
struct DestroyTagsAtEnd {
  // Locals are destroyed in reverse order, so a guard declared after an Events object shuts the
  // tags down while that object still exists. TearDown would be too late: it runs after the test
  // body has returned and its locals are gone.
  ~DestroyTagsAtEnd() { plc_tag_shutdown(); }
};

class Engine : public ::testing::Test {
 protected:
  // Short limits keep the failure tests quick: a lost reply costs 700 ms and a retry starts after
  // 20 to 200 ms. Tests that need other values call set_timings again in their body, which
  // replaces the whole set and not just the fields they name.
  void SetUp() override {
    morvane::plctag::engine::SessionTimings t;
    t.exchange_timeout = 700ms;
    t.connect_timeout = 700ms;
    t.backoff_min = 20ms;
    t.backoff_max = 200ms;
    t.idle_close = 2s;
    morvane::plctag::engine::Engine::get().set_timings(t);
  }
  // Tags go first, while the simulator can still answer the closing of their connections. sim is
  // null when a test ended before start(), and tests that have already shut down themselves simply
  // pass through here again.
  void TearDown() override {
    plc_tag_shutdown();
    if (sim) sim->stop();
  }

  void start(PlcSimConfig cfg) {
    sim = std::make_unique<PlcSim>(std::move(cfg));
    sim->start();
  }
  std::string attrs(const std::string& name, const std::string& extra = "") const {
    std::string plc = "controllogix", path = "&path=1,0";
    if (sim->config().kind == PlcKind::Micro800) plc = "micro800", path = "";
    if (sim->config().kind == PlcKind::OmronNjnx) plc = "omron-njnx", path = "&path=18,127.0.0.1";
    const uint16_t port = gateway_port ? gateway_port : sim->port();
    return "protocol=ab-eip&gateway=127.0.0.1:" + std::to_string(port) + path + "&plc=" + plc + "&name=" + name +
           extra;
  }
  // Where tags connect when not straight to the simulator (a proxy in front of it).
  uint16_t gateway_port = 0;
  // The controller behind `proxy`, whose address outlives it (no port is given up and taken again).
  void start_behind(morvane::test::TcpProxy& proxy, PlcSimConfig cfg) {
    start(std::move(cfg));
    proxy.set_target(sim->port());
    gateway_port = proxy.port();
  }
  int32_t create(const std::string& name, const std::string& extra = "") {
    int32_t id = plc_tag_create(attrs(name, extra).c_str(), kWait);
    EXPECT_GT(id, 0) << name << ": " << plc_tag_decode_error(id);
    return id;
  }
  std::vector<uint8_t> bytes(int32_t id) {
    std::vector<uint8_t> b(static_cast<size_t>(std::max(0, plc_tag_get_size(id))));
    if (!b.empty()) EXPECT_EQ(plc_tag_get_raw_bytes(id, 0, b.data(), static_cast<int>(b.size())), PLCTAG_STATUS_OK);
    return b;
  }
  uint64_t count(const std::string& service) {
    auto s = sim->stats();
    auto it = s.requests.find(service);
    return it == s.requests.end() ? 0 : it->second;
  }

  std::unique_ptr<PlcSim> sim;
};

// The path matches the one attrs() sends for this kind. Other settings, such as delays and faults,
// are left at their defaults for the caller to change before start().
PlcSimConfig logix(std::vector<TagSpec> tags) {
  PlcSimConfig c;
  c.kind = PlcKind::ControlLogix;
  c.path = "1,0";
  c.tags = std::move(tags);
  return c;
}

}  // namespace

// For each type, a scalar and an array of three go through creation, buffer access, write and
// read. The simulator's memory is compared after each write, so a value that only reached the
// local buffer does not pass.
TEST_F(Engine, ReadsAndWritesEveryType) {
  struct Case {
    const char* type;
    size_t size;
  } types[] = {{"BOOL", 1},  {"SINT", 1}, {"INT", 2},  {"DINT", 4},  {"LINT", 8},  {"USINT", 1},
               {"UINT", 2},  {"UDINT", 4}, {"ULINT", 8}, {"REAL", 4}, {"LREAL", 8}, {"STRING", 88}};
  std::vector<TagSpec> specs;
  for (const auto& t : types) {
    TagSpec s{std::string("S_") + t.type, t.type, {}, {}, {}};
    // Bytes 1, 2, 3 and so on differ from each other, so a swapped or missing byte shows up in the
    // comparison.
    for (size_t i = 0; i < t.size; ++i) s.data.push_back(static_cast<uint8_t>(i + 1));
    if (std::string(t.type) == "BOOL") s.data = {1};
    // Length 3 in four bytes, then the characters. Only 7 bytes are given here, while the size
    // check below expects 88 from the controller.
    if (std::string(t.type) == "STRING") s.data = {3, 0, 0, 0, 'a', 'b', 'c'};
    specs.push_back(s);
    TagSpec a{std::string("A_") + t.type, t.type, {3}, {}, {}};
    specs.push_back(a);
  }
  start(logix(specs));

  for (const auto& t : types) {
    SCOPED_TRACE(t.type);
    const std::string scalar = std::string("S_") + t.type;
    int32_t id = create(scalar);
    ASSERT_GT(id, 0);
    EXPECT_EQ(plc_tag_status(id), PLCTAG_STATUS_OK);
    auto got = bytes(id);
    EXPECT_EQ(got, *sim->get_tag(scalar));
    ASSERT_EQ(got.size(), t.size);

    std::vector<uint8_t> fresh(t.size);
    // Starts at 0xA0 so that each byte differs from the i + 1 pattern already stored; a write that
    // did nothing could not pass.
    for (size_t i = 0; i < t.size; ++i) fresh[i] = static_cast<uint8_t>(0xA0 + i);
    if (std::string(t.type) == "BOOL") fresh = {1};
    if (std::string(t.type) == "STRING") {
      ASSERT_EQ(plc_tag_set_string(id, 0, "hello"), PLCTAG_STATUS_OK);
      // plc_tag_set_string lays out the length and the characters itself, so the expected bytes
      // are taken from the buffer after the call. The three checks that follow test that layout: 5
      // characters used, 82 possible, 88 bytes in all.
      fresh = bytes(id);
      EXPECT_EQ(plc_tag_get_string_length(id, 0), 5);
      EXPECT_EQ(plc_tag_get_string_capacity(id, 0), 82);
      EXPECT_EQ(plc_tag_get_string_total_length(id, 0), 88);
    } else {
      ASSERT_EQ(plc_tag_set_raw_bytes(id, 0, fresh.data(), static_cast<int>(fresh.size())), PLCTAG_STATUS_OK);
    }
    ASSERT_EQ(plc_tag_write(id, kWait), PLCTAG_STATUS_OK);
    EXPECT_EQ(*sim->get_tag(scalar), fresh);
    // Reads the value back over the buffer, so the comparison after it covers the way from
    // controller to tag as well.
    ASSERT_EQ(plc_tag_read(id, kWait), PLCTAG_STATUS_OK);
    EXPECT_EQ(bytes(id), fresh);
    plc_tag_destroy(id);

    const std::string array = std::string("A_") + t.type;
    int32_t aid = create(array, "&elem_count=3");
    ASSERT_GT(aid, 0);
    EXPECT_EQ(static_cast<size_t>(plc_tag_get_size(aid)), 3 * t.size);
    std::vector<uint8_t> arr(3 * t.size, 0);
    // Only the very last byte is set, so the check fails if the write stops short of the third
    // element. For BOOL this makes the elements 0, 0, 1.
    arr.back() = 1;
    ASSERT_EQ(plc_tag_set_raw_bytes(aid, 0, arr.data(), static_cast<int>(arr.size())), PLCTAG_STATUS_OK);
    ASSERT_EQ(plc_tag_write(aid, kWait), PLCTAG_STATUS_OK);
    EXPECT_EQ(*sim->get_tag(array), arr);
    plc_tag_destroy(aid);
  }
}

// An array of 4000 bytes takes several fragments each way. The test then opens a window of three
// elements in its middle and uses that small buffer to pin down what getters and setters do at its
// edges.
TEST_F(Engine, FragmentedArrayAndTypedGetters) {
  std::vector<int32_t> values(1000);
  TagSpec big{"Big", "DINT", {1000}, {}, {}};
  for (int i = 0; i < 1000; ++i) {
    // The values run from -300 to 6693, so they cross zero and fragments put together in the wrong
    // order give wrong numbers.
    auto b = le32s({i * 7 - 300});
    big.data.insert(big.data.end(), b.begin(), b.end());
  }
  start(logix({big}));
  int32_t id = create("Big", "&elem_count=1000&elem_size=4");
  ASSERT_GT(id, 0);
  ASSERT_EQ(plc_tag_get_size(id), 4000);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(plc_tag_get_int32(id, i * 4), i * 7 - 300) << i;
  EXPECT_GT(count("read_tag_fragmented"), 1u);

  // Each element gets its negated index, so a misplaced one can be told by its value, both in the
  // simulator's memory here and through the window below.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(plc_tag_set_int32(id, i * 4, -i), PLCTAG_STATUS_OK);
  ASSERT_EQ(plc_tag_write(id, kWait), PLCTAG_STATUS_OK);
  EXPECT_GT(count("write_tag_fragmented"), 1u);
  auto stored = *sim->get_tag("Big");
  for (int i = 0; i < 1000; ++i) {
    int32_t v;
    std::memcpy(&v, stored.data() + i * 4, 4);
    ASSERT_EQ(v, -i);
  }

  // One element from the middle: the name's index and the count.
  int32_t part = create("Big[500]", "&elem_count=3");
  ASSERT_EQ(plc_tag_get_size(part), 12);
  EXPECT_EQ(plc_tag_get_int32(part, 0), -500);
  EXPECT_EQ(plc_tag_get_int32(part, 8), -502);

  // Bounds: markers, and the status tells them from real values.
  EXPECT_EQ(plc_tag_get_int32(part, 10), INT32_MIN);
  EXPECT_EQ(plc_tag_status(part), PLCTAG_ERR_OUT_OF_BOUNDS);
  EXPECT_EQ(plc_tag_get_uint8(part, -1), 0xFF);
  EXPECT_EQ(plc_tag_get_float32(part, 12), FLT_MIN);
  EXPECT_EQ(plc_tag_get_float64(part, 8), DBL_MIN);
  EXPECT_EQ(plc_tag_get_uint64(part, 5), UINT64_MAX);
  EXPECT_EQ(plc_tag_get_int16(part, 11), INT16_MIN);
  EXPECT_EQ(plc_tag_get_int32(part, 4), -501);
  // The good read just before has cleared the out-of-bounds status: a getter's outcome replaces
  // that of the getter before it. So the status must be looked at right after the getter it
  // belongs to.
  EXPECT_EQ(plc_tag_status(part), PLCTAG_STATUS_OK);
  // Bytes 9 to 12 are needed and the last valid one is 11, so a setter that overlaps the end by a
  // single byte is refused.
  EXPECT_EQ(plc_tag_set_int32(part, 9, 1), PLCTAG_ERR_OUT_OF_BOUNDS);
  EXPECT_EQ(plc_tag_set_int32(123456, 0, 1), PLCTAG_ERR_NOT_FOUND);
  uint8_t raw[4];
  EXPECT_EQ(plc_tag_get_raw_bytes(part, 0, nullptr, 4), PLCTAG_ERR_NULL_PTR);
  EXPECT_EQ(plc_tag_get_raw_bytes(part, 0, raw, 0), PLCTAG_ERR_BAD_PARAM);
  EXPECT_EQ(plc_tag_get_raw_bytes(part, 10, raw, 4), PLCTAG_ERR_OUT_OF_BOUNDS);
  EXPECT_EQ(plc_tag_get_bit(part, 95), 1);  // -502 has its sign bit set
  // Bits are counted across the whole buffer: 12 bytes hold bits 0 to 95, and 96 is the first one
  // outside.
  EXPECT_EQ(plc_tag_get_bit(part, 96), PLCTAG_ERR_OUT_OF_BOUNDS);
  // The return value is the old size, and the new one is in force from then on.
  EXPECT_EQ(plc_tag_set_size(part, 16), 12);
  EXPECT_EQ(plc_tag_get_size(part), 16);
}

// Checks that names reaching inside a tag address the right bytes: a member's element, a
// two-dimensional index and a tag in a program's scope. The values are planted straight in the
// simulator, then read, raised by one and written back through the tag.
TEST_F(Engine, MembersElementsAndProgramScope) {
  PlcSimConfig c = logix({TagSpec{"M1", "Motor", {}, {}, {}}, TagSpec{"Grid", "DINT", {3, 4}, {}, {}},
                          TagSpec{"Arr", "INT", {10}, {}, {}}});
  c.udts.push_back(UdtSpec{"Motor", {}, {}, {}, {UdtMemberSpec{"Speed", "REAL"}, UdtMemberSpec{"Count", "DINT", 4}}});
  c.programs.push_back(ProgramSpec{"Main", {TagSpec{"Local", "DINT", {5}, {}, {}}}});
  start(std::move(c));
  ASSERT_TRUE(sim->set_tag("M1.Count[2]", le32s({77})));
  ASSERT_TRUE(sim->set_tag("Grid[1,2]", le32s({12})));
  ASSERT_TRUE(sim->set_tag("Program:Main.Local[3]", le32s({-3})));
  std::vector<uint8_t> i16{0x34, 0x12};
  // The bytes 34 12, low byte first, must come out of the 16-bit getter as 0x1234.
  ASSERT_TRUE(sim->set_tag("Arr[3]", i16));

  struct Case {
    const char* name;
    int32_t value;
  } cases[] = {{"M1.Count[2]", 77}, {"Grid[1,2]", 12}, {"Program:Main.Local[3]", -3}};
  for (const auto& k : cases) {
    int32_t id = create(k.name);
    ASSERT_GT(id, 0) << k.name;
    EXPECT_EQ(plc_tag_get_int32(id, 0), k.value) << k.name;
    ASSERT_EQ(plc_tag_set_int32(id, 0, k.value + 1), PLCTAG_STATUS_OK);
    ASSERT_EQ(plc_tag_write(id, kWait), PLCTAG_STATUS_OK);
    // Asks the simulator for the same name, so the write is seen to land on that element. For the
    // program's tag, -3 has become -2.
    EXPECT_EQ(*sim->get_tag(k.name), le32s({k.value + 1})) << k.name;
    plc_tag_destroy(id);
  }
  int32_t a = create("Arr[3]");
  EXPECT_EQ(plc_tag_get_uint16(a, 0), 0x1234);

  // A whole structure arrives as its raw bytes.
  int32_t m = create("M1");
  EXPECT_EQ(bytes(m), *sim->get_tag("M1"));

  // Unknown names fail creation with the controller's status.
  EXPECT_EQ(plc_tag_create(attrs("Nope").c_str(), kWait), PLCTAG_ERR_NOT_FOUND);
  // Arr has 10 elements, so the name itself is known and only the index is wrong. That gives a
  // different status from an unknown name.
  EXPECT_EQ(plc_tag_create(attrs("Arr[99]").c_str(), kWait), PLCTAG_ERR_OUT_OF_BOUNDS);
}

namespace {

// One record of a tag listing, decoded from the buffer of an "@tags" tag.
struct Symbol {
  uint32_t id;
  uint16_t type;
  uint16_t elem_size;
  uint32_t dims[3];
  std::string name;
};

// Walks the records by offset: id at 0, type at 4, element size at 6, three dimensions from 8, and
// a name with a two-byte count at 20. A record thus takes 22 bytes plus its name, 24 for "M1".
// There is no record count, so the walk runs until the buffer's size is used up.
std::vector<Symbol> parse_listing(int32_t id) {
  std::vector<Symbol> out;
  const int size = plc_tag_get_size(id);
  int o = 0;
  while (o < size) {
    Symbol s;
    s.id = plc_tag_get_uint32(id, o);
    s.type = plc_tag_get_uint16(id, o + 4);
    s.elem_size = plc_tag_get_uint16(id, o + 6);
    for (int d = 0; d < 3; ++d) s.dims[d] = plc_tag_get_uint32(id, o + 8 + 4 * d);
    int n = plc_tag_get_string_length(id, o + 20);
    EXPECT_GE(n, 0);
    s.name.resize(static_cast<size_t>(n));
    if (n > 0) EXPECT_EQ(plc_tag_get_string(id, o + 20, s.name.data(), n), PLCTAG_STATUS_OK);
    EXPECT_EQ(plc_tag_get_string_total_length(id, o + 20), 2 + n);
    out.push_back(s);
    o += 22 + n;
  }
  // The last record has to end exactly at the end of the buffer; a wrong length anywhere on the
  // way would miss it.
  EXPECT_EQ(o, size);
  return out;
}

}  // namespace

// Reads the controller's symbol list, the list of one program, and the template of a structure
// found through the first list. That is the path a browsing client takes: a symbol's type leads to
// the template id, and the id to the member names.
TEST_F(Engine, SymbolAndTemplateListings) {
  PlcSimConfig c = logix({TagSpec{"M1", "Motor", {}, {}, {}}, TagSpec{"Counts", "DINT", {7}, {}, {}}});
  c.udts.push_back(
      UdtSpec{"Motor", {}, uint16_t{0x1234}, {}, {UdtMemberSpec{"Speed", "REAL"}, UdtMemberSpec{"Count", "DINT", 4}}});
  c.programs.push_back(ProgramSpec{"Main", {TagSpec{"Local", "DINT", {5}, {}, {}}}});
  // Enough symbols that the listing takes more than one page.
  for (int i = 0; i < 120; ++i) c.tags.push_back(TagSpec{"Filler_with_a_long_name_" + std::to_string(i), "DINT", {}, {}, {}});
  start(std::move(c));

  int32_t all = create("@tags");
  ASSERT_GT(all, 0);
  EXPECT_EQ(plc_tag_get_size(all), 0);  // nothing read at creation
  ASSERT_EQ(plc_tag_read(all, kWait), PLCTAG_STATUS_OK);
  EXPECT_GT(count("get_instance_attribute_list"), 1u);
  auto symbols = parse_listing(all);
  // Points into symbols, so that vector must not be changed while motor is in use further down.
  const Symbol* motor = nullptr;
  bool counts = false, program = false;
  for (const auto& s : symbols) {
    if (s.name == "M1") motor = &s;
    // The low byte of the type is the elementary type code, 0xC4 for DINT. The upper bits carry
    // other information and are masked off.
    if (s.name == "Counts") counts = (s.type & 0xFF) == 0xC4 && s.dims[0] == 7 && s.elem_size == 4;
    if (s.name == "Program:Main") program = true;
  }
  // M1, Counts and the 120 fillers make 122, and the entry for the program itself is one more. A
  // record lost or repeated where two pages meet would change the sum.
  EXPECT_EQ(symbols.size(), 122u + 1);
  EXPECT_TRUE(counts);
  EXPECT_TRUE(program);
  ASSERT_NE(motor, nullptr);
  // The top bit marks a structure. Only then do the low 12 bits, used below, hold a template id.
  ASSERT_TRUE(motor->type & 0x8000);
  EXPECT_EQ(plc_tag_write(all, kWait), PLCTAG_ERR_UNSUPPORTED);

  int32_t local = create("Program:Main.@tags");
  ASSERT_EQ(plc_tag_read(local, kWait), PLCTAG_STATUS_OK);
  auto locals = parse_listing(local);
  ASSERT_EQ(locals.size(), 1u);
  EXPECT_EQ(locals[0].name, "Local");

  const int udt_id = motor->type & 0x0FFF;
  int32_t udt = create("@udt/" + std::to_string(udt_id));
  ASSERT_EQ(plc_tag_read(udt, kWait), PLCTAG_STATUS_OK);
  EXPECT_EQ(plc_tag_get_uint16(udt, 0), udt_id);
  // Header: definition size in words (the whole template follows it), structure size, handle.
  EXPECT_EQ(plc_tag_get_uint32(udt, 2) * 4 - 23, static_cast<uint32_t>(plc_tag_get_size(udt) - 14));
  // A REAL of 4 bytes and four DINTs of 16.
  EXPECT_EQ(plc_tag_get_uint32(udt, 6), 20u);
  EXPECT_EQ(plc_tag_get_uint16(udt, 12), 0x1234);
  const uint16_t members = plc_tag_get_uint16(udt, 10);
  ASSERT_EQ(members, 2);
  // Member records of 8 bytes follow the 14-byte header, so the second member starts at 22: first
  // its array length, then its type.
  EXPECT_EQ(plc_tag_get_uint16(udt, 14 + 8 + 0), 4);  // Count: array of 4
  EXPECT_EQ(plc_tag_get_uint16(udt, 14 + 8 + 2) & 0xFF, 0xC4);
  // The names follow the member records: for two members, at 14 + 16 = 30.
  int o = 14 + 8 * members;
  std::vector<std::string> names;
  // One string more than there are members, as the template's own name comes first.
  for (int i = 0; i < 1 + members; ++i) {
    int n = plc_tag_get_string_length(udt, o);
    ASSERT_GE(n, 0);
    std::string s(static_cast<size_t>(n), '\0');
    ASSERT_EQ(plc_tag_get_string(udt, o, s.data(), n), PLCTAG_STATUS_OK);
    names.push_back(s);
    // The total length includes what surrounds the characters, so adding it leads to the start of
    // the next string.
    o += plc_tag_get_string_total_length(udt, o);
  }
  // The template's name may be followed by ';' and further text, which is cut off. Without a ';',
  // find gives npos and the whole string is kept.
  EXPECT_EQ(names[0].substr(0, names[0].find(';')), "Motor");
  EXPECT_EQ(names[1], "Speed");
  EXPECT_EQ(names[2], "Count");
  EXPECT_LE(o, plc_tag_get_size(udt));
  EXPECT_EQ(plc_tag_write(udt, kWait), PLCTAG_ERR_UNSUPPORTED);

  // Ids have 12 bits, so 4096 is the first one out of range, whereas text that is not a number is
  // a bad parameter.
  EXPECT_EQ(plc_tag_create(attrs("@udt/4096").c_str(), kWait), PLCTAG_ERR_OUT_OF_BOUNDS);
  EXPECT_EQ(plc_tag_create(attrs("@udt/abc").c_str(), kWait), PLCTAG_ERR_BAD_PARAM);
}

// Shows that reads waiting together share packets and one connection, and that two attributes
// change this: allow_packing=0 sends a read by itself and share_session=0 opens a second session.
TEST_F(Engine, ConcurrentReadsArePackedOnOneConnection) {
  std::vector<TagSpec> specs;
  // Each tag holds its own index, so a packed reply handed to the wrong tag is caught by the value
  // check.
  for (int i = 0; i < 300; ++i) specs.push_back(TagSpec{"T" + std::to_string(i), "DINT", {}, {}, le32s({i})});
  PlcSimConfig c = logix(specs);
  c.reply_delay = 5ms;
  start(std::move(c));

  Events ev;
  DestroyTagsAtEnd guard;
  std::vector<int32_t> ids;
  for (int i = 0; i < 300; ++i) {
    int32_t id = plc_tag_create_ex(attrs("T" + std::to_string(i)).c_str(), Events::cb, &ev, 0);
    ASSERT_GT(id, 0);
    ids.push_back(id);
  }
  for (int32_t id : ids) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (plc_tag_status(id) == PLCTAG_STATUS_PENDING && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(plc_tag_status(id), PLCTAG_STATUS_OK);
  }
  // Every read is queued while one exchange holds the connection (a request the controller
  // drops), so what goes out together does not depend on how fast they were queued.
  int32_t gate = create("T0");
  // Must come before the gate's read. The read then stays unanswered and keeps the connection
  // occupied while the others queue up.
  sim->set_silent(true);
  const auto before = sim->stats();
  ASSERT_EQ(plc_tag_read(gate, 0), PLCTAG_STATUS_PENDING);
  // Waiting until the gate's request has arrived makes sure the reads below cannot leave in the
  // same packet with it.
  ASSERT_TRUE(eventually([&] { return sim->stats().encap_requests > before.encap_requests; }));
  for (int32_t id : ids) ASSERT_EQ(plc_tag_read(id, 0), PLCTAG_STATUS_PENDING);
  // The controller has to answer again before the abort releases the queue. The other way round,
  // the queued reads could go out into silence.
  sim->set_silent(false);
  ASSERT_EQ(plc_tag_abort(gate), PLCTAG_STATUS_OK);
  for (int32_t id : ids) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (plc_tag_status(id) == PLCTAG_STATUS_PENDING && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(plc_tag_status(id), PLCTAG_STATUS_OK);
  }
  for (int i = 0; i < 300; ++i) EXPECT_EQ(plc_tag_get_int32(ids[static_cast<size_t>(i)], 0), i);
  const auto after = sim->stats();
  // at() throws when the key is missing, so this relies on the 300 creations having been packed as
  // well. Subtracting their counts leaves the reads alone.
  const uint64_t packets = after.requests.at("multiple_service_packet") - before.requests.at("multiple_service_packet");
  // Exactly the queued reads: the gate's request went out alone and is not among them.
  EXPECT_EQ(after.packed_requests - before.packed_requests, 300u);
  EXPECT_LE(packets, 3u);
  EXPECT_EQ(after.sessions, 1u);
  EXPECT_EQ(after.connections, 1u);

  // Without packing the same reads go one by one.
  int32_t solo = create("T1", "&allow_packing=0");
  const auto b2 = sim->stats();
  ASSERT_EQ(plc_tag_read(solo, kWait), PLCTAG_STATUS_OK);
  EXPECT_EQ(sim->stats().packed_requests, b2.packed_requests);

  // A tag that does not share gets a session of its own.
  int32_t own = create("T2", "&share_session=0");
  EXPECT_EQ(plc_tag_get_int32(own, 0), 2);
  EXPECT_EQ(sim->stats().sessions, 2u);
}

TEST_F(Engine, ReconnectsAfterTheControllerRestarts) {
  // The tag's address outlives the controller behind it (no port is given up and taken again).
  morvane::test::TcpProxy proxy;
  start_behind(proxy, logix({TagSpec{"X", "DINT", {}, {}, le32s({5})}}));
  int32_t id = create("X");
  ASSERT_GT(id, 0);
  proxy.set_target(0);
  sim->stop();
  // Reads fail (not hang) while the controller is away, as time-outs like the library's.
  EXPECT_EQ(plc_tag_read(id, kWait), PLCTAG_ERR_TIMEOUT);
  EXPECT_EQ(plc_tag_read(id, kWait), PLCTAG_ERR_TIMEOUT);

  start(logix({TagSpec{"X", "DINT", {}, {}, le32s({6})}}));
  proxy.set_target(sim->port());
  int st = PLCTAG_ERR_TIMEOUT;
  for (int i = 0; i < 100 && st != PLCTAG_STATUS_OK; ++i) {
    st = plc_tag_read(id, kWait);
    if (st != PLCTAG_STATUS_OK) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(st, PLCTAG_STATUS_OK);
  EXPECT_EQ(plc_tag_get_int32(id, 0), 6);

  // A dropped connection while idle is picked up again without an error.
  sim->drop_connections();
  ASSERT_TRUE(eventually([&] { return sim->stats().sessions_open == 0; }));
  EXPECT_EQ(plc_tag_read(id, kWait), PLCTAG_STATUS_OK);
}

// A reply that stops half-way through its frame while the connection stays open: once the
// requester has given up, the connection is dropped and the next request goes out at once on a
// new one (the engine's own limit on replies is far away here).
TEST_F(Engine, AReplyCutOffHalfWayDoesNotStallTheSession) {
  engine_limit_out_of_reach();
  morvane::test::TcpProxy proxy;
  start_behind(proxy, logix({TagSpec{"X", "DINT", {}, {}, le32s({5})}, TagSpec{"Y", "DINT", {}, {}, le32s({7})}}));
  int32_t x = create("X");
  int32_t y = create("Y");
  ASSERT_GT(x, 0);
  ASSERT_GT(y, 0);
  proxy.cut_next_reply();
  EXPECT_EQ(plc_tag_read(x, 300), PLCTAG_ERR_TIMEOUT);
  EXPECT_EQ(proxy.stalled(), 1u);
  EXPECT_EQ(plc_tag_read(y, kWait), PLCTAG_STATUS_OK);
  EXPECT_EQ(plc_tag_get_int32(y, 0), 7);
  EXPECT_EQ(plc_tag_read(x, kWait), PLCTAG_STATUS_OK);
  EXPECT_EQ(plc_tag_get_int32(x, 0), 5);
  EXPECT_EQ(proxy.accepted(), 2u);
}

// A controller that accepts each connection and drops it on its first exchange is not hammered:
// the session backs off as after a connection that fails to open.
TEST_F(Engine, AControllerThatDropsEveryFirstExchangeIsBackedOffFrom) {
  morvane::plctag::engine::SessionTimings t;
  t.connect_timeout = 700ms;
  t.backoff_min = 20s;  // no second attempt within the test
  t.backoff_max = 20s;
  morvane::plctag::engine::Engine::get().set_timings(t);
  PlcSimConfig c = logix({TagSpec{"X", "DINT", {}, {}, le32s({5})}});
  c.faults.drop_after = 1;  // the Forward Open is answered, then the connection goes
  start(std::move(c));
  // A creation left pending keeps the session (and its back-off) alive.
  DestroyTagsAtEnd guard;
  int32_t pending = plc_tag_create(attrs("X").c_str(), 0);
  ASSERT_GT(pending, 0);
  // Ten creations of 50 ms each take about half a second. They share the session that is backing
  // off, so each runs into its own time limit without causing a connection attempt.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(plc_tag_create(attrs("X").c_str(), 50), PLCTAG_ERR_TIMEOUT);
  EXPECT_EQ(plc_tag_status(pending), PLCTAG_STATUS_PENDING);
  EXPECT_EQ(sim->stats().tcp_accepted, 1u);
}

// An asynchronous creation stays pending while the controller cannot be reached and completes
// once it answers; a blocking one times out, as the library's do.
TEST_F(Engine, AnAsynchronousCreationWaitsForAnUnreachableController) {
  morvane::test::TcpProxy proxy;  // refuses every connection until it has a target
  gateway_port = proxy.port();
  start(logix({TagSpec{"X", "DINT", {}, {}, le32s({5})}}));
  Events ev;
  DestroyTagsAtEnd guard;
  int32_t id = plc_tag_create_ex(attrs("X").c_str(), Events::cb, &ev, 0);
  ASSERT_GT(id, 0);
  EXPECT_EQ(plc_tag_create(attrs("X").c_str(), 200), PLCTAG_ERR_TIMEOUT);
  // Several attempts must have failed before the checks below, which then show that a failed
  // attempt neither ends the creation nor raises an event.
  ASSERT_TRUE(eventually([&] { return proxy.accepted() >= 4; }));
  EXPECT_EQ(plc_tag_status(id), PLCTAG_STATUS_PENDING);
  // Creation counts as an operation in progress, so a read on the same tag is turned away until it
  // ends.
  EXPECT_EQ(plc_tag_read(id, 0), PLCTAG_ERR_BUSY);
  EXPECT_TRUE(ev.take().empty());
  proxy.set_target(sim->port());
  ASSERT_TRUE(ev.wait_for(PLCTAG_EVENT_CREATED, 10s));
  EXPECT_EQ(ev.take(), (EventList{{PLCTAG_EVENT_CREATED, PLCTAG_STATUS_OK}}));
  EXPECT_EQ(plc_tag_get_int32(id, 0), 5);
}

// Follows the counters through one idle period: the connection is closed with a Forward Close
// after 150 ms without traffic, and the next read opens a second one without the caller noticing.
TEST_F(Engine, ClosesAnIdleConnectionAndReopensOnDemand) {
  morvane::plctag::engine::SessionTimings t;
  t.idle_close = 150ms;
  morvane::plctag::engine::Engine::get().set_timings(t);
  start(logix({TagSpec{"X", "DINT", {}, {}, le32s({5})}}));
  int32_t id = create("X");
  ASSERT_GT(id, 0);
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (sim->stats().connections_open > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(sim->stats().connections_open, 0u);
  EXPECT_EQ(sim->stats().forward_closes, 1u);
  EXPECT_EQ(plc_tag_read(id, kWait), PLCTAG_STATUS_OK);
  EXPECT_EQ(sim->stats().connections, 2u);
}

// Checks both ends an unanswered request can have, its caller's time limit and an abort, by the
// exact events and the status each leaves behind. Afterwards the same tag must work again.
TEST_F(Engine, SilentControllerTimesOutAndAbortsCleanly) {
  start(logix({TagSpec{"X", "DINT", {}, {}, le32s({5})}}));
  Events ev;
  DestroyTagsAtEnd guard;
  int32_t id = plc_tag_create_ex(attrs("X").c_str(), Events::cb, &ev, kWait);
  ASSERT_GT(id, 0);
  EXPECT_EQ(ev.take(), (EventList{{PLCTAG_EVENT_CREATED, PLCTAG_STATUS_OK}}));

  sim->set_silent(true);
  EXPECT_EQ(plc_tag_read(id, 200), PLCTAG_ERR_TIMEOUT);
  // A time-out is carried out as an abort, so ABORTED comes before the completion, and the
  // completion carries the reason, TIMEOUT.
  EXPECT_EQ(ev.take(), (EventList{{PLCTAG_EVENT_READ_STARTED, PLCTAG_STATUS_OK},
                                  {PLCTAG_EVENT_ABORTED, PLCTAG_ERR_ABORT},
                                  {PLCTAG_EVENT_READ_COMPLETED, PLCTAG_ERR_TIMEOUT}}));
  EXPECT_EQ(plc_tag_status(id), PLCTAG_ERR_TIMEOUT);  // the real outcome, not PENDING

  EXPECT_EQ(plc_tag_read(id, 0), PLCTAG_STATUS_PENDING);
  // One operation per tag at a time: the second read is refused and does not disturb the first.
  EXPECT_EQ(plc_tag_read(id, 0), PLCTAG_ERR_BUSY);
  EXPECT_EQ(plc_tag_abort(id), PLCTAG_STATUS_OK);
  EXPECT_EQ(plc_tag_status(id), PLCTAG_ERR_ABORT);
  // Leaves time for a stray completion to show up. An explicit abort ends with ABORTED alone,
  // without READ_COMPLETED.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ev.take(), (EventList{{PLCTAG_EVENT_READ_STARTED, PLCTAG_STATUS_OK}, {PLCTAG_EVENT_ABORTED, PLCTAG_ERR_ABORT}}));

  EXPECT_EQ(plc_tag_write(id, 200), PLCTAG_ERR_TIMEOUT);
  sim->set_silent(false);
  int st = PLCTAG_ERR_TIMEOUT;
  // The controller has only just begun to answer again, so a first failure is tolerated; what
  // counts is that a read succeeds within 20 tries.
  for (int i = 0; i < 20 && st != PLCTAG_STATUS_OK; ++i) st = plc_tag_read(id, kWait);
  EXPECT_EQ(st, PLCTAG_STATUS_OK);
}

namespace {

constexpr int kSlowWait = 10000;  // ms; far below the engine's own limit in these tests

// A slow reply to an aborted read of x comes first; y's read gets its own reply (y_value), and
// the late one leaves x's buffer alone (x held 5 and now holds 55 on the controller).
void read_past_an_aborted_read(PlcSim& sim, int32_t x, int32_t y, std::chrono::milliseconds delay, int32_t y_value) {
  sim.set_reply_delay(delay);
  const auto seen = sim.stats().encap_requests;
  ASSERT_EQ(plc_tag_read(x, 0), PLCTAG_STATUS_PENDING);
  ASSERT_TRUE(eventually([&] { return sim.stats().encap_requests > seen; }));
  ASSERT_EQ(plc_tag_abort(x), PLCTAG_STATUS_OK);
  sim.set_reply_delay(std::chrono::milliseconds(0));
  ASSERT_TRUE(sim.set_tag("X", le32s({55})));
  EXPECT_EQ(plc_tag_read(y, kSlowWait), PLCTAG_STATUS_OK);
  EXPECT_EQ(plc_tag_get_int32(y, 0), y_value);
  EXPECT_EQ(plc_tag_get_int32(x, 0), 5);
}


}  // namespace

// An aborted request that is on the wire must not hold the session until its reply (or the
// engine's limit) comes; a late reply must reach nobody.
TEST_F(Engine, AnAbortedRequestOnTheWireFreesTheSession) {
  for (const char* extra : {"", "&use_connected_msg=0"}) {
    SCOPED_TRACE(*extra ? extra : "connected");
    engine_limit_out_of_reach();
    start(logix({TagSpec{"X", "DINT", {}, {}, le32s({5})}, TagSpec{"Y", "DINT", {}, {}, le32s({7})}}));
    Events ev;
    DestroyTagsAtEnd guard;
    int32_t x = plc_tag_create_ex(attrs("X", extra).c_str(), Events::cb, &ev, kWait);
    int32_t y = create("Y", extra);
    ASSERT_GT(x, 0);
    ASSERT_GT(y, 0);
    ev.take();

    // A controller that stops answering for a while, then answers again.
    sim->set_silent(true);
    uint64_t seen = sim->stats().encap_requests;
    ASSERT_EQ(plc_tag_read(x, 0), PLCTAG_STATUS_PENDING);
    ASSERT_TRUE(eventually([&] { return sim->stats().encap_requests > seen; }));  // on the wire
    ASSERT_EQ(plc_tag_abort(x), PLCTAG_STATUS_OK);
    sim->set_silent(false);
    EXPECT_EQ(plc_tag_read(x, kSlowWait), PLCTAG_STATUS_OK);
    EXPECT_EQ(plc_tag_get_int32(x, 0), 5);

    // A slow reply to an aborted read of X comes first; Y's read gets its own reply, and the
    // late one completes nothing.
    ev.take();
    read_past_an_aborted_read(*sim, x, y, 1500ms, 7);
    EXPECT_EQ(plc_tag_read(y, kSlowWait), PLCTAG_STATUS_OK);
    EXPECT_EQ(plc_tag_get_int32(y, 0), 7);
    EXPECT_EQ(ev.take(), (EventList{{PLCTAG_EVENT_READ_STARTED, PLCTAG_STATUS_OK}, {PLCTAG_EVENT_ABORTED, PLCTAG_ERR_ABORT}}));
    EXPECT_EQ(plc_tag_read(x, kSlowWait), PLCTAG_STATUS_OK);
    EXPECT_EQ(plc_tag_get_int32(x, 0), 55);
    EXPECT_EQ(sim->stats().tcp_accepted, 1u);  // all on the one connection

    plc_tag_shutdown();
    sim->stop();
  }
}

// Requests abandoned against a controller that has stopped answering do not pile up on its
// connection: after a few the connection is replaced, and it recovers once the controller does.
TEST_F(Engine, AbandonedRequestsOnOneConnectionStayFew) {
  engine_limit_out_of_reach();
  start(logix({TagSpec{"X", "DINT", {}, {}, le32s({5})}}));
  int32_t x = create("X");
  ASSERT_GT(x, 0);
  sim->set_silent(true);
  const auto before = sim->stats();
  bool replaced = false;
  // The bound of 20 ends the loop if no replacement comes. kMaxOrphans has to stay below it for
  // this test to see one.
  for (int i = 0; i < 20 && !replaced; ++i) {
    const auto s = sim->stats();
    ASSERT_EQ(plc_tag_read(x, 0), PLCTAG_STATUS_PENDING);
    // Abort once the request (or a new connection for it) has reached the controller.
    ASSERT_TRUE(eventually([&] {
      // Either sign will do: on the old connection the request itself arrives, while in the round
      // that replaces it the new connection may be seen first.
      const auto n = sim->stats();
      return n.encap_requests > s.encap_requests || n.tcp_accepted > s.tcp_accepted;
    }));
    ASSERT_EQ(plc_tag_abort(x), PLCTAG_STATUS_OK);
    replaced = sim->stats().tcp_accepted > before.tcp_accepted;
  }
  EXPECT_TRUE(replaced);
  // Counts what reached the controller since it fell silent. One request beyond the limit is
  // allowed, as the loop ends only once the new connection has been noticed.
  EXPECT_LE(sim->stats().encap_requests - before.encap_requests, morvane::plctag::engine::Session::kMaxOrphans + 1);
  sim->set_silent(false);
  EXPECT_EQ(plc_tag_read(x, kSlowWait), PLCTAG_STATUS_OK);
  EXPECT_EQ(plc_tag_get_int32(x, 0), 5);
}

// A controller that answers after seconds: asynchronous operations wait as long as their caller
// does, whatever the session's own limits, and so does connecting to it.
TEST_F(Engine, AReplySlowerThanTwoSecondsTimesOutWhateverTheCallerWaits) {
  morvane::plctag::engine::SessionTimings t;  // the shipped limit on replies
  t.connect_timeout = 700ms;
  t.backoff_min = 20ms;
  t.backoff_max = 200ms;
  morvane::plctag::engine::Engine::get().set_timings(t);
  start(logix({TagSpec{"X", "DINT", {}, {}, le32s({5})}}));
  PlcSimConfig sc = logix({TagSpec{"Z", "DINT", {}, {}, le32s({9})}});
  sc.reply_delay = 1000ms;  // each connection step is slower than the TCP connect limit, within the reply limit
  // Declared before the tag guard, so it still exists when the guard shuts the tags down. The
  // fixture does not know about it, hence the explicit stop at the end.
  PlcSim slow_connect(std::move(sc));
  slow_connect.start();

  Events ev, zev;
  DestroyTagsAtEnd guard;
  int32_t x = plc_tag_create_ex(attrs("X").c_str(), Events::cb, &ev, kWait);
  ASSERT_GT(x, 0);
  ev.take();
  sim->set_reply_delay(6000ms);
  // Taken before the read is queued, so the measured time cannot come out shorter than the real
  // wait.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(plc_tag_read(x, 0), PLCTAG_STATUS_PENDING);  // no limit of its own
  // Written by hand because attrs() points at the fixture's simulator or its proxy.
  const std::string z_attrs = "protocol=ab-eip&gateway=127.0.0.1:" + std::to_string(slow_connect.port()) +
                              "&path=1,0&plc=controllogix&name=Z";
  int32_t z = plc_tag_create_ex(z_attrs.c_str(), Events::cb, &zev, 0);
  ASSERT_GT(z, 0);

  ASSERT_TRUE(ev.wait_for(PLCTAG_EVENT_READ_COMPLETED, 30s));
  const auto took = std::chrono::steady_clock::now() - started;
  auto events = ev.take();
  ASSERT_FALSE(events.empty());
  // Only the last event is compared, since others from the same read come before it.
  EXPECT_EQ(events.back(), (std::pair<int, int>{PLCTAG_EVENT_READ_COMPLETED, PLCTAG_ERR_TIMEOUT}));
  EXPECT_EQ(plc_tag_status(x), PLCTAG_ERR_TIMEOUT);
  // The window tells the two possible ends apart: after about 2 s the session's limit has ended
  // the read, whereas near 6 s it would have been the late reply.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 5900ms) << "the reply itself (6 s) was waited for";
  ASSERT_TRUE(zev.wait_for(PLCTAG_EVENT_CREATED, 30s));
  // Each reply takes 1000 ms while connect_timeout is 700 ms. Creation still succeeds, so that
  // limit covers the opening of the TCP connection and not the exchanges that follow.
  EXPECT_EQ(zev.take(), (EventList{{PLCTAG_EVENT_CREATED, PLCTAG_STATUS_OK}}));
  EXPECT_EQ(plc_tag_get_int32(z, 0), 9);
  // Once the controller answers in time again, so does the tag.
  sim->set_reply_delay(0ms);
  EXPECT_EQ(plc_tag_read(x, 5000), PLCTAG_STATUS_OK);
  EXPECT_EQ(plc_tag_get_int32(x, 0), 5);
  slow_connect.set_reply_delay(0ms);
  plc_tag_shutdown();
  slow_connect.stop();
}

// Follows creation without blocking, a write, a creation that fails and one that is aborted, by
// their events, and ends with calls whose arguments are refused.
TEST_F(Engine, AsyncCreationEventsAndBusy) {
  PlcSimConfig c = logix({TagSpec{"X", "DINT", {}, {}, le32s({5})}});
  // Keeps the creation pending long enough for the checks right after plc_tag_create_ex to see it
  // so.
  c.reply_delay = 100ms;
  start(std::move(c));
  Events ev, bad, ab;
  DestroyTagsAtEnd guard;
  int32_t id = plc_tag_create_ex(attrs("X").c_str(), Events::cb, &ev, 0);
  ASSERT_GT(id, 0);
  EXPECT_EQ(plc_tag_status(id), PLCTAG_STATUS_PENDING);
  EXPECT_EQ(plc_tag_get_size(id), 0);
  EXPECT_EQ(plc_tag_read(id, 0), PLCTAG_ERR_BUSY);
  ASSERT_TRUE(ev.wait_for(PLCTAG_EVENT_CREATED));
  EXPECT_EQ(ev.take(), (EventList{{PLCTAG_EVENT_CREATED, PLCTAG_STATUS_OK}}));
  EXPECT_EQ(plc_tag_get_size(id), 4);

  ASSERT_EQ(plc_tag_write(id, 0), PLCTAG_STATUS_PENDING);
  ASSERT_TRUE(ev.wait_for(PLCTAG_EVENT_WRITE_COMPLETED));
  EXPECT_EQ(ev.take(), (EventList{{PLCTAG_EVENT_WRITE_STARTED, PLCTAG_STATUS_OK},
                                  {PLCTAG_EVENT_WRITE_COMPLETED, PLCTAG_STATUS_OK}}));

  // Failed creation reports through CREATED; abort during creation sends CREATED first.
  int32_t nope = plc_tag_create_ex(attrs("Nope").c_str(), Events::cb, &bad, 0);
  ASSERT_TRUE(bad.wait_for(PLCTAG_EVENT_CREATED));
  EXPECT_EQ(bad.take(), (EventList{{PLCTAG_EVENT_CREATED, PLCTAG_ERR_NOT_FOUND}}));
  EXPECT_EQ(plc_tag_status(nope), PLCTAG_ERR_NOT_FOUND);
  int32_t early = plc_tag_create_ex(attrs("X").c_str(), Events::cb, &ab, 0);
  EXPECT_EQ(plc_tag_abort(early), PLCTAG_STATUS_OK);
  // A tag whose creation is aborted still gets its CREATED event, with the status ABORT, so a
  // caller waiting for CREATED is not left hanging.
  EXPECT_EQ(ab.take(), (EventList{{PLCTAG_EVENT_CREATED, PLCTAG_ERR_ABORT}, {PLCTAG_EVENT_ABORTED, PLCTAG_ERR_ABORT}}));

  // Handle 0 is treated like a null pointer; another number that belongs to no tag is merely not
  // found.
  EXPECT_EQ(plc_tag_destroy(0), PLCTAG_ERR_NULL_PTR);
  EXPECT_EQ(plc_tag_destroy(987654), PLCTAG_ERR_NOT_FOUND);
  EXPECT_EQ(plc_tag_create(attrs("X", "&bogus=1").c_str(), kWait), PLCTAG_ERR_BAD_PARAM);
  EXPECT_STREQ(plc_tag_decode_error(PLCTAG_ERR_NOT_FOUND), "PLCTAG_ERR_NOT_FOUND");
  EXPECT_EQ(plc_tag_check_lib_version(2, 5, 5), PLCTAG_STATUS_OK);
  // Version 2.5.5 was accepted above; a higher minor or major version than the library offers is
  // refused.
  EXPECT_EQ(plc_tag_check_lib_version(2, 6, 0), PLCTAG_ERR_UNSUPPORTED);
  EXPECT_EQ(plc_tag_check_lib_version(3, 0, 0), PLCTAG_ERR_UNSUPPORTED);
}

namespace {

// Counts events other than DESTROYED that arrive once the test has set destroyed. The fields are
// atomic because callbacks and the test can run on different threads.
struct DestroyProbe {
  std::atomic<int> after_destroy{0};
  std::atomic<bool> destroyed{false};
  static void cb(int32_t, int event, int, void* user) {
    auto* p = static_cast<DestroyProbe*>(user);
    if (p->destroyed.load() && event != PLCTAG_EVENT_DESTROYED) p->after_destroy++;
  }
};

}  // namespace

// Destroys a tag at 20 different moments of a running read or write. No callback may follow the
// destroy, as the probe it would write to is freed at the end of each round.
TEST_F(Engine, DestroyDuringAnOperationInFlight) {
  PlcSimConfig c = logix({TagSpec{"X", "DINT", {1000}, {}, {}}});
  c.reply_delay = 20ms;
  start(std::move(c));
  for (int round = 0; round < 20; ++round) {
    auto probe = std::make_unique<DestroyProbe>();
    int32_t id = plc_tag_create_ex(attrs("X", "&elem_count=1000").c_str(), DestroyProbe::cb, probe.get(), kWait);
    ASSERT_GT(id, 0);
    // Odd rounds read and even rounds write, each with 4000 bytes, so the operation has more than
    // one fragment still to go.
    if (round % 2) ASSERT_EQ(plc_tag_read(id, 0), PLCTAG_STATUS_PENDING);
    else ASSERT_EQ(plc_tag_write(id, 0), PLCTAG_STATUS_PENDING);
    // Waits 0 to 19 ms against a reply delay of 20 ms, which moves the destroy across the time a
    // request is on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(round));
    probe->destroyed = true;
    ASSERT_EQ(plc_tag_destroy(id), PLCTAG_STATUS_OK);
    // Longer than the reply delay, so a reply to the destroyed tag has time to come in and would
    // be counted.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(probe->after_destroy.load(), 0);
    EXPECT_EQ(plc_tag_read(id, 0), PLCTAG_ERR_NOT_FOUND);
  }
  // The last tag's destroy closes the connection politely.
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (sim->stats().connections_open > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(sim->stats().connections_open, 0u);
  EXPECT_GE(sim->stats().forward_closes, 1u);
}

namespace {

// Callbacks that call back into the library for the tag they were called for. They work only if
// the engine does not hold, at that moment, a lock which those calls need.
struct CallbackActions {
  std::atomic<int> destroyed_events{0};
  std::atomic<int> after{0};
  std::atomic<bool> gone{false};
  // The value set at WRITE_STARTED must be the one that is sent, so the event has to come before
  // the request takes its data from the buffer.
  static void fill_on_write(int32_t id, int event, int, void*) {
    if (event == PLCTAG_EVENT_WRITE_STARTED) plc_tag_set_int32(id, 0, 4242);
  }
  static void get_on_read(int32_t id, int event, int, void*) {
    if (event == PLCTAG_EVENT_READ_COMPLETED) plc_tag_get_int32(id, 0);
  }
  static void destroy_on_read(int32_t id, int event, int, void* user) {
    auto* a = static_cast<CallbackActions*>(user);
    // Checked before gone is set below, so the READ_COMPLETED that triggers the destroy is not
    // itself counted as a late event.
    if (a->gone.load() && event != PLCTAG_EVENT_DESTROYED) a->after++;
    if (event == PLCTAG_EVENT_DESTROYED) a->destroyed_events++;
    if (event == PLCTAG_EVENT_READ_COMPLETED) {
      // Set before the call, because DESTROYED and any stray event may arrive while
      // plc_tag_destroy is still running.
      a->gone = true;
      plc_tag_destroy(id);
    }
  }
};

}  // namespace

// Tests what callbacks are allowed to do, then two finer points of reading: the read cache, and a
// failure that a getter inside the callback must not cover up.
TEST_F(Engine, CallbacksMayFillTheBufferAndDestroyTheTag) {
  start(logix({TagSpec{"X", "DINT", {}, {}, le32s({1})}}));
  int32_t w = plc_tag_create_ex(attrs("X").c_str(), CallbackActions::fill_on_write, nullptr, kWait);
  ASSERT_EQ(plc_tag_write(w, kWait), PLCTAG_STATUS_OK);
  EXPECT_EQ(*sim->get_tag("X"), le32s({4242}));

  CallbackActions a;
  int32_t r = plc_tag_create_ex(attrs("X").c_str(), CallbackActions::destroy_on_read, &a, kWait);
  ASSERT_GT(r, 0);
  ASSERT_EQ(plc_tag_read(r, 0), PLCTAG_STATUS_PENDING);
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (a.destroyed_events.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(a.destroyed_events.load(), 1);
  EXPECT_EQ(plc_tag_status(r), PLCTAG_ERR_NOT_FOUND);
  EXPECT_EQ(a.after.load(), 0);

  // A cached read answers from the buffer without asking the controller.
  int32_t cached = create("X", "&read_cache_ms=60000");
  ASSERT_TRUE(sim->set_tag("X", le32s({7})));
  const uint64_t before = count("read_tag_fragmented");
  EXPECT_EQ(plc_tag_read(cached, kWait), PLCTAG_STATUS_OK);
  // The creation has filled the buffer with 4242, and the 7 set since then is not seen for 60 s.
  // The unchanged request count confirms that the controller was not asked.
  EXPECT_EQ(plc_tag_get_int32(cached, 0), 4242);
  EXPECT_EQ(count("read_tag_fragmented"), before);

  // A getter inside the callback does not turn a failed blocking read into a success.
  int32_t g = plc_tag_create_ex(attrs("X").c_str(), CallbackActions::get_on_read, nullptr, kWait);
  ASSERT_GT(g, 0);
  // With the simulator gone the read has to fail. A successful getter sets the tag's status to OK,
  // so a blocking read that took its result from that status after the callback would report
  // success.
  sim->stop();
  const int st = plc_tag_read(g, kWait);
  EXPECT_LT(st, 0) << plc_tag_decode_error(st);
}

// No read or write is called here. A change in the controller must reach the buffer by itself, and
// a change in the buffer must reach the controller, each on a period of 20 ms.
TEST_F(Engine, AutomaticReadsAndWrites) {
  start(logix({TagSpec{"X", "DINT", {}, {}, le32s({1})}}));
  Events ev;
  DestroyTagsAtEnd guard;
  int32_t id = plc_tag_create_ex(attrs("X", "&auto_sync_read_ms=20&auto_sync_write_ms=20").c_str(), Events::cb, &ev, kWait);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(sim->set_tag("X", le32s({2})));
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (plc_tag_get_int32(id, 0) != 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(plc_tag_get_int32(id, 0), 2);
  // Setting the value marks the buffer as changed, and the write that follows comes from the
  // timer.
  ASSERT_EQ(plc_tag_set_int32(id, 0, 3), PLCTAG_STATUS_OK);
  ASSERT_TRUE(ev.wait_for(PLCTAG_EVENT_WRITE_COMPLETED));
  EXPECT_EQ(*sim->get_tag("X"), le32s({3}));
  for (auto& e : ev.take())
    if (e.first == PLCTAG_EVENT_READ_COMPLETED || e.first == PLCTAG_EVENT_WRITE_COMPLETED) EXPECT_EQ(e.second, 0);
}

// Eight threads each work on a tag of their own over the shared session, while making and
// destroying short-lived tags and touching ids that may belong to other threads.
TEST_F(Engine, ManyThreadsShareOneSession) {
  std::vector<TagSpec> specs;
  for (int i = 0; i < 8; ++i) specs.push_back(TagSpec{"C" + std::to_string(i), "DINT", {}, {}, {}});
  start(logix(specs));
  // Held throughout, so the session never closes for want of tags while threads start late.
  ASSERT_GT(create("C0"), 0);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value since the loop goes on changing it; the rest is shared by reference
    // and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      const std::string name = "C" + std::to_string(t);
      int32_t mine = plc_tag_create(attrs(name).c_str(), kWait);
      if (mine <= 0) {
        failures++;
        return;
      }
      for (int i = 0; i < 40; ++i) {
        // The value names its writer and round: thread 3 in round 5 writes 3005. As i stays below
        // 40, no two threads write the same number, and a mixed-up reply is noticed.
        plc_tag_set_int32(mine, 0, t * 1000 + i);
        if (plc_tag_write(mine, kWait) != PLCTAG_STATUS_OK) failures++;
        if (plc_tag_read(mine, kWait) != PLCTAG_STATUS_OK || plc_tag_get_int32(mine, 0) != t * 1000 + i) failures++;
        // Short-lived tags and stray calls on other threads' ids at the same time.
        int32_t tmp = plc_tag_create_ex(attrs(name).c_str(), nullptr, nullptr, 0);
        plc_tag_status(tmp + 1);
        plc_tag_get_int32(tmp - 1, 0);
        if (i % 3 == 0) plc_tag_abort(tmp);
        plc_tag_destroy(tmp);
      }
      plc_tag_destroy(mine);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(sim->stats().sessions, 1u);
}

// Four controllers or modes in turn, each in its own block with its own simulator: Micro800
// without packing, NJ/NX with its strings and size limit, a controller that refuses the large
// Forward Open, and unconnected messages.
TEST_F(Engine, Micro800AndOmronAndSmallForwardOpen) {
  {
    PlcSimConfig c;
    c.kind = PlcKind::Micro800;
    c.tags = {TagSpec{"V", "DINT", {4}, {}, le32s({1, 2, 3, 4})}};
    start(std::move(c));
    std::vector<int32_t> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(create("V[" + std::to_string(i) + "]"));
    for (int32_t id : ids) ASSERT_EQ(plc_tag_read(id, 0), PLCTAG_STATUS_PENDING);
    for (int i = 0; i < 4; ++i) {
      auto deadline = std::chrono::steady_clock::now() + 3s;
      while (plc_tag_status(ids[static_cast<size_t>(i)]) == PLCTAG_STATUS_PENDING && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
      EXPECT_EQ(plc_tag_get_int32(ids[static_cast<size_t>(i)], 0), i + 1);
    }
    // The four reads were started without waiting for each other, so they could have been packed;
    // for this kind of controller they must not be.
    EXPECT_EQ(sim->stats().packed_requests, 0u);
    plc_tag_shutdown();
    sim->stop();
  }
  {
    PlcSimConfig c;
    c.kind = PlcKind::OmronNjnx;
    c.path = "18,127.0.0.1";
    c.tags = {TagSpec{"Big", "DINT", {600}, {}, {}}, TagSpec{"S", "STRING", {}, {}, {}}};
    start(std::move(c));
    int32_t s = create("S");
    ASSERT_GT(s, 0);
    ASSERT_EQ(plc_tag_set_string(s, 0, "omron"), PLCTAG_STATUS_OK);
    EXPECT_EQ(plc_tag_get_string_length(s, 0), 5);
    // Counted and zero-terminated: 2 + 5 + 1.
    EXPECT_EQ(plc_tag_get_string_total_length(s, 0), 8);
    ASSERT_EQ(plc_tag_write(s, kWait), PLCTAG_STATUS_OK);
    auto stored = *sim->get_tag("S");
    ASSERT_GE(stored.size(), 7u);
    // Two bytes of count, then five characters. The stored tag may be longer, so only these 7
    // bytes are compared.
    EXPECT_EQ(std::vector<uint8_t>(stored.begin(), stored.begin() + 7), (std::vector<uint8_t>{5, 0, 'o', 'm', 'r', 'o', 'n'}));
    // Larger than the connection: refused, never half-read (the bare name is the whole array,
    // whatever elem_count says).
    EXPECT_EQ(plc_tag_create(attrs("Big", "&elem_count=600").c_str(), kWait), PLCTAG_ERR_TOO_LARGE);
    EXPECT_EQ(plc_tag_create(attrs("Big").c_str(), kWait), PLCTAG_ERR_TOO_LARGE);
    int32_t one = create("Big[599]", "&elem_count=3");
    // Three elements were asked for but one arrives: elem_count has no effect on an indexed name
    // for this controller.
    EXPECT_EQ(plc_tag_get_size(one), 4);
    EXPECT_EQ(count("read_tag_fragmented"), 0u);
    plc_tag_shutdown();
    sim->stop();
  }
  {
    PlcSimConfig c = logix({TagSpec{"X", "DINT", {}, {}, le32s({9})}});
    c.large_forward_open = false;
    start(std::move(c));
    int32_t id = create("X");
    EXPECT_EQ(plc_tag_get_int32(id, 0), 9);
    // The large request is refused and the small one accepted, so just one open succeeds and at
    // least one is counted as rejected.
    EXPECT_EQ(sim->stats().forward_opens, 1u);
    EXPECT_GE(sim->stats().forward_opens_rejected, 1u);
    plc_tag_shutdown();
    sim->stop();
  }
  {
    // Unconnected: routed with Unconnected Send, no Forward Open.
    start(logix({TagSpec{"X", "DINT", {}, {}, le32s({9})}, TagSpec{"Big", "DINT", {300}, {}, {}}}));
    int32_t id = create("X", "&use_connected_msg=0");
    EXPECT_EQ(plc_tag_get_int32(id, 0), 9);
    plc_tag_set_int32(id, 0, 10);
    EXPECT_EQ(plc_tag_write(id, kWait), PLCTAG_STATUS_OK);
    EXPECT_EQ(*sim->get_tag("X"), le32s({10}));
    int32_t big = create("Big", "&use_connected_msg=0&elem_count=300");
    EXPECT_EQ(plc_tag_get_size(big), 1200);
    EXPECT_EQ(plc_tag_write(big, kWait), PLCTAG_STATUS_OK);
    // Two creations and two writes make at least four requests, each wrapped in an Unconnected
    // Send.
    EXPECT_GT(count("unconnected_send"), 3u);
    EXPECT_EQ(sim->stats().forward_opens, 0u);
  }
}

// The attribute strings are built by hand, as attrs() would add the correct path. A path that is
// well formed but leads nowhere and one that cannot be parsed give different errors.
TEST_F(Engine, AWrongRouteFailsCreation) {
  start(logix({TagSpec{"X", "DINT", {}, {}, le32s({1})}}));
  const std::string base = "protocol=ab-eip&gateway=127.0.0.1:" + std::to_string(sim->port()) + "&plc=controllogix&name=X";
  // A missing slot never answers, as far as the library can tell: TIMEOUT.
  for (const char* extra : {"&path=1,5", "&path=1,5&use_connected_msg=0"})
    EXPECT_EQ(plc_tag_create((base + extra).c_str(), 300), PLCTAG_ERR_TIMEOUT) << extra;
  EXPECT_EQ(plc_tag_create((base + "&path=1,0,x").c_str(), kWait), PLCTAG_ERR_BAD_GATEWAY);
}

// Two kinds of damage: replies whose content is cut short, then frames that are cut. Neither may
// stop later requests from getting through.
TEST_F(Engine, MalformedAndCutRepliesFailOnlyThatRequest) {
  PlcSimConfig c = logix({TagSpec{"X", "DINT", {}, {}, le32s({1})}});
  // Two replies are damaged, which accounts for the two creations that fail below; the third gets
  // a whole one.
  c.faults.truncate_replies = 2;
  c.faults.truncate_keep = 5;
  start(std::move(c));
  // A reply cut short counts as none (TIMEOUT, as the library reports it); the connection and
  // the next request carry on.
  EXPECT_EQ(plc_tag_create(attrs("X", "&use_connected_msg=0").c_str(), kWait), PLCTAG_ERR_TIMEOUT);
  EXPECT_EQ(plc_tag_create(attrs("X", "&use_connected_msg=0").c_str(), kWait), PLCTAG_ERR_TIMEOUT);
  int32_t id = create("X", "&use_connected_msg=0");
  ASSERT_GT(id, 0);
  EXPECT_EQ(plc_tag_get_int32(id, 0), 1);
  plc_tag_shutdown();
  sim->stop();

  PlcSimConfig d = logix({TagSpec{"X", "DINT", {}, {}, le32s({2})}});
  d.faults.cut_frames = 3;
  start(std::move(d));
  int st = PLCTAG_ERR_BAD_CONNECTION;
  int32_t tag = 0;
  for (int i = 0; i < 10 && st != PLCTAG_STATUS_OK; ++i) {
    tag = plc_tag_create(attrs("X").c_str(), kWait);
    // plc_tag_create returns either a positive handle or a negative status, and this folds both
    // into one status for the loop condition.
    st = tag > 0 ? PLCTAG_STATUS_OK : tag;
    // A cut frame has to be reported as an error of its own kind, not by waiting until the
    // caller's time is up.
    if (st != PLCTAG_STATUS_OK) EXPECT_NE(st, PLCTAG_ERR_TIMEOUT);
  }
  ASSERT_EQ(st, PLCTAG_STATUS_OK);
  EXPECT_EQ(plc_tag_get_int32(tag, 0), 2);
}

// The hint promises 4 x 1 bytes per tag where the reply brings 4 x 88 = 352. An engine that fills
// a packet by the hints alone gets more data than one reply can carry, and has to recover so that
// each creation still ends well.
TEST_F(Engine, PackedCreationsWithSmallSizeHintsAllSucceed) {
  // The module creates every block at once with elem_size 1 for strings, so the packed
  // replies are far larger than the hints promise.
  std::vector<TagSpec> specs;
  for (int i = 0; i < 60; ++i) specs.push_back(TagSpec{"S" + std::to_string(i), "STRING", {4}, {}, {}});
  PlcSimConfig c = logix(specs);
  c.reply_delay = 5ms;
  start(std::move(c));
  Events ev;
  DestroyTagsAtEnd guard;
  std::vector<int32_t> ids;
  for (int i = 0; i < 60; ++i) {
    int32_t id = plc_tag_create_ex(attrs("S" + std::to_string(i), "&elem_count=4&elem_size=1").c_str(), Events::cb, &ev, 0);
    ASSERT_GT(id, 0);
    ids.push_back(id);
  }
  for (int32_t id : ids) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (plc_tag_status(id) == PLCTAG_STATUS_PENDING && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(plc_tag_status(id), PLCTAG_STATUS_OK) << plc_tag_decode_error(plc_tag_status(id));
    EXPECT_EQ(plc_tag_get_size(id), 4 * 88);
  }
  EXPECT_GT(sim->stats().packed_requests, 0u);
}

namespace {

// Per tag id: whether an event came before CREATED.
struct OrderProbe {
  // Guards created, which callbacks for different tags may touch at the same time. early is atomic
  // and can be read without it.
  std::mutex mu;
  std::map<int32_t, bool> created;
  std::atomic<int> early{0};
  static void cb(int32_t id, int event, int, void* user) {
    auto* p = static_cast<OrderProbe*>(user);
    std::lock_guard lock(p->mu);
    if (event == PLCTAG_EVENT_CREATED) p->created[id] = true;
    else if (event != PLCTAG_EVENT_DESTROYED && !p->created[id]) p->early++;
  }
};

}  // namespace

// One thread creates and destroys tags while another fires abort and destroy at the id it expects
// next. Such a call may hit a tag before its creator has the handle; even then CREATED must be the
// tag's first event.
TEST_F(Engine, CallsOnAnIdBeingCreatedWaitForItsCreation) {
  start(logix({TagSpec{"X", "DINT", {}, {}, le32s({1})}}));
  OrderProbe probe;
  std::atomic<int32_t> last{0};
  std::atomic<bool> stop{false};
  // Another thread aborts and destroys the ids that are about to be handed out.
  std::thread racer([&] {
    int n = 0;
    while (!stop.load()) {
      // A guess that works as long as ids are handed out one after another.
      const int32_t next = last.load() + 1;
      plc_tag_abort(next);
      // Destroys less often than it aborts, so that many tags live long enough to be hit by an
      // abort.
      if (++n % 7 == 0) plc_tag_destroy(next);
    }
  });
  for (int i = 0; i < 400; ++i) {
    int32_t id = plc_tag_create_ex(attrs("X").c_str(), OrderProbe::cb, &probe, 0);
    ASSERT_GT(id, 0);
    last = id;
    plc_tag_destroy(id);
  }
  stop = true;
  racer.join();
  // Ends the remaining callbacks before the probe is read and goes out of scope.
  plc_tag_shutdown();
  EXPECT_EQ(probe.early.load(), 0);
  // Every tag's session was released, including those destroyed while being created.
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (morvane::plctag::engine::Engine::get().session_count() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(morvane::plctag::engine::Engine::get().session_count(), 0u);
}

namespace {

// A template's buffer: the header fields, the template name before its ';' and the member names.
struct Template {
  uint16_t id = 0, members = 0;
  uint32_t words = 0;
  std::string name;
  std::vector<std::string> member_names;
};

// Reads the same layout as the listing test above: 14 bytes of header, 8 per member, then the
// strings. With 2 members they start at 30. It stops at the end of the buffer or at a string that
// cannot be read, so damaged data gives a short list which the caller's comparison rejects.
Template parse_template(int32_t tag) {
  Template t;
  t.id = plc_tag_get_uint16(tag, 0);
  t.words = plc_tag_get_uint32(tag, 2);
  t.members = plc_tag_get_uint16(tag, 10);
  int o = 14 + 8 * t.members;
  const int size = plc_tag_get_size(tag);
  for (int i = 0; i <= t.members && o < size; ++i) {
    const int n = plc_tag_get_string_length(tag, o);
    if (n < 0) break;
    std::string s(static_cast<size_t>(n), '\0');
    if (n > 0) plc_tag_get_string(tag, o, s.data(), n);
    if (i == 0) t.name = s.substr(0, s.find(';'));
    else t.member_names.push_back(s);
    o += plc_tag_get_string_total_length(tag, o);
  }
  return t;
}

}  // namespace

TEST_F(Engine, ConcurrentTemplateListingAndArrayReadsAllComplete) {
  // Templates from one member to several connection sizes, all read at once with the listings
  // and large arrays: each ends OK with the very bytes it has when read alone.
  constexpr int kTemplates = 200;
  PlcSimConfig c = logix({TagSpec{"Big", "DINT", {3000}, {}, {}}, TagSpec{"Wide", "REAL", {1500}, {}, {}}});
  for (int i = 0; i < 150; ++i) c.tags.push_back(TagSpec{"Symbol_with_a_long_name_" + std::to_string(i), "DINT", {}, {}, {}});
  c.programs.push_back(ProgramSpec{"Main", {TagSpec{"Local", "DINT", {5}, {}, {}}}});
  std::vector<std::vector<std::string>> member_names(kTemplates);
  for (int i = 0; i < kTemplates; ++i) {
    UdtSpec u{"Type" + std::to_string(i), uint16_t(100 + i), {}, {}, {}};
    // Sizes are spread without randomness: i = 0 gives 1 member, i = 1 gives 38, i = 2 gives 15.
    // Each twentieth template, from i = 7 on, has 400 and so needs several replies.
    const int members = i % 20 == 7 ? 400 : 1 + (i * 37) % 60;
    for (int m = 0; m < members; ++m) {
      member_names[size_t(i)].push_back("Member_number_" + std::to_string(m));
      u.members.push_back(UdtMemberSpec{member_names[size_t(i)].back(), m % 3 ? "DINT" : "REAL"});
    }
    c.udts.push_back(std::move(u));
  }
  start(std::move(c));

  Events ev;
  DestroyTagsAtEnd guard;
  std::vector<int32_t> udts, others;
  std::vector<std::vector<uint8_t>> alone;
  for (int i = 0; i < kTemplates; ++i) {
    udts.push_back(plc_tag_create_ex(attrs("@udt/" + std::to_string(100 + i)).c_str(), Events::cb, &ev, kWait));
    ASSERT_GT(udts.back(), 0);
    ASSERT_EQ(plc_tag_read(udts.back(), kWait), PLCTAG_STATUS_OK) << i;
    // The reference copy, read with nothing else going on. Templates are stored first and the
    // other tags after them, the same order as in all further down, so that one index serves both.
    alone.push_back(bytes(udts.back()));
    Template t = parse_template(udts.back());
    EXPECT_EQ(t.id, 100 + i);
    EXPECT_EQ(t.members, member_names[size_t(i)].size());
    EXPECT_EQ(static_cast<int>(t.words * 4 - 23), plc_tag_get_size(udts.back()) - 14);
    EXPECT_EQ(t.name, "Type" + std::to_string(i));
    EXPECT_EQ(t.member_names, member_names[size_t(i)]) << i;
  }
  // "@tags" and "Big" are listed twice, so two tags read the same long object at once and their
  // partial replies must not be mixed up.
  for (const char* name : {"@tags", "Program:Main.@tags", "Big", "Wide", "@tags", "Big"}) {
    others.push_back(create(name, std::string(name) == "Big" ? "&elem_count=3000" : std::string(name) == "Wide" ? "&elem_count=1500" : ""));
    ASSERT_GT(others.back(), 0);
    ASSERT_EQ(plc_tag_read(others.back(), kWait), PLCTAG_STATUS_OK) << name;
    alone.push_back(bytes(others.back()));
  }
  std::vector<int32_t> all = udts;
  all.insert(all.end(), others.begin(), others.end());

  // Everything is queued while one exchange holds the connection, so it goes out packed.
  int32_t gate = create("Program:Main.Local");
  sim->set_silent(true);
  const auto before = sim->stats();
  ASSERT_EQ(plc_tag_read(gate, 0), PLCTAG_STATUS_PENDING);
  ASSERT_TRUE(eventually([&] { return sim->stats().encap_requests > before.encap_requests; }));
  for (int32_t id : all) ASSERT_EQ(plc_tag_read(id, 0), PLCTAG_STATUS_PENDING);
  // As in the packing test, the controller answers again before the abort lets the queue go.
  sim->set_silent(false);
  ASSERT_EQ(plc_tag_abort(gate), PLCTAG_STATUS_OK);
  for (size_t i = 0; i < all.size(); ++i) {
    ASSERT_TRUE(eventually([&] { return plc_tag_status(all[i]) != PLCTAG_STATUS_PENDING; }));
    EXPECT_EQ(plc_tag_status(all[i]), PLCTAG_STATUS_OK) << i << ": " << plc_tag_decode_error(plc_tag_status(all[i]));
    // Status alone would not show a fragment put in the wrong place or taken from another tag, so
    // the bytes are compared with the reference.
    EXPECT_EQ(bytes(all[i]), alone[i]) << i;
  }
  EXPECT_GT(sim->stats().packed_requests, before.packed_requests);
  EXPECT_EQ(sim->stats().sessions, 1u);
}

TEST_F(Engine, PackedRequestsWithoutRoomAreAskedAgainAlone) {
  // An NJ/NX refuses a packed request whose answer has no room left in the packet (0x11),
  // though alone it fits: creations with a small size hint, packed, each end OK.
  PlcSimConfig c;
  c.kind = PlcKind::OmronNjnx;
  c.path = "18,127.0.0.1";
  c.tags = {TagSpec{"G", "DINT", {}, {}, {}}};
  for (int i = 0; i < 40; ++i) {
    std::vector<int32_t> v(100);
    // Tag and element can be told from the value: element 99 of A2 holds 2099.
    for (int k = 0; k < 100; ++k) v[size_t(k)] = i * 1000 + k;
    std::vector<uint8_t> data;
    for (int32_t x : v)
      for (int b = 0; b < 4; ++b) data.push_back(static_cast<uint8_t>(static_cast<uint32_t>(x) >> (8 * b)));
    c.tags.push_back(TagSpec{"A" + std::to_string(i), "DINT", {100}, {}, data});
  }
  start(std::move(c));
  Events ev;
  DestroyTagsAtEnd guard;
  // Packing is asked for explicitly, here and for the creations below, as the test depends on it
  // with this controller.
  int32_t gate = create("G", "&allow_packing=1");
  sim->set_silent(true);
  const auto before = sim->stats();
  ASSERT_EQ(plc_tag_read(gate, 0), PLCTAG_STATUS_PENDING);
  ASSERT_TRUE(eventually([&] { return sim->stats().encap_requests > before.encap_requests; }));
  std::vector<int32_t> ids;
  for (int i = 0; i < 40; ++i) {
    // Queued behind the gate without an elem_size, so the engine cannot know that each answer
    // brings 400 bytes and may pack more than one reply can hold.
    ids.push_back(plc_tag_create_ex(attrs("A" + std::to_string(i), "&allow_packing=1").c_str(), Events::cb, &ev, 0));
    ASSERT_GT(ids.back(), 0);
  }
  sim->set_silent(false);
  ASSERT_EQ(plc_tag_abort(gate), PLCTAG_STATUS_OK);
  for (int i = 0; i < 40; ++i) {
    const int32_t id = ids[size_t(i)];
    ASSERT_TRUE(eventually([&] { return plc_tag_status(id) != PLCTAG_STATUS_PENDING; }));
    EXPECT_EQ(plc_tag_status(id), PLCTAG_STATUS_OK) << i << ": " << plc_tag_decode_error(plc_tag_status(id));
    ASSERT_EQ(plc_tag_get_size(id), 400);
    // The last element, at offset 396, shows that the whole array has arrived after the request
    // was repeated.
    EXPECT_EQ(plc_tag_get_int32(id, 4 * 99), i * 1000 + 99);
  }
  EXPECT_GT(sim->stats().packed_requests, before.packed_requests);
}

// "More data" with nothing to continue from (Read Tag on an NJ/NX, or a bare 0x06 to a
// fragmented read on its own): asked again at the engine's pace until the caller's time runs
// out, TIMEOUT as with the library, one request at a time; good again once the controller is.
TEST_F(Engine, MoreDataWithNothingToContinueTimesOutAtTheEnginesPace) {
  for (PlcKind kind : {PlcKind::OmronNjnx, PlcKind::ControlLogix}) {
    SCOPED_TRACE(kind == PlcKind::OmronNjnx ? "omron" : "logix");
    PlcSimConfig c = logix({TagSpec{"X", "DINT", {}, {}, le32s({5})}});
    c.kind = kind;
    if (kind == PlcKind::OmronNjnx) c.path = "18,127.0.0.1";
    start(std::move(c));
    const std::string service = kind == PlcKind::OmronNjnx ? "read_tag" : "read_tag_fragmented";
    int32_t id = create("X");
    ASSERT_GT(id, 0);
    sim->set_tag_error("X", 0x06, {});
    const uint64_t before = count(service);
    const auto start_time = std::chrono::steady_clock::now();
    EXPECT_EQ(plc_tag_read(id, 1000), PLCTAG_ERR_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start_time, 900ms);
    // Pauses of 20 ms doubling to 200 ms (this fixture's back-off): about 8 in a second.
    const uint64_t asked = count(service) - before;
    EXPECT_GE(asked, 3u);
    EXPECT_LE(asked, 14u);
    sim->clear_tag_error("X");
    EXPECT_EQ(plc_tag_read(id, kWait), PLCTAG_STATUS_OK);
    EXPECT_EQ(plc_tag_get_int32(id, 0), 5);
    // The creation's read is paced alike and ends at its deadline.
    sim->set_tag_error("X", 0x06, {});
    EXPECT_EQ(plc_tag_create(attrs("X").c_str(), 500), PLCTAG_ERR_TIMEOUT);
    plc_tag_shutdown();
    sim->stop();
  }
}

// A controller that answers every fragment with "more data follows": the read fails with
// BAD_REPLY as soon as the data would pass the tag's size, after no more requests than the size
// needs; a tag whose whole data came in one reply that still says "more" fails at once.
TEST_F(Engine, EndlessFragmentsFailTheReadAtTheTagsSize) {
  PlcSimConfig c = logix({TagSpec{"Big", "DINT", {3000}, {}, {}}, TagSpec{"X", "DINT", {}, {}, le32s({5})}});
  c.faults.more_data = morvane::testkit::MoreDataFault::Endless;
  start(std::move(c));
  const std::string big = attrs("Big", "&elem_count=3000");
  EXPECT_EQ(plc_tag_create(big.c_str(), kWait), PLCTAG_ERR_BAD_REPLY);
  // 12,000 bytes in fragments of at most 4,000: the fourth goes past the size.
  EXPECT_LE(count("read_tag_fragmented"), 4u);
  const uint64_t before = count("read_tag_fragmented");
  EXPECT_EQ(plc_tag_create(attrs("X").c_str(), kWait), PLCTAG_ERR_BAD_REPLY);
  EXPECT_EQ(count("read_tag_fragmented") - before, 1u);
  // Asynchronously too, and the session stays usable for the next attempt.
  Events ev;
  DestroyTagsAtEnd guard;
  int32_t id = plc_tag_create_ex(big.c_str(), Events::cb, &ev, 0);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(ev.wait_for(PLCTAG_EVENT_CREATED));
  EXPECT_EQ(ev.take(), (EventList{{PLCTAG_EVENT_CREATED, PLCTAG_ERR_BAD_REPLY}}));
}

// Servers that echo no sender context (every reply carries the RegisterSession's) or send
// SendUnitData replies in the short layout (libplctag's own test server does both) are served
// as any other: connected and unconnected, packed, fragmented, written, and a late reply to an
// abandoned request completes nothing.
TEST_F(Engine, PeersThatEchoNoContextOrSendShortUnitData) {
  struct Quirk {
    const char* what;
    bool no_echo, short_cpf;
  };
  for (const Quirk& q : {Quirk{"no context echo", true, false}, Quirk{"short layout", false, true},
                         Quirk{"both", true, true}}) {
    for (const char* extra : {"", "&use_connected_msg=0"}) {
      SCOPED_TRACE(std::string(q.what) + (*extra ? " unconnected" : " connected"));
      engine_limit_out_of_reach();
      std::vector<int32_t> big(3000);
      for (int i = 0; i < 3000; ++i) big[size_t(i)] = i * 3;
      PlcSimConfig c = logix({TagSpec{"X", "DINT", {}, {}, le32s({5})}, TagSpec{"Y", "DINT", {}, {}, le32s({7})},
                              TagSpec{"V", "DINT", {4}, {}, le32s({1, 2, 3, 4})},
                              TagSpec{"Big", "DINT", {3000}, {}, {}}});
      c.quirks.no_context_echo = q.no_echo;
      c.quirks.short_cpf = q.short_cpf;
      start(std::move(c));
      std::vector<uint8_t> bytes;
      for (int32_t v : big)
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * b)));
      ASSERT_TRUE(sim->set_tag("Big", bytes));
      Events ev;
      DestroyTagsAtEnd guard;
      int32_t x = plc_tag_create_ex(attrs("X", extra).c_str(), Events::cb, &ev, kWait);
      int32_t y = create("Y", extra);
      ASSERT_GT(x, 0);
      ASSERT_GT(y, 0);
      EXPECT_EQ(plc_tag_get_int32(x, 0), 5);
      int32_t b = create("Big", std::string(extra) + "&elem_count=3000");
      ASSERT_GT(b, 0);
      EXPECT_EQ(plc_tag_get_int32(b, 4 * 2999), 2999 * 3);
      ASSERT_EQ(plc_tag_set_int32(y, 0, 70), PLCTAG_STATUS_OK);
      EXPECT_EQ(plc_tag_write(y, kWait), PLCTAG_STATUS_OK);
      EXPECT_EQ(*sim->get_tag("Y"), le32s({70}));
      // Reads outstanding together go out packed.
      std::vector<int32_t> vs;
      for (int i = 0; i < 4; ++i) vs.push_back(create("V[" + std::to_string(i) + "]", extra));
      const auto packed = sim->stats().packed_requests;
      for (int32_t id : vs) ASSERT_EQ(plc_tag_read(id, 0), PLCTAG_STATUS_PENDING);
      for (int i = 0; i < 4; ++i) {
        const int32_t id = vs[size_t(i)];
        ASSERT_TRUE(eventually([&] { return plc_tag_status(id) != PLCTAG_STATUS_PENDING; }));
        EXPECT_EQ(plc_tag_status(id), PLCTAG_STATUS_OK);
        EXPECT_EQ(plc_tag_get_int32(id, 0), i + 1);
      }
      EXPECT_GT(sim->stats().packed_requests, packed);

      // A slow reply to an aborted read of X comes first; Y's read gets its own reply.
      ev.take();
      read_past_an_aborted_read(*sim, x, y, 600ms, 70);
      EXPECT_EQ(plc_tag_read(x, kSlowWait), PLCTAG_STATUS_OK);
      EXPECT_EQ(plc_tag_get_int32(x, 0), 55);
      // Where replies carry no key, the abandoned read cost its connection: a late reply could
      // not be told from Y's.
      const bool keyed = !q.no_echo && !(q.short_cpf && !*extra);
      EXPECT_EQ(sim->stats().tcp_accepted, keyed ? 1u : 2u);

      plc_tag_shutdown();
      sim->stop();
    }
  }
}

// A controller that comes back is found again soon after the next request, not at the end of
// a back-off that has grown long meanwhile.
TEST_F(Engine, AControllerThatReturnsIsFoundWithinTheReconnectFloor) {
  morvane::plctag::engine::SessionTimings t;
  t.connect_timeout = 700ms;
  t.exchange_timeout = 700ms;
  t.backoff_min = 20ms;
  t.backoff_max = 20s;  // a back-off that would keep the session away for the whole test
  t.reconnect_floor = 200ms;
  morvane::plctag::engine::Engine::get().set_timings(t);
  morvane::test::TcpProxy proxy;
  start_behind(proxy, logix({TagSpec{"X", "DINT", {}, {}, le32s({5})}}));
  int32_t id = create("X");
  ASSERT_GT(id, 0);
  proxy.set_target(0);
  sim->stop();
  // Attempts while it is away grow the back-off far beyond the floor.
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(plc_tag_read(id, kWait), PLCTAG_ERR_TIMEOUT);
    std::this_thread::sleep_for(20ms);
  }
  start(logix({TagSpec{"X", "DINT", {}, {}, le32s({6})}}));
  proxy.set_target(sim->port());
  std::this_thread::sleep_for(250ms);  // past the floor since the last failed attempt
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(plc_tag_read(id, kWait), PLCTAG_STATUS_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(plc_tag_get_int32(id, 0), 6);
}
