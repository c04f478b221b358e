// The engine's attribute, callback, logger and lock functions, against the simulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plctag/libplctag_api.h"
#include "testkit/plcsim/plcsim.hpp"

using namespace std::chrono_literals;
using morvane::testkit::PcccFileSpec;
using morvane::testkit::PlcKind;
using morvane::testkit::PlcSim;
using morvane::testkit::PlcSimConfig;
using morvane::testkit::TagSpec;

namespace {

constexpr int kWait = 3000;  // ms; generous bound for blocking calls
constexpr int kMissing = -4242;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Holds for the whole of `span`: for what must not happen.
template <class Pred>
bool throughout(Pred pred, std::chrono::milliseconds span = 300ms) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    if (!pred()) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

using EventList = std::vector<std::pair<int, int>>;

// Events of the callbacks without userdata land here (they cannot say where else).
std::mutex g_events_mu;
EventList g_events;
void simple_cb(int32_t, int event, int status) {
  std::lock_guard lock(g_events_mu);
  g_events.emplace_back(event, status);
}
EventList take_simple_events() {
  std::lock_guard lock(g_events_mu);
  EventList out;
  out.swap(g_events);
  return out;
}

struct Recorder {
  std::mutex mu;
  EventList list;
  static void cb(int32_t, int event, int status, void* user) {
    auto* self = static_cast<Recorder*>(user);
    std::lock_guard lock(self->mu);
    self->list.emplace_back(event, status);
  }
  EventList take() {
    std::lock_guard lock(mu);
    EventList out;
    out.swap(list);
    return out;
  }
  size_t count(int event) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (auto& e : list) n += e.first == event;
    return n;
  }
};

// Destroys every tag before the recorders declared ahead of it go away.
struct DestroyTagsAtEnd {
  ~DestroyTagsAtEnd() { plc_tag_shutdown(); }
};

struct LogLine {
  int32_t tag;
  int level;
  std::string text;
};
std::mutex g_log_mu;
std::vector<LogLine> g_log;
void logger(int32_t tag_id, int level, const char* message) {
  std::lock_guard lock(g_log_mu);
  g_log.push_back({tag_id, level, message});
}
std::vector<LogLine> take_log() {
  std::lock_guard lock(g_log_mu);
  std::vector<LogLine> out;
  out.swap(g_log);
  return out;
}

std::vector<uint8_t> le32s(int32_t x) {
  std::vector<uint8_t> b;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(x) >> (8 * i)));
  return b;
}

class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    PlcSimConfig c;
    c.kind = PlcKind::ControlLogix;
    c.path = "1,0";
    c.tags = {TagSpec{"Counter", "DINT", {}, {}, le32s(7)}, TagSpec{"Temps", "REAL", {10}, {}, {}}};
    sim = std::make_unique<PlcSim>(std::move(c));
    sim->start();
  }
  void TearDown() override {
    plc_tag_set_debug_level(PLCTAG_DEBUG_NONE);
    plc_tag_shutdown();
    plc_tag_unregister_logger();
    take_simple_events();
    take_log();
    sim->stop();
  }
  std::string attrs(const std::string& name, const std::string& extra = "") const {
    return "protocol=ab-eip&gateway=127.0.0.1:" + std::to_string(sim->port()) +
           "&path=1,0&plc=controllogix&name=" + name + extra;
  }
  int32_t create(const std::string& name, const std::string& extra = "") {
    int32_t id = plc_tag_create(attrs(name, extra).c_str(), kWait);
    EXPECT_GT(id, 0) << name << ": " << plc_tag_decode_error(id);
    return id;
  }
  uint64_t reads() {
    auto s = sim->stats();
    uint64_t n = 0;
    for (const char* k : {"read_tag", "read_tag_fragmented"})
      if (auto it = s.requests.find(k); it != s.requests.end()) n += it->second;
    return n;
  }
  void set_counter(int32_t v) { ASSERT_TRUE(sim->set_tag("Counter", le32s(v))); }

  std::unique_ptr<PlcSim> sim;
};

}  // namespace

