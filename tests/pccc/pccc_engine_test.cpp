// The engine's PCCC kinds against the simulator over 127.0.0.1, through the libplctag API.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "plctag/libplctag_api.h"
#include "../plctag/tcp_proxy.hpp"
#include "testkit/plcsim/plcsim.hpp"

using namespace morvane::testkit;
using Bytes = std::vector<uint8_t>;

namespace {

// Milliseconds. A timeout above zero makes create, read and write wait for their result, so the
// tests can check values right after the call.
constexpr int kTimeout = 5000;

struct Kind {
  PlcKind kind;
  const char* plc;
  const char* path;  // nullptr: none
};
// Two tests pick their controller by index, 0 for the PLC-5 and 1 for the directly reached SLC
// 500, so new rows belong at the end.
const Kind kKinds[] = {
    {PlcKind::Plc5, "plc5", nullptr},
    {PlcKind::Slc500, "slc500", nullptr},
    {PlcKind::MicroLogix, "micrologix", nullptr},
    {PlcKind::LogixPccc, "logixpccc", "1,0"},
    {PlcKind::Slc500, "slc500", "1,2"},  // behind a gateway: through Unconnected Send
};

// Copies the value in host byte order, which matches the little-endian data files on a
// little-endian host. The caller must keep off + sizeof(T) within the vector.
template <class T>
void put(Bytes& b, size_t off, T v) {
  std::memcpy(b.data() + off, &v, sizeof v);
}

// Builds a zero-filled data file; esize is the element size in bytes, so the data always holds
// elements * esize bytes.
PcccFileSpec file(const char* type, uint16_t number, uint32_t elements, uint16_t esize) {
  PcccFileSpec f;
  f.type = type;
  f.number = number;
  f.elements = elements;
  f.data.assign(size_t(elements) * esize, 0);
  return f;
}

// The values depend on the index, so a read from the wrong element is noticed: N7:i holds 3 * i -
// 100 and F8:i holds 0.25 * i. The tests below compute their expected values from these formulas,
// so change both together.
PlcSimConfig config_for(const Kind& k) {
  PlcSimConfig cfg;
  cfg.kind = k.kind;
  if (k.path) cfg.path = k.path;
  auto n7 = file("N", 7, 300, 2);
  for (int i = 0; i < 300; ++i) put<int16_t>(n7.data, 2 * i, static_cast<int16_t>(i * 3 - 100));
  auto f8 = file("F", 8, 100, 4);
  for (int i = 0; i < 100; ++i) put<float>(f8.data, 4 * i, 0.25f * static_cast<float>(i));
  auto b3 = file("B", 3, 4, 2);
  // 0x8001 sets bits 0 and 15 and leaves bit 5 clear for the bit test to set.
  put<uint16_t>(b3.data, 0, 0x8001);
  auto st9 = file("ST", 9, 2, 84);
  // Element 1 starts at byte 84: its count goes there and its text at 86. The text is stored in
  // reading order, while tags see it in swapped pairs.
  st9.data[84] = 5;
  std::memcpy(st9.data.data() + 86, "hello", 5);
  cfg.pccc_files = {n7, f8, b3, st9};
  return cfg;
}

// A simulator behind a proxy, whose port outlives any one simulator (a restart takes no port
// that something else may have taken meanwhile).
class Sim {
 public:
  // The simulator has to be started before its port is handed to the proxy.
  explicit Sim(PlcSimConfig cfg) : sim_(std::make_unique<PlcSim>(std::move(cfg))) {
    sim_->start();
    proxy_.set_target(sim_->port());
  }
  // Tags connect to the proxy's port, never to the simulator's own, so their gateway stays valid
  // across restart().
  uint16_t port() const { return proxy_.port(); }
  PlcSim& operator*() { return *sim_; }
  PlcSim* operator->() { return sim_.get(); }
  // The counter has no entry until such a request is counted, which reads as 0. Tests compare two
  // readings to count the packets of one operation.
  uint64_t pccc_requests() const {
    auto s = sim_->stats();
    auto it = s.requests.find("execute_pccc");
    return it == s.requests.end() ? 0 : it->second;
  }
  // Stops this simulator and starts a fresh one with the same data files behind the proxy.
  void restart() {
    // Taken as a copy, because the simulator that owns the configuration is destroyed a few lines
    // below.
    PlcSimConfig cfg = sim_->config();
    proxy_.set_target(0);
    sim_->stop();
    sim_.reset();
    // Drops the old port so that the new simulator does not depend on getting it again; the proxy
    // learns the new one from port() after the start.
    cfg.port = 0;
    sim_ = std::make_unique<PlcSim>(std::move(cfg));
    sim_->start();
    proxy_.set_target(sim_->port());
  }

