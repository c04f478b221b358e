#pragma once
// What initialisation hands back, and the step from a finished handshake to a running actor.
#include <string>

#include "host_link/api/stream.hpp"
#include "host_link/connect/handshake.hpp"
#include "logger/logger.hpp"

namespace morvane::host {

struct ModuleLink {
  // Filled in once the API actor exists.
  ByteStreamPtr stream;
};

ModuleLink start_link(ByteStreamPtr stream, HandshakeOutcome outcome, log::WeakLoggerHandle logger,
                      const log::Span& span);

}  // namespace morvane::host
