#pragma once
// Mailboxes: multi-producer, single-consumer channels, bounded or unbounded.
//
//   auto [tx, rx] = rt::channel<Msg>(10000);      // bounded
//   auto [tx, rx] = rt::unbounded_channel<Msg>();
//   co_await tx.send(m);    // waits while full; false once the receiver is gone
//   tx.try_send(m);         // never waits; any thread
//   tx.try_send_many(span); // as many as there is room for, under one lock and one wake-up
//   auto m = co_await rx.recv();   // nullopt once every sender is gone and the buffer is empty
//   auto n = co_await rx.recv_many(out, max);   // what is buffered, up to max; 0 at the end
//
// A receive that is cancelled (task abort, time-out) never takes a message.
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "runtime/detail/park.hpp"
#include "runtime/result.hpp"

namespace morvane::rt {

enum class TrySend { Ok, Full, Closed };
enum class RecvError { Closed, Timeout };

template <class T>
class Sender;
template <class T>
class WeakSender;
template <class T>
class Receiver;
template <class A, class B>
class SelectAccess;

namespace detail {

template <class T>
struct ChannelState {
  std::mutex m;
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 0;   // strong senders alive
  bool receiver_alive = true;
  NodePtr rx_waiter;
  std::deque<NodePtr> tx_waiters;

  bool has_room() const { return capacity == 0 || queue.size() < capacity; }
  bool rx_ready() const { return !queue.empty() || senders == 0; }

  // Each returns the node to fire after the lock is released.
  NodePtr take_rx_waiter() { return std::exchange(rx_waiter, nullptr); }
  NodePtr take_tx_waiter() {
    if (tx_waiters.empty()) return nullptr;
    auto n = std::move(tx_waiters.front());
    tx_waiters.pop_front();
    return n;
  }
  void remove_tx_waiter(const NodePtr& n) {
    for (auto it = tx_waiters.begin(); it != tx_waiters.end(); ++it) {
      if (*it == n) {
        tx_waiters.erase(it);
        return;
      }
    }
  }
};

inline void fire(const NodePtr& n) {
  if (n) n->fire(WakeReason::Notified);
}

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : st_(o.st_) { acquire(); }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      Sender tmp(o);
      swap(tmp);
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { release(); }
  void swap(Sender& o) noexcept { st_.swap(o.st_); }

  // Waits while the mailbox is full. False when the receiver is gone (the message is dropped).
  asio::awaitable<bool> send(T value) const {
    auto back = co_await send_or_return(std::move(value));
    co_return !back.has_value();
  }

  // As send, but a message the receiver can no longer take is handed back.
  asio::awaitable<std::optional<T>> send_or_return(T value) const {
    auto st = st_;
    for (;;) {
      detail::NodePtr wake;
      bool pushed = false;
      {
        std::lock_guard lk(st->m);
        if (!st->receiver_alive) co_return std::optional<T>(std::move(value));
        if (st->has_room()) {
          st->queue.push_back(std::move(value));
          wake = st->take_rx_waiter();
          pushed = true;
        }
      }
      if (pushed) {
        detail::fire(wake);
        co_return std::nullopt;
      }
      co_await detail::park(
          [st](const detail::NodePtr& n) {
            std::lock_guard lk(st->m);
            if (!st->receiver_alive || st->has_room()) return true;
            st->tx_waiters.push_back(n);
            return false;
          },
          [st](const detail::NodePtr& n) {
            std::lock_guard lk(st->m);
            st->remove_tx_waiter(n);
          });
    }
  }

  // As try_send, but a refused message (Full or Closed) is handed back with the reason.
  std::pair<TrySend, std::optional<T>> try_send_or_return(T value) const {
    detail::NodePtr wake;
    {
      std::lock_guard lk(st_->m);
      if (!st_->receiver_alive) return {TrySend::Closed, std::optional<T>(std::move(value))};
      if (!st_->has_room()) return {TrySend::Full, std::optional<T>(std::move(value))};
      st_->queue.push_back(std::move(value));
      wake = st_->take_rx_waiter();
    }
    detail::fire(wake);
    return {TrySend::Ok, std::nullopt};
  }