 private:
  // Declared before sim_, so it is built first and destroyed last: the proxy is still there while
  // the simulator goes down.
  morvane::test::TcpProxy proxy_;
  std::unique_ptr<PlcSim> sim_;
};

std::string attrs(const Kind& k, uint16_t port, const std::string& name, int count = 1) {
  std::string a = "protocol=ab-eip&gateway=127.0.0.1:" + std::to_string(port) + "&plc=" + k.plc;
  if (k.path) a += std::string("&path=") + k.path;
  a += "&name=" + name;
  if (count != 1) a += "&elem_count=" + std::to_string(count);
  return a;
}

// A created tag, destroyed at scope end.
struct Tag {
  // A positive handle, or the negative status when creation failed; tests check it before use.
  int32_t id;
  Tag(const Kind& k, uint16_t port, const std::string& name, int count = 1)
      : id(plc_tag_create(attrs(k, port, name, count).c_str(), kTimeout)) {}
  ~Tag() {
    // A failed creation leaves a status here and nothing to destroy.
    if (id > 0) plc_tag_destroy(id);
  }
  // A copy would destroy the same handle a second time.
  Tag(const Tag&) = delete;
  Tag& operator=(const Tag&) = delete;
};

TEST(PcccEngine, IntegersFloatsAndBits) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(std::string(k.plc) + (k.path ? std::string(" path ") + k.path : ""));
    Sim sim(config_for(k));
    {
      Tag n(k, sim.port(), "N7:5");
      ASSERT_GT(n.id, 0) << plc_tag_decode_error(n.id);
      EXPECT_EQ(plc_tag_get_size(n.id), 2);
      EXPECT_EQ(plc_tag_get_int16(n.id, 0), 5 * 3 - 100);
      ASSERT_EQ(plc_tag_set_int16(n.id, 0, -30000), PLCTAG_STATUS_OK);
      ASSERT_EQ(plc_tag_write(n.id, kTimeout), PLCTAG_STATUS_OK);
    }
    {
      Tag n(k, sim.port(), "N7:5");
      ASSERT_GT(n.id, 0);
      EXPECT_EQ(plc_tag_get_int16(n.id, 0), -30000);
    }
    {
      Tag f(k, sim.port(), "F8:3");
      ASSERT_GT(f.id, 0) << plc_tag_decode_error(f.id);
      EXPECT_EQ(plc_tag_get_float32(f.id, 0), 0.75f);
      ASSERT_EQ(plc_tag_set_float32(f.id, 0, -1234.5f), PLCTAG_STATUS_OK);
      ASSERT_EQ(plc_tag_write(f.id, kTimeout), PLCTAG_STATUS_OK);
      ASSERT_EQ(plc_tag_read(f.id, kTimeout), PLCTAG_STATUS_OK);
      EXPECT_EQ(plc_tag_get_float32(f.id, 0), -1234.5f);
      // The buffer holds the float as it travels: a PLC-5's high word first (0xC49A5000).
      uint8_t raw[4];
      ASSERT_EQ(plc_tag_get_raw_bytes(f.id, 0, raw, 4), PLCTAG_STATUS_OK);
      const std::vector<uint8_t> plc5{0x9A, 0xC4, 0x00, 0x50}, natural{0x00, 0x50, 0x9A, 0xC4};
      EXPECT_EQ(std::vector<uint8_t>(raw, raw + 4), std::string(k.plc) == "plc5" ? plc5 : natural);
    }
    {
      // A bit reads as 0 or 1 in the first byte; writing it leaves the other bits alone.
      Tag bit(k, sim.port(), "B3:0/5");
      ASSERT_GT(bit.id, 0) << plc_tag_decode_error(bit.id);
      EXPECT_EQ(plc_tag_get_uint8(bit.id, 0), 0);
      ASSERT_EQ(plc_tag_set_uint8(bit.id, 0, 1), PLCTAG_STATUS_OK);
      ASSERT_EQ(plc_tag_write(bit.id, kTimeout), PLCTAG_STATUS_OK);
      ASSERT_EQ(plc_tag_read(bit.id, kTimeout), PLCTAG_STATUS_OK);
      EXPECT_EQ(plc_tag_get_uint8(bit.id, 0), 1);
      EXPECT_EQ(plc_tag_get_bit(bit.id, 0), 1);  // the addressed bit, whatever is asked
      EXPECT_EQ(plc_tag_get_int32(bit.id, 0), 1);
      // The buffer holds the whole word (read back through the word below); its raw bytes are
      // refused, as by the library.
      uint8_t raw[2] = {};
      EXPECT_EQ(plc_tag_get_raw_bytes(bit.id, 0, raw, 2), PLCTAG_ERR_UNSUPPORTED);
      EXPECT_EQ(plc_tag_set_raw_bytes(bit.id, 0, raw, 2), PLCTAG_ERR_UNSUPPORTED);
      ASSERT_EQ(plc_tag_set_bit(bit.id, 3, 0), PLCTAG_STATUS_OK);
      EXPECT_EQ(plc_tag_get_uint8(bit.id, 0), 0);
      Tag word(k, sim.port(), "B3:0");
      ASSERT_GT(word.id, 0);
      EXPECT_EQ(plc_tag_get_uint16(word.id, 0), 0x8021);
      Tag high(k, sim.port(), "B3:0/15");
      ASSERT_GT(high.id, 0);
      EXPECT_EQ(plc_tag_get_uint8(high.id, 0), 1);
    }
  }
}

