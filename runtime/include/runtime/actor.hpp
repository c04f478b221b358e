#pragma once
// An actor: a task that owns its state and reads a bounded mailbox, reached through a
// cloneable handle (the mailbox's sender plus the task's shared join handle).
//
//   auto h = rt::spawn_actor<Msg>(ex, 10000, [state](rt::Receiver<Msg> rx) -> asio::awaitable<void> {
//     while (auto m = co_await rx.recv()) { ... }
//   });
//   auto back = co_await h.send(msg);   // waits for room; Err(msg) once the actor has ended
//   h.try_send(msg);                    // never waits
//   h.abort();                          // any clone, any thread
//
// The task ends when every handle (every sender) is gone, or on abort.
#include <cstddef>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "runtime/mailbox.hpp"
#include "runtime/result.hpp"
#include "runtime/task.hpp"

namespace morvane::rt {

template <class M>
class ActorHandle {
 public:
  ActorHandle() = default;
  ActorHandle(Sender<M> tx, JoinHandle<void> task) : tx_(std::move(tx)), task_(std::move(task)) {}

  // Waits while the mailbox is full. A message the actor can no longer take comes back as the error.
  asio::awaitable<Result<void, M>> send(M m) const {
    if (!tx_) co_return Err(std::move(m));
    auto back = co_await tx_->send_or_return(std::move(m));
    if (back) co_return Err(std::move(*back));
    co_return ok();
  }

  // Never waits: Full or Closed when refused (the message is dropped).
  TrySend try_send(M m) const { return tx_ ? tx_->try_send(std::move(m)) : TrySend::Closed; }
  // As try_send, handing a refused message back.
  std::pair<TrySend, std::optional<M>> try_send_or_return(M m) const {
    if (!tx_) return {TrySend::Closed, std::optional<M>(std::move(m))};
    return tx_->try_send_or_return(std::move(m));
  }

  // Cancels the actor's task at its next wait; safe from any clone, any thread, many times.
  void abort() const { task_.abort(); }
  bool is_finished() const { return task_.is_finished(); }
  bool valid() const { return tx_.has_value(); }

  asio::awaitable<Result<Unit, JoinError>> join() const { return task_.join(); }
  const JoinHandle<void>& task() const { return task_; }
  // The mailbox's sender (a strong one: holding it keeps the actor alive).
  const Sender<M>& sender() const { return *tx_; }
  // Lets go of this handle (sender and join handle); the actor ends once every handle has.
  void release() {
    tx_.reset();
    task_ = {};
  }

 private:
  std::optional<Sender<M>> tx_;
  JoinHandle<void> task_;
};

namespace detail {
// The coroutine frame owns `body`, so a coroutine lambda's captures live as long as its task.
template <class M, class Body>
asio::awaitable<void> run_actor(Body body, Receiver<M> rx) {
  co_await body(std::move(rx));
}
}  // namespace detail

// Makes a mailbox of `capacity` messages and spawns `body(receiver)` on `ex`.
// `body` is any callable taking Receiver<M> and returning asio::awaitable<void>; it is kept
// alive until the task ends, so a capturing coroutine lambda is safe.
template <class M, class Ex, class Body>
ActorHandle<M> spawn_actor(const Ex& ex, std::size_t capacity, Body body) {
  auto [tx, rx] = channel<M>(capacity);
  auto task = spawn(ex, detail::run_actor<M, Body>(std::move(body), std::move(rx)));
  return ActorHandle<M>(std::move(tx), std::move(task));
}

}  // namespace morvane::rt
