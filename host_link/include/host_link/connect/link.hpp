#pragma once
// What initialisation hands back, and the step from a finished handshake to a running actor.
#include "host_link/api/handle.hpp"
#include "host_link/api/stream.hpp"
#include "host_link/connect/handshake.hpp"
#include "logger/logger.hpp"

namespace morvane::host {

// The ApiHandle and the API actor's join handle. Default-constructible (a handle whose actor is
// already gone) so that it can be the result of an awaitable.
struct ModuleLink : StartedApi {
  ModuleLink();
  ModuleLink(StartedApi started) : StartedApi(std::move(started)) {}
};

// Starts the API actor on the stream, with the handshake's log subscriptions served through
// module logging.
ModuleLink start_link(ByteStreamPtr stream, HandshakeOutcome outcome, log::WeakLoggerHandle logger,
                      const log::Span& span);

}  // namespace morvane::host