TEST(PcccEngine, Strings) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(std::string(k.plc) + (k.path ? std::string(" path ") + k.path : ""));
    Sim sim(config_for(k));
    Tag s(k, sim.port(), "ST9:1");
    ASSERT_GT(s.id, 0) << plc_tag_decode_error(s.id);
    ASSERT_EQ(plc_tag_get_size(s.id), 84);
    // The buffer holds the wire bytes: the count, then the characters in swapped pairs; the
    // string functions undo the pairs.
    ASSERT_EQ(plc_tag_get_uint16(s.id, 0), 5);
    uint8_t raw[6] = {};
    ASSERT_EQ(plc_tag_get_raw_bytes(s.id, 2, raw, 6), PLCTAG_STATUS_OK);
    // The length is given because the text holds a zero: the fifth letter, o, comes after its
    // empty partner.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw), 6), std::string("ehll\0o", 6));
    // One byte more than is asked for, and zeroed, so the text is terminated whatever the call
    // writes after the five characters.
    char text[6] = {};
    ASSERT_EQ(plc_tag_get_string(s.id, 0, text, 5), PLCTAG_STATUS_OK);
    EXPECT_STREQ(text, "hello");
    EXPECT_EQ(plc_tag_get_string_length(s.id, 0), 5);
    EXPECT_EQ(plc_tag_get_string_capacity(s.id, 0), 82);
    EXPECT_EQ(plc_tag_get_string_total_length(s.id, 0), 84);
    // As the module writes one: the whole element in place, the count, the pairs, zeros after.
    const std::string value = "Odd length";
    uint8_t words[82] = {};
    // i ^ 1 swaps neighbours: character 0 goes to byte 1 and character 1 to byte 0. All 82 bytes
    // are sent, so the zeros wipe what is left of the old text.
    for (size_t i = 0; i < value.size(); ++i) words[i ^ 1] = static_cast<uint8_t>(value[i]);
    ASSERT_EQ(plc_tag_set_uint16(s.id, 0, static_cast<uint16_t>(value.size())), PLCTAG_STATUS_OK);
    ASSERT_EQ(plc_tag_set_raw_bytes(s.id, 2, words, 82), PLCTAG_STATUS_OK);
    ASSERT_EQ(plc_tag_write(s.id, kTimeout), PLCTAG_STATUS_OK);
    Tag again(k, sim.port(), "ST9:1");
    ASSERT_GT(again.id, 0);
    ASSERT_EQ(plc_tag_get_uint16(again.id, 0), value.size());
    char back[16] = {};
    ASSERT_EQ(plc_tag_get_string(again.id, 0, back, static_cast<int>(value.size())), PLCTAG_STATUS_OK);
    EXPECT_EQ(std::string(back), value);
    // plc_tag_set_string swaps the characters in and zero-fills the rest of the 82.
    ASSERT_EQ(plc_tag_set_string(again.id, 0, "Hi"), PLCTAG_STATUS_OK);
    ASSERT_EQ(plc_tag_get_raw_bytes(again.id, 0, raw, 6), PLCTAG_STATUS_OK);
    // The count 2, then "Hi" as the pair iH, then zeros where the longer text stood.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw), 6), std::string("\2\0iH\0\0", 6));
    // A buffer shrunk by plc_tag_set_size: on SLC 500 and MicroLogix every later read fails.
    ASSERT_GE(plc_tag_set_size(again.id, 12), 0);
    const bool slc = std::string(k.plc) == "slc500" || std::string(k.plc) == "micrologix";
    EXPECT_EQ(plc_tag_read(again.id, kTimeout), slc ? PLCTAG_ERR_TOO_LARGE : PLCTAG_STATUS_OK);
    EXPECT_EQ(plc_tag_read(again.id, kTimeout), slc ? PLCTAG_ERR_TOO_LARGE : PLCTAG_STATUS_OK);
  }
}

