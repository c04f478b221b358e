// The block manager over a transport the test drives: block sharing, element choice, retries,
// the overall read bound, writes and their retries, and writes beside reads.
#include "block_manager/block_manager.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "block_manager/block_read.hpp"
#include "logger/capture.hpp"
#include "runtime/runtime.hpp"
#include "transport/transport.hpp"

#include "fake_plctag/fake_plctag.hpp"
#include "support/core.hpp"
#include "support/runtime.hpp"

namespace morvane::block_manager {
namespace {

using namespace std::chrono_literals;
using tag::DataType;
using tag::StructType;
using tag::Tag;
using transport::ReadReply;
using transport::TransportError;
using transport::TransportMessage;
using transport::WriteReply;
using types::PlcValue;

constexpr auto kStart = std::chrono::system_clock::time_point{std::chrono::milliseconds{1'700'000'000'000}};

// A ControlLogix at 192.168.1.<host>.
device::SharedDevice make_device(std::string name, uint64_t timeout_ms, uint32_t retries, uint8_t host = 10) {
  return test::make_device(
      {.name = std::move(name), .addr = {{192, 168, 1, host}, 44818}, .timeout_ms = timeout_ms, .retries = retries});
}

Tag array_tag(std::string id, device::SharedDevice dev, std::string name, uint32_t index) {
  return Tag{std::move(id), std::move(name), StructType::array(index), DataType::Int32,
             rt::Duration::from_millis(1000), std::move(dev)};
}
Tag single_tag(std::string id, device::SharedDevice dev, std::string name) {
  return Tag{std::move(id), std::move(name), StructType::single(), DataType::Int32, rt::Duration::from_millis(1000),
             std::move(dev)};
}
using test::tag_list;

transport::BlockValues i32s(std::initializer_list<int32_t> v) {
  return std::make_shared<const std::vector<PlcValue>>(v.begin(), v.end());
}

// What the fake does with a Read or a Write when it arrives.
struct Hold {};
struct Lose {};
template <class Reply>
using Answer = std::variant<Hold, Lose, Reply>;

// A transport actor the test drives: records every message and answers from per-kind scripts;
// held messages wait for the test to answer them.
class FakeTransport {
 public:
  FakeTransport(asio::any_io_executor ex, std::size_t capacity, bool started) {
    auto [go_tx, go_rx] = rt::oneshot<rt::Unit>();
    go_ = std::move(go_tx);
    auto go = std::make_shared<rt::OneshotReceiver<rt::Unit>>(std::move(go_rx));
    handle = rt::spawn_actor<TransportMessage>(ex, capacity, [this, go](rt::Receiver<TransportMessage> rx) {
      return run(this, go, std::move(rx));
    });
    if (started) start();
  }
  // Messages wait in the mailbox until start().
  void start() { go_.send(rt::Unit{}); }

  void script_reads(std::vector<Answer<ReadReply>> a) {
    std::lock_guard lk(m_);
    read_script_.assign(a.begin(), a.end());
  }
  void script_writes(std::vector<Answer<WriteReply>> a) {
    std::lock_guard lk(m_);
    write_script_.assign(a.begin(), a.end());
  }

