#pragma once
// One request/reply round trip with an actor: the message carries a one-shot reply sender made
// here, and the outcome says what happened when no answer came.
//
//   auto info = co_await rt::ask<DeviceInfoReply>(tag_list, [&](auto tx) { return DeviceInfo{name, std::move(tx)}; });
//   if (!info) ... info.error() is AskError::Closed (actor gone), NoReply (answer dropped) or TimedOut
#include <chrono>
#include <string_view>
#include <utility>

#include "runtime/actor.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/result.hpp"
#include "runtime/time.hpp"

namespace morvane::rt {

enum class AskError {
  Closed,    // the actor had ended: the message was not taken
  NoReply,   // the actor let the reply sender go unanswered
  TimedOut,  // no answer by the deadline (ask_until only)
};

constexpr std::string_view to_string(AskError e) {
  switch (e) {
    case AskError::Closed: return "actor has ended";
    case AskError::NoReply: return "no reply";
    case AskError::TimedOut: return "no reply in time";
  }
  return "";
}

// `make(OneshotSender<R>)` builds the message. Waits for room in the mailbox, then for the reply.
template <class R, class M, class Make>
asio::awaitable<Result<R, AskError>> ask(const ActorHandle<M>& to, Make make) {
  auto [tx, rx] = oneshot<R>();
  // A refused message comes back with its reply sender, which goes with it.
  if (!co_await to.send(make(std::move(tx)))) co_return Err(AskError::Closed);
  auto reply = co_await rx.recv();
  if (!reply) co_return Err(AskError::NoReply);
  co_return std::move(*reply);
}

// As ask, with the whole round trip bounded by `deadline` on `clock`. A reply that arrives after
// the deadline is dropped.
template <class R, class M, class Make>
asio::awaitable<Result<R, AskError>> ask_until(const Clock& clock, std::chrono::steady_clock::time_point deadline,
                                               const ActorHandle<M>& to, Make make) {
  auto r = co_await timeout_at(clock, deadline, ask<R>(to, std::move(make)));
  if (!r) co_return Err(AskError::TimedOut);
  co_return std::move(*r);
}

}  // namespace morvane::rt
