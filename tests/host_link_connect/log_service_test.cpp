#include "host_link/log_service.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "logger/capture.hpp"

namespace morvane::host {
namespace {

log::LogEvent record(std::string text, std::uint8_t level) {
  return log::LogEvent{std::move(text), "main", std::chrono::system_clock::time_point(std::chrono::milliseconds(1500)),
                       level};
}

struct Forwarded {
  std::vector<OutgoingEvent> posted;
};

// Runs the forwarding task over two queued records with a poster that answers `answers` in turn.
Forwarded forward_two(std::vector<PostResult> answers) {
  asio::io_context io;
  auto [tx, rx] = rt::unbounded_channel<log::LogEvent>();
  (void)tx.try_send(record("first", 2));
  (void)tx.try_send(record("second", 4));
  { auto drop = std::move(tx); }
  Forwarded out;
  std::size_t i = 0;
  EventPoster post = [&](OutgoingEvent e) {
    out.posted.push_back(std::move(e));
    return answers[i++];
  };
  asio::co_spawn(io, log_subscriber_task(std::move(rx), post, 5, log::no_span), asio::detached);
  io.run();
  return out;
}

TEST(LogService, ForwardsEachRecordAsItsOwnEvent) {
  log::ScopedCapture cap;
  auto out = forward_two({PostResult::Posted, PostResult::Posted});
  ASSERT_EQ(out.posted.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    auto& ev = std::get<LogRecordsEvent>(out.posted[k]);
    EXPECT_EQ(ev.subscription, 5u);
    const auto& batch = ev.batch.get<schema::Array>();
    ASSERT_EQ(batch.size(), 1u);
    const auto& obj = batch[0].get<schema::Object>();
    EXPECT_EQ(obj.at("fmt"), schema::Value(k == 0 ? "first" : "second"));
    EXPECT_EQ(obj.at("level"), schema::Value(std::int8_t(k == 0 ? 2 : 4)));
  }
  EXPECT_TRUE(cap.events().empty());  // the channel's end finishes the task silently
}

TEST(LogService, ForwardingEndsWhenTheActorIsGone) {
  struct Case {
    PostResult answer;
    const char* warning;
  } cases[] = {{PostResult::NoSender, "Log subscriber channel has been dropped, finishing task"},
               {PostResult::Closed, "Error sending log message to subscriber, finishing task"}};
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    auto out = forward_two({c.answer, PostResult::Posted});
    EXPECT_EQ(out.posted.size(), 1u);  // the second record is never tried
    EXPECT_EQ(cap.count(c.warning), 1u);
  }
}

TEST(LogService, AnswersWithoutALogger) {
  asio::io_context io;
  LogServiceContext ctx{log::WeakLoggerHandle{}, [](OutgoingEvent) { return PostResult::Posted; },
                        io.get_executor(), log::no_span};
  log::ScopedCapture cap;

  RawSubscribeRequest good{7, SubscribeOptions{SprintfOptions{true, ""}, 2, ""}};
  auto sub = handle_log_subscribe(ctx, good);
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(sub.error(), "Error creating log subscription");
  auto evs = cap.events();
  bool detailed = false;
  for (const auto& e : evs)
    detailed = detailed || (e.level == log::Level::Warn &&
                            e.field("error") == "Error creating log subscription: channel has been closed" &&
                            e.component.rfind("subscribe_log", 0) == 0);
  EXPECT_TRUE(detailed);

  RawSubscribeRequest no_sprintf{7, SubscribeOptions{SprintfOptions{false, ""}, 2, ""}};
  auto refused = handle_log_subscribe(ctx, no_sprintf);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Native modules only support log subscription with sprintf: true");
  EXPECT_TRUE(cap.contains("Invalid log subscribe options"));

  auto cancel = handle_log_cancel(ctx, CancelSubscribeRequest{7});
  ASSERT_FALSE(cancel.has_value());
  EXPECT_EQ(cancel.error(), "Unable to cancel log subscription due to channel being closed");
  EXPECT_TRUE(cap.contains("Unable to cancel log subscription due to channel being closed"));

  // The LogService the actor holds reports the same.
  auto service = make_log_service(log::WeakLoggerHandle{}, io.get_executor(), log::no_span);
  auto [tx, rx] = rt::unbounded_channel<ActorCommand>();
  auto r = service->subscribe(SubscribeRequest{1, 2, nullptr, nullptr}, tx.weak(), log::no_span);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Error creating log subscription: channel has been closed");
  EXPECT_EQ(service->cancel(1, log::no_span).error(), "Unable to cancel log subscription due to channel being closed");
}

TEST(LogService, DebugFormsQuoteTheirTexts) {
  asio::io_context io;
  LogServiceContext ctx{log::WeakLoggerHandle{}, [](OutgoingEvent) { return PostResult::Posted; },
                        io.get_executor(), log::no_span};
  log::ScopedCapture cap;
  (void)handle_log_subscribe(ctx, RawSubscribeRequest{7, SubscribeOptions{SprintfOptions{true, "say \"hi\"\n"}, 2, "a\\b"}});
  std::string options, sub;
  for (const auto& e : cap.events()) {
    if (e.message == "Validating log subscribe options") options = e.field("options");
    if (e.level == log::Level::Warn && e.has_field("error")) sub = e.component;
  }
  EXPECT_NE(options.find(R"(message_filter: "say \"hi\"\n")"), std::string::npos) << options;
  EXPECT_NE(options.find(R"(name_filter: "a\\b")"), std::string::npos) << options;
  EXPECT_NE(sub.find(R"(message_filter: Some(Regex("say \"hi\"\n")))"), std::string::npos) << sub;
  EXPECT_NE(sub.find(R"(name_filter: Some(Regex("a\\b")))"), std::string::npos) << sub;
}

}  // namespace
}  // namespace morvane::host
