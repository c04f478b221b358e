// One TCP connection and EtherNet/IP session to a controller, shared by the tags on it.
//
// All state lives on the engine's I/O thread; `enqueue`, `shutdown` and `request_cancelled` are
// the entry points that other threads use. Requests that are queued while an exchange is on the
// wire go out together in one Multiple Service Packet when the session and the requests allow
// packing.
//
// An exchange whose requesters all gave up (abort, deadline, destroy) stops holding the session:
// the next one goes out at once and the abandoned one is remembered as an orphan, so that its
// late reply (matched by sender context, or by connected sequence count) is recognised and
// dropped. Controllers answer in order, so a reply also settles every orphan sent before it. A
// few orphans at most stay outstanding; beyond that the connection counts as stuck and is
// replaced. Some peers echo no key (the sender context of the RegisterSession in every reply,
// or a short SendUnitData layout without a sequence count): a reply whose key was never sent is
// the oldest outstanding request's, and on such a connection an abandoned exchange replaces the
// connection rather than leave an orphan nobody could recognise. A reply whose requesters all gave up half-way through its frame cannot be skipped:
// that connection is dropped and the next request opens a new one.
//
// A connection that fails to open, or dies on its first exchange, backs the session off
// (doubling up to a limit) before the next attempt.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio.hpp>

#include "proto/bytes.hpp"
#include "proto/cip.hpp"
#include "proto/eip.hpp"
#include "proto/protocol.hpp"

namespace morvane::plctag::engine {

struct Pending {
  Bytes message;
  size_t reply_estimate = 0;
  bool packable = false;
  // A creation's request: it waits through reconnection while the controller is out of reach
  // (others are told TIMEOUT as soon as an attempt to reach it fails).
  bool persistent = false;
  std::atomic<bool> cancelled{false};
  // Runs on the I/O thread with the outcome: a failure status, or OK and the CIP reply.
  std::function<void(int status, ByteSpan reply)> done;
};
using PendingPtr = std::shared_ptr<Pending>;

struct SessionTimings {
  // Establishing the TCP connection (the controller's network stack answers this, not its
  // application, so it is not slowed down by a busy controller).
  std::chrono::milliseconds connect_timeout{5000};
  // The longest wait for a controller's reply (RegisterSession, Forward Open, requests): a
  // reply slower than this fails with TIMEOUT whatever the caller's own timeout, as the library
  // does, so the module sees the same outcome with either.
  std::chrono::milliseconds exchange_timeout{2000};
  std::chrono::milliseconds backoff_min{100};
  std::chrono::milliseconds backoff_max{2000};
  // While backing off, a new request tries again once this long (and at least backoff_min) has
  // passed since the last attempt failed, so a controller that is back is found again within
  // about one poll rather than at the end of a long back-off.
  std::chrono::milliseconds reconnect_floor{250};
  // A connection without traffic for this long is closed, before the controller's own
  // inactivity timer drops it unannounced; the next request opens a new one.
  std::chrono::milliseconds idle_close{5000};
};

struct SessionCounters {
  std::atomic<uint64_t> exchanges{0};
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> connects{0};
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;
  // Abandoned exchanges that may stay unanswered on one connection.
  static constexpr size_t kMaxOrphans = 3;

  Session(asio::io_context& io, std::string host, uint16_t port, SessionParams params, SessionTimings timings);
  ~Session();
  void start();

  // Any thread.
  void enqueue(PendingPtr p);
  // Any thread: the last tag is gone; close the connection politely and end.
  void shutdown();
  // Any thread: a requester set `cancelled` on one of its requests.
  void request_cancelled();
  size_t max_request() const { return max_request_.load(std::memory_order_relaxed); }
  size_t max_reply() const { return max_reply_.load(std::memory_order_relaxed); }
  const SessionCounters& counters() const { return counters_; }

  // Called by the engine when the run loop has ended (for shutdown bookkeeping).
  std::function<void()> on_finished;

 private:
  asio::awaitable<void> run();
  asio::awaitable<int> connect();
  asio::awaitable<int> forward_open(bool large, uint32_t size);
  asio::awaitable<void> disconnect_politely();
  asio::awaitable<int> read_frame();
  asio::awaitable<int> write_frame(const Bytes& frame);
  asio::awaitable<int> timed(asio::awaitable<int> op, std::chrono::milliseconds limit);
  asio::awaitable<int> resolve_and_connect();
  using GivenUp = std::function<bool()>;
  asio::awaitable<int> await_readable(Clock::time_point deadline, const GivenUp& given_up);
  asio::awaitable<int> await_frame(Clock::time_point deadline, const GivenUp& given_up);
  asio::awaitable<int> transact(const Bytes& frame, bool connected_reply, uint64_t context,
                                std::chrono::milliseconds limit, const GivenUp& given_up, ByteSpan& cip);
  asio::awaitable<int> exchange(ByteSpan cip, const std::vector<PendingPtr>& batch, ByteSpan& reply);
  bool settle_orphan(uint64_t id);
  bool all_given_up(const std::vector<PendingPtr>& requests) const;
  void drain_inbox();
  std::vector<PendingPtr> take_batch();
  void dispatch(std::vector<PendingPtr>& batch, bool packed, int status, ByteSpan reply);
  void fail_queue(int status);
  // The controller is out of reach: requests other than creations fail with TIMEOUT.
  void fail_unreachable();
  void back_off();
  asio::awaitable<void> watch_frame(Clock::time_point deadline, const GivenUp& given_up);
  void close_socket();
  void set_limits(size_t connection_size);

  asio::io_context& io_;
  std::string host_;
  uint16_t port_;
  SessionParams params_;
  SessionTimings timings_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer wake_timer_;
  asio::steady_timer exchange_timer_;
  asio::steady_timer cancel_signal_;  // cancelled when a requester gives up
  std::atomic<bool> cancel_posted_{false};

  std::mutex inbox_mu_;
  std::vector<PendingPtr> inbox_;
  bool drain_posted_ = false;
  bool shutdown_requested_ = false;

  std::deque<PendingPtr> queue_;
  bool closing_ = false;
  bool connected_ = false;
  bool cip_connected_ = false;
  bool busy_ = false;
  uint64_t exchanges_on_connection_ = 0;
  uint8_t last_fo_general_ = 0;
  uint16_t last_fo_ext_ = 0;
  bool packing_ok_ = true;
  uint32_t session_handle_ = 0;
  uint64_t next_context_ = 1;
  cip::ConnectionParams conn_;
  uint32_t o2t_id_ = 0;
  uint16_t sequence_ = 0;
  // Sequence counts (connected) or sender contexts (unconnected) of abandoned exchanges, oldest
  // first, on the current connection.
  std::deque<uint64_t> orphans_;
  // False once a reply on this connection carried a key that was never sent.
  bool keys_echoed_ = true;
  GivenUp connect_given_up_;
  Clock::time_point retry_after_{};
  Clock::time_point last_failure_{};
  bool fresh_ = false;  // requests came in since the last attempt to connect
  std::chrono::milliseconds backoff_{0};
  std::atomic<size_t> max_request_;
  std::atomic<size_t> max_reply_;
  SessionCounters counters_;
  Bytes frame_body_;
  eip::Header frame_header_;
};

}  // namespace morvane::plctag::engine