  TrySend try_send(T value) const {
    detail::NodePtr wake;
    {
      std::lock_guard lk(st_->m);
      if (!st_->receiver_alive) return TrySend::Closed;
      if (!st_->has_room()) return TrySend::Full;
      st_->queue.push_back(std::move(value));
      wake = st_->take_rx_waiter();
    }
    detail::fire(wake);
    return TrySend::Ok;
  }

  // Moves values from the front of `values` into the mailbox while there is room, in order;
  // returns how many went (the rest are left as they were) and Full or Closed when not all did.
  std::pair<TrySend, std::size_t> try_send_many(std::span<T> values) const {
    detail::NodePtr wake;
    std::size_t n = 0;
    TrySend r = TrySend::Ok;
    {
      std::lock_guard lk(st_->m);
      if (!st_->receiver_alive) return {TrySend::Closed, 0};
      while (n < values.size() && st_->has_room()) st_->queue.push_back(std::move(values[n++]));
      if (n < values.size()) r = TrySend::Full;
      if (n > 0) wake = st_->take_rx_waiter();
    }
    detail::fire(wake);
    return {r, n};
  }

  bool is_closed() const {
    std::lock_guard lk(st_->m);
    return !st_->receiver_alive;
  }
  WeakSender<T> weak() const { return WeakSender<T>(st_); }
  bool same_channel(const Sender& o) const { return st_ == o.st_; }

