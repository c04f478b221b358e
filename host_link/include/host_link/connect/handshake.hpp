#pragma once
// Version negotiation and the version-1 handshake over an open stream.
//
//   auto r = co_await negotiate(stream, name, blob, span);
//   if (r) start the API actor with r->subscriptions and r->leftover (the first API bytes).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "host_link/api/error.hpp"
#include "host_link/api/messages.hpp"
#include "host_link/api/stream.hpp"
#include "logger/log.hpp"

namespace morvane::host {

struct HandshakeOutcome {
  std::vector<SubscribeRequest> subscriptions;  // the HsResponse
  std::vector<std::uint8_t> leftover;           // bytes read past the response frame
  log::Span span;                               // the handshake's innermost span: the actor's parent
};

// Decodes one handshake response frame body (after its length): entry count, then entries of
// a u32 id and a Value. Entries that do not validate are dropped.
HostResult<std::vector<SubscribeRequest>> decode_handshake_response_body(std::span<const std::uint8_t> body);

// "HsResponse([...])"
std::string hs_response_debug(const std::vector<SubscribeRequest>& subs);

// Negotiation, then for major version 1 the handshake. Logs as the module does; the errors are
// HostApiError values for the caller to turn fatal.
asio::awaitable<HostResult<HandshakeOutcome>> negotiate(ByteStream& stream, std::string_view name,
                                                        std::span<const std::uint8_t> blob, const log::Span& parent);

}  // namespace morvane::host
