#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "fixtures.hpp"
#include "logger/capture.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "write_request.hpp"

using namespace morvane;
using namespace std::chrono_literals;
using block_manager::BlockManagerError;
using host::TagValue;
using tag::DataType;
using testing_handlers::FakeBlockManager;
using testing_handlers::make_tag;
using testing_handlers::tag_list;
using types::PlcValue;
using write_request::WriteReply;

namespace {

class WriteRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { handler = write_request::spawn_write_request(rt.executor(), bm.handle); }

  void add(std::vector<tag::Tag> tags) {
    ASSERT_EQ(handler.try_send(write_request::Add{tag_list(std::move(tags))}), rt::TrySend::Ok);
  }
  void remove(std::vector<tag::Tag> tags) {
    ASSERT_EQ(handler.try_send(write_request::Remove{tag_list(std::move(tags))}), rt::TrySend::Ok);
  }
  rt::OneshotReceiver<WriteReply> write(std::string id, TagValue value) {
    auto [tx, rx] = rt::oneshot<WriteReply>();
    EXPECT_EQ(handler.try_send(write_request::Write{std::move(id), std::move(value), std::move(tx)}), rt::TrySend::Ok);
    return std::move(rx);
  }
  // The reply's text ("" for success); "<no answer>" when the reply sender went unanswered.
  std::string answer(rt::OneshotReceiver<WriteReply>& rx) {
    auto r = rx.blocking_recv_for(20s);
    if (!r) return "<no answer>";
    return *r ? "" : r->error().to_string();
  }
  // The block manager's next message, which must be a Write.
  block_manager::Write next_write() {
    auto m = rt.block_on([&]() -> asio::awaitable<std::optional<block_manager::BlockManagerMessage>> {
      auto r = co_await rt::timeout(20s, bm.mailbox->recv());
      co_return r ? std::move(*r) : std::nullopt;
    }());
    EXPECT_TRUE(m && std::holds_alternative<block_manager::Write>(*m));
    if (!m || !std::holds_alternative<block_manager::Write>(*m)) return {};
    return std::get<block_manager::Write>(std::move(*m));
  }

  log::ScopedCapture cap;
  rt::Runtime rt{2};
  FakeBlockManager bm;
  write_request::WriteRequestHandle handler;
};

}  // namespace

TEST_F(WriteRequestTest, CastValueGoesToTheBlockManagerAndItsAnswerComesBack) {
  const auto a = make_tag("A", DataType::Int16);
  add({a, make_tag("B", DataType::UInt8)});

  auto ok = write("A", TagValue(3.7));
  auto w = next_write();
  EXPECT_EQ(w.tag, a);
  EXPECT_EQ(w.value, PlcValue(int16_t{3}));
  w.tx.send(block_manager::WriteResult{});
  EXPECT_EQ(answer(ok), "");

  auto late = write("B", TagValue(3.0));
  next_write().tx.send(Err(BlockManagerError::timeout()));
  EXPECT_EQ(answer(late), "Block manager Timeout error");

  // A refused cast never reaches the block manager: its next message is the write after it.
  auto refused = write("B", TagValue(300.0));
  auto after = write("B", TagValue(4.0));
  EXPECT_EQ(answer(refused), "Cannot cast Number(\"u8\", 300.0) type to u8");
  auto w2 = next_write();
  EXPECT_EQ(w2.value, PlcValue(uint8_t{4}));
  // A block manager that lets the reply go unanswered leaves the requester unanswered too.
  w2.tx = {};
  EXPECT_EQ(answer(after), "<no answer>");
}

TEST_F(WriteRequestTest, TagMapFollowsAddAndRemoveById) {
  auto never = write("X", TagValue(1.0));
  EXPECT_EQ(answer(never), "Tag not found X");
  auto evs = cap.events();
  auto warn = std::find_if(evs.begin(), evs.end(), [](auto& e) { return e.message == "Tag is not present"; });
  ASSERT_NE(warn, evs.end());
  EXPECT_EQ(warn->level, log::Level::Warn);
  EXPECT_EQ(warn->field("tag"), "X");

  // The newer version under the same id wins.
  add({make_tag("A", DataType::Int16)});
  add({make_tag("A", DataType::UInt8)});
  auto replaced = write("A", TagValue(300.0));
  EXPECT_EQ(answer(replaced), "Cannot cast Number(\"u8\", 300.0) type to u8");

  // Only the id counts for a removal; an unknown id changes nothing.
  remove({make_tag("A", DataType::Boolean), make_tag("Z")});
  auto removed = write("A", TagValue(1.0));
  EXPECT_EQ(answer(removed), "Tag not found A");
}

TEST_F(WriteRequestTest, OneWriteAtATimeReachesTheBlockManager) {
  add({make_tag("A", DataType::Int16), make_tag("B", DataType::Int16)});
  auto first = write("A", TagValue(1.0));
  auto second = write("B", TagValue(2.0));
  auto w1 = next_write();
  EXPECT_EQ(w1.tag.id, "A");
  // While the first is unanswered the second stays with the handler.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(bm.mailbox->size(), 0u) << "the second write was sent before the first had ended";
  w1.tx.send(block_manager::WriteResult{});
  EXPECT_EQ(answer(first), "");
  auto w2 = next_write();
  EXPECT_EQ(w2.tag.id, "B");
  w2.tx.send(block_manager::WriteResult{});
  EXPECT_EQ(answer(second), "");
}

TEST_F(WriteRequestTest, ATagTheBlockManagerNoLongerHoldsIsNotFound) {
  add({make_tag("A", DataType::Int16)});
  auto rx = write("A", TagValue(1.0));
  next_write().tx.send(Err(BlockManagerError::not_found_block("A")));
  EXPECT_EQ(answer(rx), "Tag not found A");
  // A block the transport lacks is still the block manager's answer.
  auto lacking = write("A", TagValue(2.0));
  next_write().tx.send(Err(BlockManagerError::from_transport(transport::TransportError::not_found_block("A"))));
  EXPECT_EQ(answer(lacking), "Block manager Codec error Bad config A");
}