  // pred runs without the fake's lock, so it may use the accessors.
  bool wait_for(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      std::unique_lock lk(m_);
      const auto seen = changes_;
      lk.unlock();
      if (pred()) return true;
      lk.lock();
      if (!cv_.wait_until(lk, end, [&] { return changes_ != seen; })) return false;
    }
  }
  int reads() {
    std::lock_guard lk(m_);
    return reads_;
  }
  // Block counts of the ReadBlocks messages, in arrival order.
  std::vector<std::size_t> batches() {
    std::lock_guard lk(m_);
    return batches_;
  }
  std::vector<uint32_t> write_indexes() {
    std::lock_guard lk(m_);
    return write_indexes_;
  }
  std::vector<std::size_t> set_sizes() {
    std::lock_guard lk(m_);
    return set_sizes_;
  }
  // The block of each Write, in arrival order.
  std::vector<std::string> write_blocks() {
    std::lock_guard lk(m_);
    return write_blocks_;
  }
  bool wait_reads(int n) {
    return wait_for([&] { return reads() >= n; });
  }
  bool wait_writes(std::size_t n) {
    return wait_for([&] { return write_indexes().size() >= n; });
  }
  std::size_t held_reads() {
    std::lock_guard lk(m_);
    return held_reads_.size();
  }
  // Answers the oldest held block read.
  void answer_read(ReadReply r) {
    std::lock_guard lk(m_);
    auto& held = held_reads_.front();
    (void)held.tx.try_send(transport::BlockReply{held.token, std::move(r)});
    held_reads_.pop_front();
  }
  // True once the writer gave the oldest held Write up.
  bool write_given_up() {
    std::lock_guard lk(m_);
    if (held_writes_.empty()) return false;
    auto& c = held_writes_.front().cancel;
    return c && !c->is_pending();
  }
  // Ends the oldest held Write: with a reply, or with none (aborted).
  void end_write(std::optional<WriteReply> r) {
    std::lock_guard lk(m_);
    if (r) held_writes_.front().tx.send(std::move(*r));
    held_writes_.pop_front();
  }

  transport::TransportHandle handle;

 private:
  static asio::awaitable<void> run(FakeTransport* self, std::shared_ptr<rt::OneshotReceiver<rt::Unit>> go,
                                   rt::Receiver<TransportMessage> rx) {
    (void)co_await go->recv();
    while (auto m = co_await rx.recv()) self->take(std::move(*m));
  }
  template <class Reply, class Msg>
  bool apply(std::deque<Answer<Reply>>& script, Msg& m) {
    Answer<Reply> a = Hold{};
    if (!script.empty()) {
      a = std::move(script.front());
      script.pop_front();
    }
    if (std::holds_alternative<Hold>(a)) return true;
    if (auto* r = std::get_if<Reply>(&a)) m.tx.send(std::move(*r));
    return false;  // answered or lost: the message (and its reply sender) goes
  }
  void take(TransportMessage msg) {
    std::lock_guard lk(m_);
    if (auto* s = std::get_if<transport::Set>(&msg)) {
      set_sizes_.push_back(s->blocks ? s->blocks->size() : 0);
    } else if (auto* r = std::get_if<transport::ReadBlocks>(&msg)) {
      batches_.push_back(r->blocks.size());
      // Each block is a read of its own; a lost one is never answered, and its batch's sender
      // goes once no held read keeps it.
      for (const auto& b : r->blocks) {
        ++reads_;
        Answer<ReadReply> a = Hold{};
        if (!read_script_.empty()) {
          a = std::move(read_script_.front());
          read_script_.pop_front();
        }
        if (std::holds_alternative<Hold>(a)) held_reads_.push_back(HeldRead{r->replies, b.token});
        else if (auto* reply = std::get_if<ReadReply>(&a))
          (void)r->replies.try_send(transport::BlockReply{b.token, std::move(*reply)});
      }
    } else if (auto* w = std::get_if<transport::Write>(&msg)) {
      write_indexes_.push_back(w->index);
      write_blocks_.push_back(types::debug_block(w->block));
      if (apply(write_script_, *w)) held_writes_.push_back(std::move(*w));
    }
    ++changes_;
    cv_.notify_all();
  }