// One tag reads at most what the library reads of its family, 232 data bytes (219 on Logix
// over PCCC), in one packet; beyond that creation is refused at once, with nothing sent.
TEST(PcccEngine, ReadsUpToTheFamilysLimit) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(std::string(k.plc) + (k.path ? std::string(" path ") + k.path : ""));
    Sim sim(config_for(k));
    const bool logix = k.kind == PlcKind::LogixPccc;
    const int floats = logix ? 54 : 58, ints = logix ? 109 : 116;
    const uint64_t before = sim.pccc_requests();
    Tag f(k, sim.port(), "F8:0", floats);
    ASSERT_GT(f.id, 0) << plc_tag_decode_error(f.id);
    EXPECT_EQ(sim.pccc_requests() - before, 1u);
    ASSERT_EQ(plc_tag_get_size(f.id), 4 * floats);
    for (int i = 0; i < floats; ++i) ASSERT_EQ(plc_tag_get_float32(f.id, 4 * i), 0.25f * static_cast<float>(i)) << i;

    Tag n(k, sim.port(), "N7:0", ints);
    ASSERT_GT(n.id, 0) << plc_tag_decode_error(n.id);
    for (int i = 0; i < ints; ++i) ASSERT_EQ(plc_tag_set_int16(n.id, 2 * i, static_cast<int16_t>(7 * i)), PLCTAG_STATUS_OK);
    ASSERT_EQ(plc_tag_write(n.id, kTimeout), PLCTAG_STATUS_OK);
    Tag n2(k, sim.port(), "N7:0", ints);
    ASSERT_GT(n2.id, 0);
    for (int i = 0; i < ints; ++i) ASSERT_EQ(plc_tag_get_int16(n2.id, 2 * i), 7 * i) << i;

    const uint64_t refused = sim.pccc_requests();
    EXPECT_EQ(plc_tag_create(attrs(k, sim.port(), "F8:0", floats + 1).c_str(), kTimeout), PLCTAG_ERR_TOO_LARGE);
    EXPECT_EQ(plc_tag_create(attrs(k, sim.port(), "N7:0", ints + 1).c_str(), kTimeout), PLCTAG_ERR_TOO_LARGE);
    EXPECT_EQ(plc_tag_create(attrs(k, sim.port(), "ST9:0", 3).c_str(), kTimeout), PLCTAG_ERR_TOO_LARGE);
    EXPECT_EQ(sim.pccc_requests(), refused);
  }
}

