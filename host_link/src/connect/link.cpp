#include "host_link/connect/link.hpp"

#include "host_link/log_service.hpp"

namespace morvane::host {

namespace {
StartedApi detached_api() {
  auto [tx, rx] = rt::unbounded_channel<ActorCommand>();
  return StartedApi{ApiActorJoin{}, ApiHandle(std::move(tx), std::make_shared<OutgoingTagIds>())};
}
}  // namespace

ModuleLink::ModuleLink() : StartedApi(detached_api()) {}

ModuleLink start_link(ByteStreamPtr stream, HandshakeOutcome outcome, log::WeakLoggerHandle logger,
                      const log::Span& span) {
  auto ex = stream->get_executor();
  ApiActorOptions options;
  options.leftover = std::move(outcome.leftover);
  options.initial_subscriptions = std::move(outcome.subscriptions);
  // The actor and the log subscriptions of the handshake live inside the handshake's spans.
  const log::Span& parent = outcome.span ? outcome.span : span;
  options.log_service = make_log_service(std::move(logger), ex, parent);
  options.parent_span = parent;
  return start_api_actor(std::move(stream), std::move(options));
}

}  // namespace morvane::host
