#pragma once
// A fair select of two mailboxes: waits until either has a message (or has ended),
// then takes from one of the ready ones, chosen at random when both are. A message
// is only taken by the branch that is returned, so nothing is ever lost.
#include <optional>
#include <variant>

#include "runtime/mailbox.hpp"

namespace morvane::rt {

namespace detail {
bool coin_flip();
}

template <class A, class B>
class SelectAccess {
 public:
  static asio::awaitable<std::variant<std::optional<A>, std::optional<B>>> select(Receiver<A>& a, Receiver<B>& b) {
    auto sa = a.st_;
    auto sb = b.st_;
    for (;;) {
      bool ra, rb;
      {
        std::lock_guard lk(sa->m);
        ra = sa->rx_ready();
      }
      {
        std::lock_guard lk(sb->m);
        rb = sb->rx_ready();
      }
      if (ra && rb) (detail::coin_flip() ? rb : ra) = false;
      if (ra) {
        if (auto v = Receiver<A>::try_recv_impl(*sa)) co_return std::variant<std::optional<A>, std::optional<B>>(std::in_place_index<0>, std::move(v));
        std::lock_guard lk(sa->m);
        if (sa->queue.empty() && sa->senders == 0)
          co_return std::variant<std::optional<A>, std::optional<B>>(std::in_place_index<0>, std::nullopt);
        continue;
      }
      if (rb) {
        if (auto v = Receiver<B>::try_recv_impl(*sb)) co_return std::variant<std::optional<A>, std::optional<B>>(std::in_place_index<1>, std::move(v));
        std::lock_guard lk(sb->m);
        if (sb->queue.empty() && sb->senders == 0)
          co_return std::variant<std::optional<A>, std::optional<B>>(std::in_place_index<1>, std::nullopt);
        continue;
      }
      // One node registered with both mailboxes; whichever becomes ready fires it.
      co_await detail::park(
          [sa, sb](const NodePtr& n) {
            std::scoped_lock lk(sa->m, sb->m);
            if (sa->rx_ready() || sb->rx_ready()) return true;
            sa->rx_waiter = n;
            sb->rx_waiter = n;
            return false;
          },
          [sa, sb](const NodePtr& n) {
            std::scoped_lock lk(sa->m, sb->m);
            if (sa->rx_waiter == n) sa->rx_waiter = nullptr;
            if (sb->rx_waiter == n) sb->rx_waiter = nullptr;
          });
    }
  }
  using NodePtr = detail::NodePtr;
};

// Which of two mailboxes delivered; nullopt in the chosen slot means that mailbox has ended.
template <class A, class B>
asio::awaitable<std::variant<std::optional<A>, std::optional<B>>> select(Receiver<A>& a, Receiver<B>& b) {
  return SelectAccess<A, B>::select(a, b);
}

}  // namespace morvane::rt
