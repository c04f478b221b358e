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
  // As select, but an input that has ended is left out and the wait goes on on the other;
  // nullopt only once both have ended.
  static asio::awaitable<std::optional<std::variant<A, B>>> select_live(Receiver<A>& a, Receiver<B>& b) {
    auto sa = a.st_;
    auto sb = b.st_;
    for (;;) {
      bool ha, hb, ea, eb;
      {
        std::lock_guard lk(sa->m);
        ha = !sa->queue.empty();
        ea = !ha && sa->senders == 0;
      }
      {
        std::lock_guard lk(sb->m);
        hb = !sb->queue.empty();
        eb = !hb && sb->senders == 0;
      }
      if (ea && eb) co_return std::nullopt;
      if (ha && hb) (detail::coin_flip() ? hb : ha) = false;
      if (ha) {
        if (auto v = Receiver<A>::try_recv_impl(*sa)) co_return std::variant<A, B>(std::in_place_index<0>, std::move(*v));
        continue;
      }
      if (hb) {
        if (auto v = Receiver<B>::try_recv_impl(*sb)) co_return std::variant<A, B>(std::in_place_index<1>, std::move(*v));
        continue;
      }
      // Wait only on the inputs that are still live; an ended one would wake us at once.
      co_await detail::park(
          [sa, sb, ea, eb](const NodePtr& n) {
            std::scoped_lock lk(sa->m, sb->m);
            bool ready_a = !sa->queue.empty() || (!ea && sa->senders == 0);
            bool ready_b = !sb->queue.empty() || (!eb && sb->senders == 0);
            if (ready_a || ready_b) return true;
            if (!ea) sa->rx_waiter = n;
            if (!eb) sb->rx_waiter = n;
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

// Which mailbox delivered, waiting on the live one while the other has ended; nullopt once
// both have ended. Only the returned branch's message is taken.
template <class A, class B>
asio::awaitable<std::optional<std::variant<A, B>>> select_live(Receiver<A>& a, Receiver<B>& b) {
  return SelectAccess<A, B>::select_live(a, b);
}

}  // namespace morvane::rt