TEST(PcccEngine, BlockTagsAsTheModuleCreatesThem) {
  // Blocks name their first element by its data-table address and give an element size; the
  // bracket form is refused, as the library refuses it.
  const Kind& k = kKinds[1];
  Sim sim(config_for(k));
  // Ends in "name=" so that each case only appends its address. Five elements of two bytes make
  // the 10-byte tag checked below.
  const std::string a = "protocol=ab-eip&plc=slc500&gateway=127.0.0.1:" + std::to_string(sim.port()) +
                        "&elem_count=5&elem_size=2&name=";
  const int32_t block = plc_tag_create((a + "N7:10").c_str(), kTimeout);
  ASSERT_GT(block, 0) << plc_tag_decode_error(block);
  EXPECT_EQ(plc_tag_get_size(block), 10);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(plc_tag_get_int16(block, 2 * i), (10 + i) * 3 - 100);
  plc_tag_destroy(block);
  EXPECT_EQ(plc_tag_create((a + "N7[10]").c_str(), kTimeout), PLCTAG_ERR_BAD_PARAM);
}

TEST(PcccEngine, ConcurrentReadersOnOneSession) {
  const Kind& k = kKinds[0];
  Sim sim(config_for(k));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        // Spreads the threads over different elements, and the modulo keeps each one inside the
        // 300 of N7: thread 7 in round 4 gives 303 % 300 = 3.
        const int e = (t * 37 + round * 11) % 300;
        Tag n(k, sim.port(), "N7:" + std::to_string(e));
        // The order matters: the handle is checked before it is read, and the value counts only
        // after a good read. Failures go into an atomic that is checked once, on the main thread.
        if (n.id <= 0 || plc_tag_read(n.id, kTimeout) != PLCTAG_STATUS_OK || plc_tag_get_int16(n.id, 0) != e * 3 - 100)
          ++wrong;
      }
    });
  // Joined before the count is read and before the simulator goes out of scope, as the threads use
  // both.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(PcccEngine, BadAddressesAndUnknownFiles) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(std::string(k.plc) + (k.path ? std::string(" path ") + k.path : ""));
    Sim sim(config_for(k));
    // These fail while the address is parsed. The two cases after the loop are well-formed, so
    // their error comes from the controller and surfaces through the read that creation waits for.
    for (const char* name : {"N7", "N7:x", "Q7:0", "F8:0/1", "N7:0/16"}) {
      Tag t(k, sim.port(), name);
      EXPECT_EQ(t.id, PLCTAG_ERR_BAD_PARAM) << name;
    }
    Tag missing(k, sim.port(), "N17:0");
    EXPECT_EQ(missing.id, PLCTAG_ERR_REMOTE_ERR);
    // N7 has 300 elements, so 299 is the last one.
    Tag beyond(k, sim.port(), "N7:300");
    EXPECT_EQ(beyond.id, PLCTAG_ERR_REMOTE_ERR);
  }
}

TEST(PcccEngine, ReconnectsAfterASimulatorRestart) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(std::string(k.plc) + (k.path ? std::string(" path ") + k.path : ""));
    Sim sim(config_for(k));
    Tag n(k, sim.port(), "N7:1");
    ASSERT_GT(n.id, 0) << plc_tag_decode_error(n.id);
    // The tag stays open across the restart; the same handle has to work again without being
    // created anew.
    sim.restart();
    int st = PLCTAG_ERR_TIMEOUT;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Reads may fail while the connection is rebuilt, so they are repeated until one succeeds. The
    // deadline is checked only between reads, so a last read can run past the 20 seconds by its
    // own timeout.
    while (std::chrono::steady_clock::now() < deadline) {
      st = plc_tag_read(n.id, kTimeout);
      if (st == PLCTAG_STATUS_OK) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(st, PLCTAG_STATUS_OK);
    EXPECT_EQ(plc_tag_get_int16(n.id, 0), 3 - 100);
  }
}

}  // namespace