  rt::OneshotSender<rt::Unit> go_;
  uint64_t changes_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Answer<ReadReply>> read_script_;
  std::deque<Answer<WriteReply>> write_script_;
  struct HeldRead {
    rt::Sender<transport::BlockReply> tx;
    std::size_t token;
  };
  std::deque<HeldRead> held_reads_;
  std::deque<transport::Write> held_writes_;
  int reads_ = 0;
  std::vector<std::size_t> batches_;
  std::vector<uint32_t> write_indexes_;
  std::vector<std::string> write_blocks_;
  std::vector<std::size_t> set_sizes_;
};

// For states nothing signals.
using test::eventually;

// One line per response: "id +ms value" (time after the start), or "OnFlight id".
std::string shown(const ReadResponse& r) {
  if (auto* f = std::get_if<OnFlight>(&r)) return "OnFlight " + f->tag.id;
  const auto& read = std::get<Reading>(r).read;
  const auto at = read.ts - static_cast<uint64_t>(
                                std::chrono::duration_cast<std::chrono::milliseconds>(kStart.time_since_epoch()).count());
  return fmt::format("{} +{} {}", read.tag.id, at,
                     read.value ? types::debug_plc_value(*read.value) : read.value.error().to_string());
}
std::string shown(const WriteResult& r) { return r ? "ok" : r.error().to_string(); }

class BlockManagerTest : public ::testing::Test {
 protected:
  explicit BlockManagerTest(std::size_t transport_capacity = 10000, bool transport_started = true)
      : fake_(runtime_.executor(), transport_capacity, transport_started),
        bm_(spawn_block_manager(runtime_.executor(), fake_.handle, clock_)) {}
  ~BlockManagerTest() override {
    bm_.abort();
    fake_.handle.abort();
  }

  void send(BlockManagerMessage m) { ASSERT_TRUE(runtime_.block_on(send_block_manager_message(bm_, std::move(m)))); }
  void add(std::vector<Tag> tags) { send(Add{tag_list(std::move(tags))}); }

  // Starts a read; responses arrive on the returned receiver.
  rt::Receiver<ReadBatch> read_async(std::vector<Tag> tags) {
    auto [tx, rx] = rt::channel<ReadBatch>(100);
    send(Read{tag_list(std::move(tags)), std::move(tx)});
    return std::move(rx);
  }
  // Every response until the channel closes, sorted.
  std::vector<std::string> drain(rt::Receiver<ReadBatch>& rx) {
    std::vector<std::string> out;
    for (;;) {
      auto r = runtime_.block_on(rx.recv_for(10s));
      if (!r) break;
      for (const auto& response : read_responses(*r)) out.push_back(shown(response));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> read(std::vector<Tag> tags) {
    auto rx = read_async(std::move(tags));
    return drain(rx);
  }

  rt::OneshotReceiver<WriteResult> write_async(Tag t, PlcValue v) {
    auto [tx, rx] = rt::oneshot<WriteResult>();
    send(Write{std::move(t), std::move(v), std::move(tx)});
    return std::move(rx);
  }
  static std::string wait(rt::OneshotReceiver<WriteResult> rx) {
    auto r = rx.blocking_recv_for(10s);
    return r ? shown(*r) : "no reply";
  }

  rt::ManualClock clock_{kStart};
  // One worker thread: reader tasks run in the order they were started, so sharing is deterministic.
  rt::Runtime runtime_{1};
  FakeTransport fake_;
  BlockManagerHandle bm_;
};

TEST_F(BlockManagerTest, TagsOfOneBlockShareOneReadEachWithItsElement) {
  const auto dev = make_device("PLC1", 1000, 0);
  std::vector<Tag> tags;
  for (uint32_t i = 10; i <= 14; ++i) tags.push_back(array_tag(fmt::format("t{}", i), dev, "Arr", i));
  add(tags);
  fake_.script_reads({Hold{}});
  auto rx = read_async({tags[2], tags[0], tags[4], tags[1], tags[3]});
  ASSERT_TRUE(fake_.wait_reads(1));
  clock_.advance(250ms);
  fake_.answer_read(i32s({100, 101, 102, 103, 104}));
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"t10 +250 I32(100)", "t11 +250 I32(101)", "t12 +250 I32(102)",
                                                 "t13 +250 I32(103)", "t14 +250 I32(104)"}));
  EXPECT_EQ(fake_.reads(), 1);