TEST_F(Api, IntegerAttributesOfTheLibraryAndOfATag) {
  int32_t id = create("Temps", "&elem_count=10&read_cache_ms=250&auto_sync_write_ms=40&connection_group_id=3");
  ASSERT_GT(id, 0);
  struct Case {
    int32_t tag;
    const char* name;
    int want;
  } cases[] = {
      {0, "version_major", 2},  {0, "VERSION_MINOR", 5},     {0, "version_patch", 5},
      {0, "debug", 0},          {0, "debug_level", 0},       {0, "size", kMissing},
      {id, "size", 40},         {id, "elem_size", 4},        {id, "Elem_Count", 10},
      {id, "elem_type", 0xCA},  {id, "bit_num", -1},         {id, "read_cache_ms", 250},
      {id, "auto_sync_read_ms", 0}, {id, "auto_sync_write_ms", 40}, {id, "connection_group_id", 3},
      {id, "", kMissing},       {id + 100, "size", kMissing}, {-1, "size", kMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.tag));
    EXPECT_EQ(plc_tag_get_int_attribute(c.tag, c.name, kMissing), c.want);
    EXPECT_EQ(plc_tag_status(id), PLCTAG_STATUS_OK);
  }
  EXPECT_EQ(plc_tag_get_int_attribute(id, nullptr, kMissing), kMissing);
  // An unknown name of a tag is the tag's UNSUPPORTED; the next operation clears it.
  EXPECT_EQ(plc_tag_get_int_attribute(id, "no_such_thing", kMissing), kMissing);
  EXPECT_EQ(plc_tag_status(id), PLCTAG_ERR_UNSUPPORTED);
  EXPECT_EQ(plc_tag_read(id, kWait), PLCTAG_STATUS_OK);
  EXPECT_EQ(plc_tag_status(id), PLCTAG_STATUS_OK);
}

TEST(ApiOmron, TheElementCountReadsBackAsOne) {
  PlcSimConfig c;
  c.kind = PlcKind::OmronNjnx;
  c.tags = {TagSpec{"Temps", "REAL", {10}, {}, {}}};
  PlcSim sim(std::move(c));
  sim.start();
  const std::string a = "protocol=ab-eip&gateway=127.0.0.1:" + std::to_string(sim.port()) +
                        "&path=18,127.0.0.1&plc=omron-njnx&name=Temps&elem_count=10";
  int32_t id = plc_tag_create(a.c_str(), kWait);
  ASSERT_GT(id, 0) << plc_tag_decode_error(id);
  EXPECT_EQ(plc_tag_get_int_attribute(id, "elem_count", kMissing), 1);
  EXPECT_EQ(plc_tag_get_int_attribute(id, "size", kMissing), 40);  // the whole array
  plc_tag_shutdown();
  sim.stop();
}

TEST(ApiPccc, BitAddressAndFileTypeAttributes) {
  PlcSimConfig c;
  c.kind = PlcKind::Slc500;
  PcccFileSpec b3;
  b3.type = "B";
  b3.number = 3;
  b3.elements = 4;
  b3.data.assign(8, 0);
  PcccFileSpec n7 = b3;
  n7.type = "N";
  n7.number = 7;
  n7.elements = 10;
  n7.data.assign(20, 0);
  c.pccc_files = {b3, n7};
  PlcSim sim(std::move(c));
  sim.start();
  const std::string base = "protocol=ab-eip&gateway=127.0.0.1:" + std::to_string(sim.port()) + "&plc=slc500&name=";
  int32_t bit = plc_tag_create((base + "B3:1/5").c_str(), kWait);
  int32_t ints = plc_tag_create((base + "N7:2&elem_count=4").c_str(), kWait);
  ASSERT_GT(bit, 0);
  ASSERT_GT(ints, 0);
  EXPECT_EQ(plc_tag_get_int_attribute(bit, "bit_num", kMissing), 5);
  EXPECT_EQ(plc_tag_get_int_attribute(bit, "elem_size", kMissing), 2);
  EXPECT_EQ(plc_tag_get_int_attribute(ints, "bit_num", kMissing), -1);
  EXPECT_EQ(plc_tag_get_int_attribute(ints, "elem_size", kMissing), 2);
  EXPECT_EQ(plc_tag_get_int_attribute(ints, "elem_count", kMissing), 4);
  EXPECT_EQ(plc_tag_get_int_attribute(ints, "size", kMissing), 8);
  EXPECT_EQ(plc_tag_get_int_attribute(ints, "elem_type", kMissing), 0x89);  // the N file type
  plc_tag_shutdown();
  sim.stop();
}

