#include "host_link/connect/link.hpp"

namespace morvane::host {

ModuleLink start_link(ByteStreamPtr stream, HandshakeOutcome outcome, log::WeakLoggerHandle logger,
                      const log::Span& span) {
  (void)outcome;
  (void)logger;
  (void)span;
  return ModuleLink{std::move(stream)};
}

}  // namespace morvane::host