  // Nothing is kept across requests; a single tag takes the first value.
  const Tag flag = single_tag("flag", dev, "Flag");
  add({flag});
  fake_.script_reads({i32s({1, 2, 3, 4, 5}), i32s({7})});
  EXPECT_EQ(read({tags[2]}), std::vector<std::string>{"t12 +250 I32(3)"});
  EXPECT_EQ(read({flag}), std::vector<std::string>{"flag +250 I32(7)"});
  EXPECT_EQ(fake_.reads(), 3);
}

TEST_F(BlockManagerTest, WaitingTagsShareTheReadersErrorAndTime) {
  const auto dev = make_device("PLC1", 1000, 0);
  const std::vector<Tag> tags{array_tag("a", dev, "Arr", 0), array_tag("b", dev, "Arr", 1),
                              array_tag("c", dev, "Arr", 2)};
  add(tags);
  fake_.script_reads({Hold{}});
  auto rx = read_async(tags);
  ASSERT_TRUE(fake_.wait_reads(1));
  clock_.advance(700ms);
  fake_.answer_read(Err{TransportError::codec("TagError - PLCTAG_ERR_BAD_DATA")});
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"a +700 Codec error Codec error TagError - PLCTAG_ERR_BAD_DATA",
                                                 "b +700 Codec error Codec error TagError - PLCTAG_ERR_BAD_DATA",
                                                 "c +700 Codec error Codec error TagError - PLCTAG_ERR_BAD_DATA"}));
  EXPECT_EQ(fake_.reads(), 1);
}

TEST_F(BlockManagerTest, RetriesFollowTheAnswer) {
  struct Case {
    uint32_t retries;
    std::vector<Answer<ReadReply>> answers;
    int reads;
    std::string reading;
  };
  const std::vector<Case> cases{
      {0, {Err{TransportError::timeout()}}, 1, "Timeout error"},
      {2, {Lose{}, Lose{}, Lose{}}, 3, "Timeout error"},
      {2, {Err{TransportError::timeout()}, Lose{}, i32s({5})}, 3, "I32(5)"},
      {3, {Err{TransportError::codec("TagError - PLCTAG_ERR_BAD_DATA")}}, 1,
       "Codec error Codec error TagError - PLCTAG_ERR_BAD_DATA"},
      {3, {Err{TransportError::not_found_block("Arr[0]")}}, 1, "Codec error Bad config Arr[0]"},
  };
  int total = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const Tag t = array_tag(fmt::format("t{}", i), make_device(fmt::format("PLC{}", i), 1000, c.retries), "Arr", 0);
    add({t});
    fake_.script_reads(c.answers);
    EXPECT_EQ(read({t}), std::vector<std::string>{fmt::format("t{} +0 {}", i, c.reading)}) << "case " << i;
    total += c.reads;
    EXPECT_EQ(fake_.reads(), total) << "case " << i;
  }
}

TEST_F(BlockManagerTest, ARequestHandsItsBlocksOverInOneMessageAndOnlyRetriesAgain) {
  const auto dev = make_device("PLC1", 1000, 1);
  const std::vector<Tag> tags{single_tag("a", dev, "A"), single_tag("b", dev, "B"), array_tag("c0", dev, "Arr", 0),
                              array_tag("c1", dev, "Arr", 1)};
  add(tags);
  // Blocks go in the order of their first tag: A times out once, B and Arr answer at once.
  fake_.script_reads({Err{TransportError::timeout()}, i32s({2}), i32s({3, 4}), i32s({1})});
  EXPECT_EQ(read(tags), (std::vector<std::string>{"a +0 I32(1)", "b +0 I32(2)", "c0 +0 I32(3)", "c1 +0 I32(4)"}));
  EXPECT_EQ(fake_.batches(), (std::vector<std::size_t>{3, 1}));
}