TEST_F(Api, SettingIntegerAttributesAndTheirStatuses) {
  int32_t id = create("Counter");
  ASSERT_GT(id, 0);
  struct Case {
    int32_t tag;
    const char* name;
    int value;
    int want;
  } cases[] = {
      {0, nullptr, 1, PLCTAG_ERR_BAD_PARAM},
      {0, "", 1, PLCTAG_ERR_BAD_PARAM},
      {0, "debug", 0, PLCTAG_ERR_OUT_OF_BOUNDS},
      {0, "debug", 5, PLCTAG_ERR_OUT_OF_BOUNDS},
      {0, "DEBUG", 4, PLCTAG_STATUS_OK},
      {0, "debug_level", 1, PLCTAG_STATUS_OK},
      {0, "version_major", 3, PLCTAG_ERR_UNSUPPORTED},
      {id + 100, "read_cache_ms", 1, PLCTAG_ERR_NOT_FOUND},
      {id, "read_cache_ms", -1, PLCTAG_ERR_OUT_OF_BOUNDS},
      {id, "auto_sync_read_ms", -5, PLCTAG_ERR_OUT_OF_BOUNDS},
      {id, "elem_count", 2, PLCTAG_ERR_UNSUPPORTED},
      {id, "auto_sync_write_ms", 0, PLCTAG_STATUS_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + "=" + std::to_string(c.value));
    EXPECT_EQ(plc_tag_set_int_attribute(c.tag, c.name, c.value), c.want);
    // A tag's result is also its status.
    if (c.tag == id) EXPECT_EQ(plc_tag_status(id), c.want);
  }
  EXPECT_EQ(plc_tag_get_int_attribute(0, "debug", kMissing), PLCTAG_DEBUG_ERROR);
  EXPECT_EQ(plc_tag_get_int_attribute(id, "elem_count", kMissing), 1);
}

TEST_F(Api, TheReadCacheSetOnALiveTagAndItsExpiry) {
  int32_t id = create("Counter");
  ASSERT_GT(id, 0);
  ASSERT_EQ(plc_tag_set_int_attribute(id, "read_cache_ms", 60000), PLCTAG_STATUS_OK);
  ASSERT_EQ(plc_tag_get_int_attribute(id, "read_cache_ms", kMissing), 60000);
  // Setting it expires what is cached: the first read asks, the next is answered from the cache.
  const uint64_t before = reads();
  set_counter(11);
  ASSERT_EQ(plc_tag_read(id, kWait), PLCTAG_STATUS_OK);
  EXPECT_EQ(plc_tag_get_int32(id, 0), 11);
  set_counter(12);
  ASSERT_EQ(plc_tag_read(id, kWait), PLCTAG_STATUS_OK);
  EXPECT_EQ(plc_tag_get_int32(id, 0), 11);
  EXPECT_EQ(reads(), before + 1);
  ASSERT_EQ(plc_tag_set_int_attribute(id, "read_cache_ms", 60000), PLCTAG_STATUS_OK);
  ASSERT_EQ(plc_tag_read(id, kWait), PLCTAG_STATUS_OK);
  EXPECT_EQ(plc_tag_get_int32(id, 0), 12);
}

TEST_F(Api, AutomaticReadsStartAndStopWithTheAttribute) {
  int32_t id = create("Counter");
  ASSERT_GT(id, 0);
  set_counter(21);
  ASSERT_EQ(plc_tag_set_int_attribute(id, "auto_sync_read_ms", 20), PLCTAG_STATUS_OK);
  EXPECT_TRUE(eventually([&] { return plc_tag_get_int32(id, 0) == 21; }));
  ASSERT_EQ(plc_tag_set_int_attribute(id, "auto_sync_read_ms", 0), PLCTAG_STATUS_OK);
  ASSERT_TRUE(eventually([&] { return plc_tag_status(id) != PLCTAG_STATUS_PENDING; }));
  const uint64_t stopped = reads();
  set_counter(22);
  EXPECT_TRUE(throughout([&] { return reads() == stopped; }));
  EXPECT_EQ(plc_tag_get_int32(id, 0), 21);
}