 private:
  friend class WeakSender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}  // already counted
  void acquire() {
    if (!st_) return;
    std::lock_guard lk(st_->m);
    ++st_->senders;
  }
  void release() {
    if (!st_) return;
    detail::NodePtr wake;
    {
      std::lock_guard lk(st_->m);
      if (--st_->senders == 0) wake = st_->take_rx_waiter();
    }
    detail::fire(wake);
    st_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class WeakSender {
 public:
  WeakSender() = default;
  // A strong sender while at least one strong sender is alive.
  std::optional<Sender<T>> upgrade() const {
    if (!st_) return std::nullopt;
    {
      std::lock_guard lk(st_->m);
      if (st_->senders == 0) return std::nullopt;
      ++st_->senders;
    }
    return Sender<T>(st_);
  }

 private:
  friend class Sender<T>;
  explicit WeakSender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // Every buffered message is delivered before the end (nullopt) is reported.
  asio::awaitable<std::optional<T>> recv() {
    auto st = st_;
    for (;;) {
      if (auto v = try_recv_impl(*st)) co_return std::move(*v);
      {
        std::lock_guard lk(st->m);
        if (st->queue.empty() && st->senders == 0) co_return std::nullopt;
      }
      co_await park_ready(st, std::nullopt);
    }
  }

  // As recv, with a time limit.
  asio::awaitable<Result<T, RecvError>> recv_until(std::chrono::steady_clock::time_point deadline) {
    auto st = st_;
    for (;;) {
      if (auto v = try_recv_impl(*st)) co_return std::move(*v);
      {
        std::lock_guard lk(st->m);
        if (st->queue.empty() && st->senders == 0) co_return Err(RecvError::Closed);
      }
      if (co_await park_ready(st, deadline) == detail::WakeReason::TimedOut) {
        if (auto v = try_recv_impl(*st)) co_return std::move(*v);
        co_return Err(RecvError::Timeout);
      }
    }
  }
  asio::awaitable<Result<T, RecvError>> recv_for(std::chrono::steady_clock::duration d) {
    return recv_until(std::chrono::steady_clock::now() + d);
  }

  std::optional<T> try_recv() { return try_recv_impl(*st_); }

  // Waits as recv does, then appends every buffered message, up to `max`, to `out` under one
  // lock. Returns how many; 0 once every sender is gone and the buffer is empty (or max is 0).
  // A cancelled wait takes nothing.
  asio::awaitable<std::size_t> recv_many(std::vector<T>& out, std::size_t max) {
    auto st = st_;
    if (max == 0) co_return 0;
    for (;;) {
      if (auto n = try_recv_many_impl(*st, out, max)) co_return n;
      {
        std::lock_guard lk(st->m);
        if (st->queue.empty() && st->senders == 0) co_return 0;
      }
      co_await park_ready(st, std::nullopt);
    }
  }
  // As recv_many, with a limit (none: no limit) kept by `source` or, without one, a steady
  // timer: Timeout when it passed with nothing buffered, Closed at the end.
  asio::awaitable<Result<std::size_t, RecvError>> recv_many_until(
      std::vector<T>& out, std::size_t max, std::optional<std::chrono::steady_clock::time_point> deadline,
      const detail::DeadlineSource* source = nullptr) {
    auto st = st_;
    for (;;) {
      if (auto n = try_recv_many_impl(*st, out, max)) co_return n;
      {
        std::lock_guard lk(st->m);
        if (st->queue.empty() && st->senders == 0) co_return Err(RecvError::Closed);
      }
      if (co_await park_ready(st, deadline, source) == detail::WakeReason::TimedOut) {
        if (auto n = try_recv_many_impl(*st, out, max)) co_return n;
        co_return Err(RecvError::Timeout);
      }
    }
  }
  // As recv_many without the wait: 0 when nothing is buffered.
  std::size_t try_recv_many(std::vector<T>& out, std::size_t max) { return try_recv_many_impl(*st_, out, max); }

  // True when every sender is gone and nothing is buffered.
  bool is_finished() const {
    std::lock_guard lk(st_->m);
    return st_->queue.empty() && st_->senders == 0;
  }
  std::size_t size() const {
    std::lock_guard lk(st_->m);
    return st_->queue.size();
  }

  // Refuses further sends; buffered messages can still be received.
  void close() {
    std::vector<detail::NodePtr> wake;
    {
      std::lock_guard lk(st_->m);
      st_->receiver_alive = false;
      wake.assign(st_->tx_waiters.begin(), st_->tx_waiters.end());
      st_->tx_waiters.clear();
    }
    for (auto& n : wake) detail::fire(n);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  template <class A, class B>
  friend class SelectAccess;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  static std::optional<T> try_recv_impl(detail::ChannelState<T>& st) {
    detail::NodePtr wake;
    std::optional<T> v;
    {
      std::lock_guard lk(st.m);
      if (st.queue.empty()) return std::nullopt;
      v.emplace(std::move(st.queue.front()));
      st.queue.pop_front();
      wake = st.take_tx_waiter();
    }
    detail::fire(wake);
    return v;
  }

  static std::size_t try_recv_many_impl(detail::ChannelState<T>& st, std::vector<T>& out, std::size_t max) {
    std::vector<detail::NodePtr> wake;
    std::size_t n = 0;
    {
      std::lock_guard lk(st.m);
      while (n < max && !st.queue.empty()) {
        out.push_back(std::move(st.queue.front()));
        st.queue.pop_front();
        ++n;
      }
      // One waiting sender per slot freed.
      for (std::size_t i = 0; i < n && !st.tx_waiters.empty(); ++i) wake.push_back(st.take_tx_waiter());
    }
    for (auto& w : wake) detail::fire(w);
    return n;
  }

  static asio::awaitable<detail::WakeReason> park_ready(
      std::shared_ptr<detail::ChannelState<T>> st, std::optional<std::chrono::steady_clock::time_point> deadline,
      const detail::DeadlineSource* source = nullptr) {
    return detail::park(
        [st](const detail::NodePtr& n) {
          std::lock_guard lk(st->m);
          if (st->rx_ready()) return true;
          st->rx_waiter = n;
          return false;
        },
        [st](const detail::NodePtr& n) {
          std::lock_guard lk(st->m);
          if (st->rx_waiter == n) st->rx_waiter = nullptr;
        },
        deadline, source);
  }

  void drop() {
    if (!st_) return;
    close();
    std::deque<T> dropped;
    {
      std::lock_guard lk(st_->m);
      dropped.swap(st_->queue);
    }
    st_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>();
  st->capacity = capacity;
  st->senders = 1;
  return {Sender<T>(st), Receiver<T>(st)};
}

// A bounded mailbox of `capacity` messages (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  return make_channel<T>(capacity == 0 ? 1 : capacity);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return make_channel<T>(0);
}

}  // namespace morvane::rt