TEST_F(BlockManagerTest, ABlockReadIsBoundedInAll) {
  // Retries 2 of 1 s: after 3 s every tag of the block has Timeout, though the transport never answered.
  const auto dev = make_device("PLC1", 1000, 2);
  const std::vector<Tag> tags{array_tag("a", dev, "Arr", 0), array_tag("b", dev, "Arr", 1)};
  add(tags);
  auto rx = read_async(tags);
  ASSERT_TRUE(fake_.wait_reads(1));
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  EXPECT_EQ(clock_.next_deadline(), std::chrono::steady_clock::time_point{} + 3s);
  clock_.advance(3s);
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"a +3000 Timeout error", "b +3000 Timeout error"}));
  EXPECT_EQ(fake_.held_reads(), 1u);
  // The tags are free again: the next request reads them anew.
  fake_.script_reads({i32s({1, 2})});
  EXPECT_EQ(read(tags), (std::vector<std::string>{"a +3000 I32(1)", "b +3000 I32(2)"}));
}

TEST_F(BlockManagerTest, AReaderThatEndsEarlyStillAnswersEveryTag) {
  const auto dev = make_device("PLC1", 1000, 0);
  const Tag a = array_tag("a", dev, "Arr", 0), b = array_tag("b", dev, "Arr", 1);
  const auto block = types::create_blocks({a, b}).tag_blocks.at(a);
  auto fa = std::make_shared<std::atomic<bool>>(true), fb = std::make_shared<std::atomic<bool>>(true);
  // The channel is full when the reader goes: its outcomes still arrive after it is gone.
  auto [tx, rx] = rt::channel<ReadBatch>(1);
  const auto list = tag_list({a, b});
  ASSERT_EQ(tx.try_send(ReadBatch{list, {}}), rt::TrySend::Ok);
  const ReaderContext ctx{fake_.handle, &clock_, log::no_span};
  auto reader = rt::spawn(runtime_.executor(),
                          request_read_task(list, {BlockReadJob{block, {{0, fa}, {1, fb}}}}, ctx, std::move(tx)));
  ASSERT_TRUE(fake_.wait_reads(1));
  clock_.advance(10ms);
  reader.abort();
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"a +10 Timeout error", "b +10 Timeout error"}));
  EXPECT_FALSE(fa->load());
  EXPECT_FALSE(fb->load());
  EXPECT_EQ(fake_.reads(), 1);
}

TEST_F(BlockManagerTest, TagsAlreadyBeingReadAreOnFlight) {
  const auto dev = make_device("PLC1", 1000, 0);
  const Tag a = single_tag("a", dev, "A"), b = single_tag("b", dev, "B");
  add({a, b});
  fake_.script_reads({Hold{}, i32s({2})});
  auto first = read_async({a, a});
  ASSERT_TRUE(fake_.wait_reads(1));
  // A later request while a's reader still waits: a is skipped, b is read.
  EXPECT_EQ(read({a, b}), (std::vector<std::string>{"OnFlight a", "b +0 I32(2)"}));
  // Removed and added again while its reader runs, it is still the same tag being read.
  send(Remove{tag_list({a})});
  add({a});
  EXPECT_EQ(read({a}), std::vector<std::string>{"OnFlight a"});
  fake_.answer_read(i32s({1}));
  EXPECT_EQ(drain(first), (std::vector<std::string>{"OnFlight a", "a +0 I32(1)"}));
  fake_.script_reads({i32s({4})});
  EXPECT_EQ(read({a}), std::vector<std::string>{"a +0 I32(4)"});
  // Tags without a block, and an empty request.
  EXPECT_EQ(read({single_tag("gone", dev, "Gone")}), std::vector<std::string>{"gone +0 Bad config gone"});
  EXPECT_TRUE(read({}).empty());
}

