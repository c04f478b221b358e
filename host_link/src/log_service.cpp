#include "host_link/log_service.hpp"

#include <re2/re2.h>


#include "host_link/api/log_records.hpp"
#include "runtime/task.hpp"

namespace morvane::host {

#define LS_TARGET "tarvik_rs::api::v1::handler"

// The texts inside are quoted with escapes, as every debug form of the link.
std::string subscribe_request_debug(const SubscribeRequest& s) { return debug_string(s); }

asio::awaitable<void> log_subscriber_task(rt::Receiver<log::LogEvent> records, EventPoster post, std::uint32_t id,
                                          log::Span span) {
  for (;;) {
    auto record = co_await records.recv();
    if (!record) co_return;  // the logger dropped the subscription
    LogRecord r{std::move(record->fmt), std::move(record->name), record->date, record->level};
    switch (post(log_records_event(id, r))) {
      case PostResult::Posted:
        break;
      case PostResult::NoSender:
        MV_WARN(LS_TARGET, span, "Log subscriber channel has been dropped, finishing task");
        co_return;
      case PostResult::Closed:
        MV_WARN(LS_TARGET, span, "Error sending log message to subscriber, finishing task");
        co_return;
    }
  }
}

namespace {
Result<void, std::string> spawn_log_subscriber(const LogServiceContext& ctx, const SubscribeRequest& sub,
                                               const log::Span& span) {
  if (sub.level_filter > 4) return Err{std::string("Error creating log subscription: invalid level")};
  auto [tx, rx] = rt::unbounded_channel<log::LogEvent>();
  auto logger = ctx.logger.upgrade();
  if (!logger) return Err{std::string("Error creating log subscription: channel has been closed")};
  log::LogSubscription s{sub.id, static_cast<log::Level>(sub.level_filter), sub.message_filter, sub.name_filter,
                         std::move(tx)};
  bool sent = logger->subscribe(std::move(s));
  logger.reset();
  if (!sent) return Err{std::string("Error creating log subscription: SendError")};
  rt::spawn(ctx.executor, log_subscriber_task(std::move(rx), ctx.post, sub.id, span));
  return ok();
}
}  // namespace

Result<void, std::string> subscribe_log(const LogServiceContext& ctx, const SubscribeRequest& sub) {
  log::Span span = MV_TRACE_SPAN(LS_TARGET, ctx.span, "subscribe_log", log::field("sub", subscribe_request_debug(sub)));
  auto r = spawn_log_subscriber(ctx, sub, span);
  if (!r) MV_WARN(LS_TARGET, span, log::field("error", r.error()));
  return r;
}

ApiResult handle_log_subscribe(const LogServiceContext& ctx, RawSubscribeRequest request) {
  MV_TRACE(LS_TARGET, ctx.span, "Validating log subscribe options", log::field("options", debug_string(request)));
  auto sub = build_log_filter(std::move(request));
  if (!sub) {
    MV_WARN(LS_TARGET, ctx.span, "Invalid log subscribe options", log::field("error", sub.error()));
    return Err{std::move(sub).error()};
  }
  if (!subscribe_log(ctx, *sub)) return Err{std::string("Error creating log subscription")};
  return ApiResponse{LogResponse{LogResponse::Kind::Subscribe}};
}

namespace {
// The logger's side of a cancel; the caller has opened the span and logged the request.
ApiResult cancel_log(const LogServiceContext& ctx, std::uint32_t id, const log::Span& span) {
  auto logger = ctx.logger.upgrade();
  if (!logger) {
    MV_WARN(LS_TARGET, span, "Unable to cancel log subscription due to channel being closed");
    return Err{std::string("Unable to cancel log subscription due to channel being closed")};
  }
  if (!logger->cancel(id)) {
    MV_WARN(LS_TARGET, span, "Error sending cancel log subscription to real time logger");
    return Err{std::string("Error sending cancel log subscription")};
  }
  MV_TRACE(LS_TARGET, span, "Log subscription cancelled correctly");
  return ApiResponse{LogResponse{LogResponse::Kind::CancelSubscribe}};
}
}  // namespace

ApiResult handle_log_cancel(const LogServiceContext& ctx, const CancelSubscribeRequest& request) {
  log::Span span = MV_TRACE_SPAN(LS_TARGET, ctx.span, "CancelLogSubscribe", log::field("id", request.id));
  MV_TRACE(LS_TARGET, span, "Received cancel log subscribe request");
  return cancel_log(ctx, request.id, span);
}

EventPoster actor_event_poster(rt::WeakSender<ActorCommand> actor) {
  return [actor = std::move(actor)](OutgoingEvent event) {
    auto tx = actor.upgrade();
    if (!tx) return PostResult::NoSender;
    if (tx->try_send(ActorCommand{EventCommand{std::move(event)}}) != rt::TrySend::Ok) return PostResult::Closed;
    return PostResult::Posted;
  };
}

namespace {
class LoggerLogService final : public LogService {
 public:
  LoggerLogService(log::WeakLoggerHandle logger, asio::any_io_executor ex, log::Span span)
      : logger_(std::move(logger)), ex_(std::move(ex)), span_(std::move(span)) {}

  Result<void, std::string> subscribe(const SubscribeRequest& sub, rt::WeakSender<ActorCommand> actor,
                                      const log::Span& parent) override {
    return subscribe_log(context(actor_event_poster(std::move(actor)), parent), sub);
  }
  // The actor has opened the cancel's span and logged the request already.
  Result<void, std::string> cancel(std::uint32_t id, const log::Span& span) override {
    auto r = cancel_log(context(nullptr, span), id, span);
    if (!r) return Err{std::move(r).error()};
    return ok();
  }

 private:
  LogServiceContext context(EventPoster post, const log::Span& span) const {
    return LogServiceContext{logger_, std::move(post), ex_, span};
  }
  log::WeakLoggerHandle logger_;
  asio::any_io_executor ex_;
  log::Span span_;
};
}  // namespace

std::shared_ptr<LogService> make_log_service(log::WeakLoggerHandle logger, asio::any_io_executor executor,
                                             log::Span span) {
  return std::make_shared<LoggerLogService>(std::move(logger), std::move(executor), std::move(span));
}

ApiResult handle_log_request(const LogServiceContext& ctx, LogRequest request) {
  if (auto* s = std::get_if<RawSubscribeRequest>(&request)) return handle_log_subscribe(ctx, std::move(*s));
  return handle_log_cancel(ctx, std::get<CancelSubscribeRequest>(request));
}

}  // namespace morvane::host
