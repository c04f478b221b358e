// The write watcher: each node write reaches the write-request handler unchanged and is
// answered once by its own task with the handler's outcome.
#include <gtest/gtest.h>

#include "logger/capture.hpp"
#include "runtime/runtime.hpp"
#include "tarvik_v1/write_watcher.hpp"

namespace morvane::tarvik_v1 {
namespace {

using write_request::WriteError;
using write_request::WriteReply;
using write_request::WriteRequestHandle;
using write_request::WriteRequestMessage;

// What the node got: nullopt for success, else the error text.
struct Answer {
  bool ok = false;
  std::string error;
};

class WriteWatcherTest : public ::testing::Test {
 protected:
  // A handler that answers each write with the next scripted outcome (none: drops the sender).
  WriteRequestHandle handler(std::vector<std::optional<WriteReply>> script) {
    return rt::spawn_actor<WriteRequestMessage>(
        runtime_.executor(), 10, [this, script](rt::Receiver<WriteRequestMessage> rx) -> asio::awaitable<void> {
          std::size_t i = 0;
          while (auto m = co_await rx.recv()) {
            auto& w = std::get<write_request::Write>(*m);
            {
              std::lock_guard lk(mu_);
              seen_.push_back({w.tag_id, w.value});
            }
            if (i < script.size() && script[i]) w.tx.send(*script[i]);
            ++i;
          }
        });
  }

  Answer write(const WriteRequestHandle& h, std::string path, host::TagValue value) {
    auto [tx, rx] = rt::unbounded_channel<host::ActorCommand>();
    runtime_.block_on(handle_write_request(h, host::ReplyHandle(1, tx.weak()),
                                           host::IncomingTagWriteRequest{std::move(path), std::move(value)},
                                           runtime_.executor(), tasks_));
    auto cmd = runtime_.block_on(rx.recv());
    Answer a;
    if (!cmd) return a;
    auto& reply = std::get<host::ReplyCommand>(cmd->v);
    if (!reply.answer) return a;
    a.ok = reply.answer->has_value();
    if (!a.ok) a.error = reply.answer->error();
    return a;
  }

  rt::Runtime runtime_{2};
  rt::TaskSet tasks_;  // before the runtime goes
  std::mutex mu_;
  std::vector<std::pair<std::string, host::TagValue>> seen_;
};

TEST_F(WriteWatcherTest, AnswersEachOutcomeOfTheHandler) {
  log::ScopedCapture cap;
  auto h = handler({WriteReply(ok()), WriteReply(Err(WriteError::tag_not_found("Plant/X"))), std::nullopt});
  struct Case {
    const char* path;
    host::TagValue value;
    bool ok;
    std::string error, log;
  } cases[] = {
      {"Plant/A", host::TagValue(12.5), true, "", "Succesfully written."},
      {"Plant/X", host::TagValue(std::string("on \"x\"")), false, "Tag not found Plant/X", "Tag not found Plant/X"},
      {"Plant/B", host::TagValue(), false, "Unexpected write channel closed", "Unexpected write channel closed."},
  };
  for (const auto& c : cases) {
    auto a = write(h, c.path, c.value);
    EXPECT_EQ(a.ok, c.ok) << c.path;
    EXPECT_EQ(a.error, c.error) << c.path;
    EXPECT_TRUE(cap.contains(c.log)) << c.log;
    if (!c.ok)  // a failure says which tag
      for (const auto& e : cap.events())
        if (e.message == c.log) EXPECT_EQ(e.field("tag"), c.path) << c.log;
  }
  std::lock_guard lk(mu_);
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[1].second, host::TagValue(std::string("on \"x\"")));
  EXPECT_EQ(seen_[2].second, host::TagValue());  // Null passed on unchanged

  auto evs = cap.events();
  auto received = std::find_if(evs.begin(), evs.end(), [](const log::CapturedEvent& e) {
    return e.message && e.message->rfind("Received write event with value String", 0) == 0;
  });
  ASSERT_NE(received, evs.end());
  EXPECT_EQ(*received->message, "Received write event with value String(\"on \\\"x\\\"\").");
  EXPECT_EQ(received->field("tag"), "Plant/X");
  EXPECT_EQ(received->target, "Morvane::tarvik_v1::write_watcher");
}

TEST_F(WriteWatcherTest, AHandlerThatHasEndedIsAnsweredAsAClosedChannel) {
  auto h = handler({});
  h.abort();
  (void)runtime_.block_on(h.join());
  auto a = write(h, "Plant/A", host::TagValue(true));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "Unexpected write channel closed");
}

}  // namespace
}  // namespace morvane::tarvik_v1