// A reader that ends leaves alone the tags it freed earlier: one of them may be in flight again
// for a later request, and must stay so until that reader is done.
TEST_F(BlockManagerTest, AReaderEndingLeavesTheTagsItFreedToTheirNextReader) {
  const auto dev = make_device("PLC1", 1000, 0);
  const Tag a = single_tag("a", dev, "A"), b = single_tag("b", dev, "B");
  add({a, b});
  auto first = read_async({a, b});
  ASSERT_TRUE(fake_.wait_reads(2));
  fake_.answer_read(i32s({1}));  // a's block: a is free again
  auto got = runtime_.block_on(first.recv_for(10s));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->outcomes.size(), 1u);
  auto second = read_async({a});
  ASSERT_TRUE(fake_.wait_reads(3));
  fake_.answer_read(i32s({2}));  // b's block: the first reader ends
  EXPECT_EQ(drain(first), std::vector<std::string>{"b +0 I32(2)"});
  EXPECT_EQ(read({a}), std::vector<std::string>{"OnFlight a"}) << "a's second reader still runs";
  fake_.answer_read(i32s({3}));
  EXPECT_EQ(drain(second), std::vector<std::string>{"a +0 I32(3)"});
}

TEST_F(BlockManagerTest, BlockListsFollowAddAndRemove) {
  const auto dev = make_device("PLC1", 1000, 0);
  const Tag a = single_tag("a", dev, "A"), b = single_tag("b", dev, "B");
  add({a});
  add({a, b});
  send(Remove{tag_list({a, single_tag("x", dev, "X")})});
  fake_.script_reads({i32s({3})});
  EXPECT_EQ(read({a, b}), (std::vector<std::string>{"a +0 Bad config a", "b +0 I32(3)"}));
  send(Remove{tag_list({b})});
  add({});
  ASSERT_TRUE(fake_.wait_for([&] { return fake_.set_sizes().size() == 5; }));
  EXPECT_EQ(fake_.set_sizes(), (std::vector<std::size_t>{1, 2, 1, 0, 0}));
}

class SmallTransportTest : public BlockManagerTest {
 protected:
  SmallTransportTest() : BlockManagerTest(1, false) {}
};

TEST_F(SmallTransportTest, ABlockListWaitsForRoomInsteadOfBeingDropped) {
  const auto dev = make_device("PLC1", 1000, 0);
  // The fake takes nothing yet: the first list fills its mailbox, the next ones wait for room.
  add({single_tag("a", dev, "A")});
  add({single_tag("b", dev, "B")});
  add({single_tag("c", dev, "C")});
  fake_.start();
  ASSERT_TRUE(fake_.wait_for([&] { return fake_.set_sizes().size() == 3; }));
  EXPECT_EQ(fake_.set_sizes(), (std::vector<std::size_t>{1, 2, 3}));
}

TEST_F(BlockManagerTest, AListTheTransportCannotTakeIsLogged) {
  log::ScopedCapture cap(log::Level::Warn);
  fake_.handle.abort();
  ASSERT_TRUE(runtime_.block_on(fake_.handle.join()).is_err());
  add({single_tag("a", make_device("PLC1", 1000, 0), "A")});
  EXPECT_TRUE(cap.wait_for("Block list not handed to the transport: the transport has ended"));
}