TEST_F(Api, RegisteredCallbacksSeeEveryEventInOrder) {
  int32_t id = create("Counter");
  ASSERT_GT(id, 0);
  ASSERT_EQ(plc_tag_register_callback(id, simple_cb), PLCTAG_STATUS_OK);
  EXPECT_EQ(plc_tag_register_callback(id, simple_cb), PLCTAG_ERR_DUPLICATE);
  Recorder other;
  EXPECT_EQ(plc_tag_register_callback_ex(id, Recorder::cb, &other), PLCTAG_ERR_DUPLICATE);

  ASSERT_EQ(plc_tag_read(id, kWait), PLCTAG_STATUS_OK);
  ASSERT_EQ(plc_tag_write(id, kWait), PLCTAG_STATUS_OK);
  ASSERT_EQ(plc_tag_abort(id), PLCTAG_STATUS_OK);
  ASSERT_EQ(plc_tag_destroy(id), PLCTAG_STATUS_OK);
  EXPECT_EQ(take_simple_events(), (EventList{{PLCTAG_EVENT_READ_STARTED, PLCTAG_STATUS_OK},
                                             {PLCTAG_EVENT_READ_COMPLETED, PLCTAG_STATUS_OK},
                                             {PLCTAG_EVENT_WRITE_STARTED, PLCTAG_STATUS_OK},
                                             {PLCTAG_EVENT_WRITE_COMPLETED, PLCTAG_STATUS_OK},
                                             {PLCTAG_EVENT_ABORTED, PLCTAG_ERR_ABORT},
                                             {PLCTAG_EVENT_DESTROYED, PLCTAG_STATUS_OK}}));
  EXPECT_TRUE(other.take().empty());

  EXPECT_EQ(plc_tag_register_callback(id, simple_cb), PLCTAG_ERR_NOT_FOUND);
  EXPECT_EQ(plc_tag_register_callback_ex(id, Recorder::cb, &other), PLCTAG_ERR_NOT_FOUND);
  EXPECT_EQ(plc_tag_unregister_callback(id), PLCTAG_ERR_NOT_FOUND);
}

TEST_F(Api, ACallbackWithUserdataAndItsUnregistering) {
  Recorder created_with, registered;
  int32_t a = plc_tag_create_ex(attrs("Counter").c_str(), Recorder::cb, &created_with, kWait);
  int32_t b = create("Counter");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // The callback given at creation is the tag's one callback.
  EXPECT_EQ(plc_tag_register_callback_ex(a, Recorder::cb, &registered), PLCTAG_ERR_DUPLICATE);
  ASSERT_EQ(plc_tag_register_callback_ex(b, Recorder::cb, &registered), PLCTAG_STATUS_OK);
  ASSERT_EQ(plc_tag_read(b, kWait), PLCTAG_STATUS_OK);
  EXPECT_EQ(registered.take(), (EventList{{PLCTAG_EVENT_READ_STARTED, PLCTAG_STATUS_OK},
                                          {PLCTAG_EVENT_READ_COMPLETED, PLCTAG_STATUS_OK}}));

  for (int32_t id : {a, b}) {
    EXPECT_EQ(plc_tag_unregister_callback(id), PLCTAG_STATUS_OK);
    EXPECT_EQ(plc_tag_unregister_callback(id), PLCTAG_ERR_NOT_FOUND);
  }
  created_with.take();
  ASSERT_EQ(plc_tag_read(a, kWait), PLCTAG_STATUS_OK);
  ASSERT_EQ(plc_tag_read(b, kWait), PLCTAG_STATUS_OK);
  plc_tag_destroy(a);
  plc_tag_destroy(b);
  EXPECT_TRUE(created_with.take().empty());
  EXPECT_TRUE(registered.take().empty());
  EXPECT_EQ(plc_tag_register_callback_ex(a, nullptr, nullptr), PLCTAG_ERR_NULL_PTR);
}

TEST_F(Api, TheLoggerGetsWhatTheLevelLetsThrough) {
  ASSERT_EQ(plc_tag_register_logger(logger), PLCTAG_STATUS_OK);
  EXPECT_EQ(plc_tag_register_logger(logger), PLCTAG_ERR_DUPLICATE);

  // Level NONE: nothing at all.
  int32_t quiet = create("Counter");
  ASSERT_EQ(plc_tag_read(quiet, kWait), PLCTAG_STATUS_OK);
  EXPECT_TRUE(take_log().empty());

  plc_tag_set_debug_level(PLCTAG_DEBUG_INFO);
  plc_tag_set_debug_level(9);  // out of range: ignored
  plc_tag_set_debug_level(-1);
  EXPECT_EQ(plc_tag_get_int_attribute(0, "debug", kMissing), PLCTAG_DEBUG_INFO);
  int32_t id = create("Counter");
  ASSERT_EQ(plc_tag_read(id, kWait), PLCTAG_STATUS_OK);
  auto lines = take_log();
  ASSERT_FALSE(lines.empty());
  bool about_tag = false;
  for (const auto& l : lines) {
    EXPECT_GE(l.level, PLCTAG_DEBUG_ERROR);
    EXPECT_LE(l.level, PLCTAG_DEBUG_INFO) << l.text;
    EXPECT_FALSE(l.text.empty());
    about_tag |= l.tag == id;
  }
  EXPECT_TRUE(about_tag);

  // An error is logged at a level INFO lets through; a read's details only at DETAIL.
  EXPECT_LT(plc_tag_create(attrs("NoSuchTag").c_str(), kWait), 0);
  lines = take_log();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const LogLine& l) { return l.level <= PLCTAG_DEBUG_WARN; }));
  ASSERT_EQ(plc_tag_read(id, kWait), PLCTAG_STATUS_OK);
  EXPECT_TRUE(take_log().empty());
  plc_tag_set_debug_level(PLCTAG_DEBUG_DETAIL);
  ASSERT_EQ(plc_tag_read(id, kWait), PLCTAG_STATUS_OK);
  lines = take_log();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [&](const LogLine& l) { return l.level == PLCTAG_DEBUG_DETAIL && l.tag == id; }));

  ASSERT_EQ(plc_tag_unregister_logger(), PLCTAG_STATUS_OK);
  EXPECT_EQ(plc_tag_unregister_logger(), PLCTAG_ERR_NOT_FOUND);
  EXPECT_EQ(plc_tag_register_logger(nullptr), PLCTAG_ERR_NULL_PTR);
}

