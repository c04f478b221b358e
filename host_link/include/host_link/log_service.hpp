#pragma once
// The log service's runtime: a node's log subscription becomes a LoggerHandle subscription
// plus one forwarding task that posts each record to the API actor as a Log event.
//
// The API actor gets it as its LogService:
//   options.log_service = make_log_service(weak_logger, executor, span);   // start_api_actor
// and calls subscribe(sub, weak_self, span) for the handshake's subscriptions and the node's requests,
// cancel(id) for the node's cancellations. handle_log_request() answers a whole Log request for
// a dispatcher of its own. Nothing here waits on the logger or the node.
#include <cstdint>
#include <functional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "host_link/api/handle.hpp"
#include "host_link/api/messages.hpp"
#include "logger/log.hpp"
#include "logger/logger.hpp"
#include "runtime/mailbox.hpp"
#include "runtime/result.hpp"

namespace morvane::host {

// Result of posting one event to the actor.
enum class PostResult {
  Posted,
  NoSender,  // every ApiHandle is gone (the weak sender no longer upgrades)
  Closed,    // the actor has ended
};
using EventPoster = std::function<PostResult(OutgoingEvent)>;

struct LogServiceContext {
  log::WeakLoggerHandle logger;
  EventPoster post;
  asio::any_io_executor executor;
  log::Span span;  // parent of the subscribe_log spans
};

// "SubscribeRequest { id: 7, level_filter: 2, message_filter: None, name_filter: None }"
std::string subscribe_request_debug(const SubscribeRequest& s);

// Registers the subscription and starts its forwarding task. The error text has been logged.
Result<void, std::string> subscribe_log(const LogServiceContext& ctx, const SubscribeRequest& sub);

// The whole answer to a Log request of the node.
ApiResult handle_log_subscribe(const LogServiceContext& ctx, RawSubscribeRequest request);
ApiResult handle_log_cancel(const LogServiceContext& ctx, const CancelSubscribeRequest& request);
ApiResult handle_log_request(const LogServiceContext& ctx, LogRequest request);

// The actor's LogService over module logging's handle (kept weak). Forwarding tasks run on
// `executor`; their spans are children of `span`.
std::shared_ptr<LogService> make_log_service(log::WeakLoggerHandle logger, asio::any_io_executor executor,
                                             log::Span span);

// A poster over the actor's weak command sender.
EventPoster actor_event_poster(rt::WeakSender<ActorCommand> actor);

// Forwards every record of one subscription until its channel closes or the actor is gone.
asio::awaitable<void> log_subscriber_task(rt::Receiver<log::LogEvent> records, EventPoster post,
                                          std::uint32_t id, log::Span span);

}  // namespace morvane::host