TEST_F(BlockManagerTest, WritesRetryOnlyTimeoutsAndLostReplies) {
  struct Case {
    uint32_t retries;
    std::vector<Answer<WriteReply>> answers;
    std::size_t attempts;
    std::string result;
  };
  const std::vector<Case> cases{
      {2, {Err{TransportError::timeout()}, Err{TransportError::timeout()}, Err{TransportError::timeout()}}, 3,
       "Timeout error"},
      {2, {Err{TransportError::write("Error creating tag")}}, 1, "Codec error Write error Error creating tag"},
      {0, {Lose{}}, 1, "Timeout error"},
      {3, {Lose{}, Err{TransportError::timeout()}, WriteReply{}}, 3, "ok"},
  };
  std::size_t total = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const Tag t = array_tag(fmt::format("t{}", i), make_device(fmt::format("PLC{}", i), 1000, c.retries), "Arr", 12);
    add({t, array_tag("first", t.device, "Arr", 10)});
    fake_.script_writes(c.answers);
    EXPECT_EQ(wait(write_async(t, PlcValue{int32_t{1}})), c.result) << "case " << i;
    total += c.attempts;
    ASSERT_EQ(fake_.write_indexes().size(), total) << "case " << i;
    // An array tag is written at its own index, not at its place in the block.
    EXPECT_EQ(fake_.write_indexes().back(), 12u);
  }
  const Tag single = single_tag("s", make_device("PLC9", 1000, 0), "S");
  add({single});
  fake_.script_writes({WriteReply{}});
  EXPECT_EQ(wait(write_async(single, PlcValue{int32_t{1}})), "ok");
  EXPECT_EQ(fake_.write_indexes().back(), 0u);
  EXPECT_EQ(wait(write_async(single_tag("gone", single.device, "Gone"), PlcValue{int32_t{1}})), "Bad config gone");
  EXPECT_EQ(fake_.write_indexes().size(), total + 1);
}

// A write taken before a reload meets a transport that already holds the new block list: it
// goes through the block its tag has now, or is answered as a tag that is gone; a block the
// transport lacks for no reload keeps its answer.
TEST_F(BlockManagerTest, AWriteOvertakenByAReloadFollowsItsTag) {
  const auto dev = make_device("PLC1", 1000, 0);
  const Tag a = array_tag("a", dev, "Arr", 0);
  const Tag b = array_tag("b", dev, "Arr", 1);
  const Tag c = array_tag("c", dev, "Arr", 5);
  const auto stale = Err{TransportError::not_found_block("Arr[0]")};
  add({a, b});
  auto reloaded = [&](std::size_t sets) { return fake_.wait_for([&] { return fake_.set_sizes().size() == sets; }); };
  ASSERT_TRUE(reloaded(1));

  // Still in the model, in a block of another shape.
  fake_.script_writes({Hold{}, WriteReply{}});
  auto moved = write_async(a, PlcValue{int32_t{5}});
  ASSERT_TRUE(fake_.wait_writes(1));
  send(Add{tag_list({c})});
  ASSERT_TRUE(reloaded(2));
  fake_.end_write(WriteReply(stale));
  EXPECT_EQ(wait(std::move(moved)), "ok");
  auto blocks = fake_.write_blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_NE(blocks[0], blocks[1]) << "the second attempt goes through the tag's new block";
  EXPECT_EQ(fake_.write_indexes(), (std::vector<uint32_t>{0, 0}));

  // Gone from the model: the answer says the tag is gone, not that its block is.
  fake_.script_writes({Hold{}});
  auto gone = write_async(a, PlcValue{int32_t{6}});
  ASSERT_TRUE(fake_.wait_writes(3));
  send(Remove{tag_list({a})});
  ASSERT_TRUE(reloaded(3));
  fake_.end_write(WriteReply(stale));
  EXPECT_EQ(wait(std::move(gone)), "Bad config a");
  EXPECT_EQ(fake_.write_indexes().size(), 3u);

  // No reload: the transport's own answer stands, with no second attempt.
  fake_.script_writes({WriteReply(stale)});
  EXPECT_EQ(wait(write_async(b, PlcValue{int32_t{7}})), "Codec error Bad config Arr[0]");
  EXPECT_EQ(fake_.write_indexes().size(), 4u);
}