TEST_F(Api, TheDebugAttributeSetsTheLibrarysLevel) {
  ASSERT_EQ(plc_tag_register_logger(logger), PLCTAG_STATUS_OK);
  int32_t id = create("Counter", "&debug=4");
  ASSERT_GT(id, 0);
  EXPECT_EQ(plc_tag_get_int_attribute(0, "debug", kMissing), PLCTAG_DEBUG_DETAIL);
  EXPECT_FALSE(take_log().empty());
}

TEST_F(Api, LockIsOneThreadsAtATime) {
  int32_t id = create("Counter");
  ASSERT_GT(id, 0);
  EXPECT_EQ(plc_tag_lock(id + 100), PLCTAG_ERR_NOT_FOUND);
  EXPECT_EQ(plc_tag_unlock(id + 100), PLCTAG_ERR_NOT_FOUND);
  EXPECT_EQ(plc_tag_unlock(id), PLCTAG_ERR_MUTEX_UNLOCK);  // not held

  ASSERT_EQ(plc_tag_lock(id), PLCTAG_STATUS_OK);
  ASSERT_EQ(plc_tag_lock(id), PLCTAG_STATUS_OK);  // the holder may take it again
  std::atomic<bool> got{false};
  std::atomic<int> foreign_unlock{0};
  std::thread other([&] {
    foreign_unlock = plc_tag_unlock(id);
    EXPECT_EQ(plc_tag_lock(id), PLCTAG_STATUS_OK);
    got = true;
    EXPECT_EQ(plc_tag_read(id, kWait), PLCTAG_STATUS_OK);
    EXPECT_EQ(plc_tag_unlock(id), PLCTAG_STATUS_OK);
  });
  ASSERT_TRUE(eventually([&] { return foreign_unlock.load() != 0; }));
  EXPECT_EQ(foreign_unlock.load(), PLCTAG_ERR_MUTEX_UNLOCK);
  // The holder goes on using the tag, a blocking read included.
  set_counter(31);
  EXPECT_EQ(plc_tag_read(id, kWait), PLCTAG_STATUS_OK);
  EXPECT_EQ(plc_tag_get_int32(id, 0), 31);
  EXPECT_TRUE(throughout([&] { return !got.load(); }, 100ms));
  ASSERT_EQ(plc_tag_unlock(id), PLCTAG_STATUS_OK);
  EXPECT_TRUE(throughout([&] { return !got.load(); }, 100ms));  // still held once
  ASSERT_EQ(plc_tag_unlock(id), PLCTAG_STATUS_OK);
  other.join();
  EXPECT_TRUE(got.load());
}

TEST_F(Api, DestroyingATagEndsAWaitForItsLock) {
  int32_t id = create("Counter");
  ASSERT_GT(id, 0);
  ASSERT_EQ(plc_tag_lock(id), PLCTAG_STATUS_OK);
  std::atomic<int> result{1};
  std::thread waiter([&] { result = plc_tag_lock(id); });
  EXPECT_TRUE(throughout([&] { return result.load() == 1; }, 100ms));
  ASSERT_EQ(plc_tag_destroy(id), PLCTAG_STATUS_OK);
  waiter.join();
  EXPECT_EQ(result.load(), PLCTAG_ERR_NOT_FOUND);
  EXPECT_EQ(plc_tag_unlock(id), PLCTAG_ERR_NOT_FOUND);
}