TEST_F(BlockManagerTest, AGivenUpAttemptEndsBeforeTheNextOne) {
  const Tag t = single_tag("t", make_device("PLC1", 1000, 2), "T");
  add({t});

  // The deadline passes; the next attempt waits until the transport has ended the first (aborted).
  auto rx = write_async(t, PlcValue{int32_t{1}});
  ASSERT_TRUE(fake_.wait_writes(1));
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  clock_.advance(1s);
  ASSERT_TRUE(eventually([&] { return fake_.write_given_up(); }));
  EXPECT_EQ(fake_.write_indexes().size(), 1u);
  fake_.script_writes({WriteReply{}});
  fake_.end_write(std::nullopt);
  EXPECT_EQ(wait(std::move(rx)), "ok");
  EXPECT_EQ(fake_.write_indexes().size(), 2u);

  // A given-up attempt that turns out to have succeeded is a success, with no further attempt.
  auto late = write_async(t, PlcValue{int32_t{2}});
  ASSERT_TRUE(fake_.wait_writes(3));
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  clock_.advance(1s);
  ASSERT_TRUE(eventually([&] { return fake_.write_given_up(); }));
  fake_.end_write(WriteReply{});
  EXPECT_EQ(wait(std::move(late)), "ok");
  EXPECT_EQ(fake_.write_indexes().size(), 3u);
}

TEST_F(BlockManagerTest, ReadsGoOnWhileAWriteWaits) {
  const Tag slow = single_tag("slow", make_device("Silent", 1000, 3), "Slow");
  const Tag live = single_tag("live", make_device("Live", 1000, 0, 11), "Live");
  add({slow, live});
  auto rx = write_async(slow, PlcValue{int32_t{1}});
  ASSERT_TRUE(fake_.wait_writes(1));
  fake_.script_reads({i32s({8})});
  EXPECT_EQ(read({live}), std::vector<std::string>{"live +0 I32(8)"});
  fake_.end_write(WriteReply{});
  EXPECT_EQ(wait(std::move(rx)), "ok");
}

// Through the real transport over the in-process libplctag: a write hanging on one PLC holds
// up neither the block manager nor the transport.
TEST(BlockManagerOverTransport, AWriteToASilentDeviceLeavesOtherReadsAlone) {
  using testkit::FakePlctag;
  using testkit::FakeTagScript;
  auto& fake = FakePlctag::instance();
  fake.reset();
  fake.set_data("Slow", {0, 0, 0, 0});
  fake.set_data("Live", {9, 0, 0, 0});
  fake.set_script("Slow", FakeTagScript{.write_delay = testkit::kNever});
  {
    rt::ManualClock clock{kStart};
    rt::Runtime runtime(4);
    auto transport = transport::spawn_transport(runtime.executor(), FakePlctag::api());
    auto bm = spawn_block_manager(runtime.executor(), transport, clock);
    const Tag slow = single_tag("slow", make_device("Silent", 60'000, 0), "Slow");
    const Tag live = single_tag("live", make_device("Live", 60'000, 0, 11), "Live");
    ASSERT_TRUE(runtime.block_on(send_block_manager_message(bm, Add{tag_list({slow, live})})));

    auto [wtx, wrx] = rt::oneshot<WriteResult>();
    ASSERT_TRUE(runtime.block_on(send_block_manager_message(bm, Write{slow, PlcValue{int32_t{5}}, std::move(wtx)})));
    ASSERT_TRUE(fake.wait_for([&] { return fake.writes_started("Slow") == 1; }));
    for (int cycle = 0; cycle < 3; ++cycle) {
      auto [tx, rx] = rt::channel<ReadBatch>(10);
      ASSERT_TRUE(runtime.block_on(send_block_manager_message(bm, Read{tag_list({live}), std::move(tx)})));
      auto r = runtime.block_on(rx.recv_for(10s));
      ASSERT_TRUE(r);
      ASSERT_EQ(r->outcomes.size(), 1u);
      EXPECT_EQ(shown(read_responses(*r)[0]), "live +0 I32(9)");
    }
    EXPECT_TRUE(wrx.is_pending());
    fake.complete_pending("Slow");
    auto w = wrx.blocking_recv_for(10s);
    ASSERT_TRUE(w);
    EXPECT_EQ(shown(*w), "ok");
    transport::stop_transport(transport);
    bm.abort();
  }
  EXPECT_TRUE(fake.wait_for([&] { return fake.open_handles() == 0; }));
  fake.reset();
}

}  // namespace
}  // namespace morvane::block_manager