// Holds a tag's lock on a thread of its own until released.
class LockHolder {
 public:
  explicit LockHolder(int32_t id) : thread_([this, id] {
    const int st = plc_tag_lock(id);
    std::unique_lock lock(mu_);
    locked_ = st == PLCTAG_STATUS_OK;
    started_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return release_; });
    lock.unlock();
    if (st == PLCTAG_STATUS_OK) unlocked_ = plc_tag_unlock(id);
  }) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_; });
  }
  ~LockHolder() { release(); }
  bool locked() {
    std::lock_guard lock(mu_);
    return locked_;
  }
  int release() {
    {
      std::lock_guard lock(mu_);
      release_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    return unlocked_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false, locked_ = false, release_ = false;
  int unlocked_ = PLCTAG_ERR_MUTEX_UNLOCK;
  std::thread thread_;
};

TEST_F(Api, AutomaticReadsWaitWhileAThreadHoldsTheLock) {
  Recorder events;
  DestroyTagsAtEnd destroy_first;
  int32_t id = plc_tag_create_ex(attrs("Counter", "&auto_sync_read_ms=10").c_str(), Recorder::cb, &events, kWait);
  ASSERT_GT(id, 0);
  set_counter(41);
  ASSERT_TRUE(eventually([&] { return plc_tag_get_int32(id, 0) == 41; }));
  LockHolder holder(id);
  ASSERT_TRUE(holder.locked());
  // At most the one read already past the lock's check still completes.
  const size_t completed = events.count(PLCTAG_EVENT_READ_COMPLETED);
  set_counter(42);
  EXPECT_TRUE(throughout([&] {
    return plc_tag_get_int32(id, 0) == 41 && events.count(PLCTAG_EVENT_READ_COMPLETED) <= completed + 1;
  }));
  EXPECT_EQ(holder.release(), PLCTAG_STATUS_OK);
  EXPECT_TRUE(eventually([&] { return plc_tag_get_int32(id, 0) == 42; }));
}

TEST_F(Api, AReadStartedOutsideTheLockCompletesOnceItIsFree) {
  Recorder events;
  DestroyTagsAtEnd destroy_first;
  int32_t id = plc_tag_create_ex(attrs("Counter").c_str(), Recorder::cb, &events, kWait);
  ASSERT_GT(id, 0);
  LockHolder holder(id);
  ASSERT_TRUE(holder.locked());
  set_counter(51);
  ASSERT_EQ(plc_tag_read(id, 0), PLCTAG_STATUS_PENDING);
  EXPECT_TRUE(throughout([&] { return plc_tag_status(id) == PLCTAG_STATUS_PENDING; }));
  EXPECT_EQ(events.count(PLCTAG_EVENT_READ_COMPLETED), 0u);
  EXPECT_EQ(holder.release(), PLCTAG_STATUS_OK);
  EXPECT_TRUE(eventually([&] { return plc_tag_status(id) == PLCTAG_STATUS_OK; }));
  EXPECT_EQ(plc_tag_get_int32(id, 0), 51);
  EXPECT_EQ(events.count(PLCTAG_EVENT_READ_COMPLETED), 1u);
}

TEST_F(Api, TheHolderTakesOverWorkThatWaitedForItsLock) {
  int32_t id = create("Counter");
  ASSERT_GT(id, 0);
  std::atomic<int> stage{0};
  std::thread holder([&] {
    ASSERT_EQ(plc_tag_lock(id), PLCTAG_STATUS_OK);
    stage = 1;
    ASSERT_TRUE(eventually([&] { return stage.load() == 2; }));
    // Another thread's read holds the tag until its reply lands; the holder then gets through.
    int st = PLCTAG_ERR_BUSY;
    EXPECT_TRUE(eventually([&] { return (st = plc_tag_read(id, kWait)) != PLCTAG_ERR_BUSY; }));
    EXPECT_EQ(st, PLCTAG_STATUS_OK);
    EXPECT_EQ(plc_tag_get_int32(id, 0), 61);
    EXPECT_EQ(plc_tag_unlock(id), PLCTAG_STATUS_OK);
  });
  ASSERT_TRUE(eventually([&] { return stage.load() == 1; }));
  set_counter(61);
  ASSERT_EQ(plc_tag_read(id, 0), PLCTAG_STATUS_PENDING);
  stage = 2;
  holder.join();
  EXPECT_EQ(plc_tag_status(id), PLCTAG_STATUS_OK);
}
