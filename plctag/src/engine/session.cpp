#include "engine/session.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <random>

#include "plctag/libplctag_api.h"
#include "proto/status.hpp"

namespace morvane::plctag::engine {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr uint8_t kMessageRouter[] = {0x20, 0x02, 0x24, 0x01};
constexpr uint16_t kVendorId = 0x4D56;

// A packed request the controller found no room for: a bare partial (0x06 without data) or
// "reply data too large" (0x11). Alone in a packet it gets its real answer.
bool no_room_in_packet(ByteSpan part) {
  cip::Reply r;
  if (!cip::parse_reply(part, r)) return false;
  return (r.general == 0x06 && r.data.empty()) || r.general == 0x11;
}

uint32_t random_u32() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return gen();
}

}  // namespace

Session::Session(asio::io_context& io, std::string host, uint16_t port, SessionParams params, SessionTimings timings)
    : io_(io), host_(std::move(host)), port_(port), params_(std::move(params)), timings_(timings), socket_(io),
      wake_timer_(io), exchange_timer_(io), cancel_signal_(io) {
  set_limits(params_.small_fo_size);
  conn_.connection_path = params_.route;
  conn_.connection_path.insert(conn_.connection_path.end(), std::begin(kMessageRouter), std::end(kMessageRouter));
  conn_.vendor_id = kVendorId;
  conn_.originator_serial = random_u32();
}

Session::~Session() = default;

void Session::start() {
  asio::co_spawn(io_, run(), asio::detached);
}

void Session::set_limits(size_t connection_size) {
  if (params_.connected) {
    max_request_ = connection_size - 2;  // the sequence count travels in the same data item
    max_reply_ = connection_size - 2;
  } else {
    size_t wrap = params_.route.empty() ? 0 : 12 + params_.route.size();
    max_request_ = params_.unconnected_size - wrap;
    max_reply_ = params_.unconnected_size;
  }
}

void Session::enqueue(PendingPtr p) {
  bool post = false;
  {
    std::lock_guard lock(inbox_mu_);
    inbox_.push_back(std::move(p));
    post = !drain_posted_;
    drain_posted_ = true;
  }
  if (post) asio::post(io_, [self = shared_from_this()] { self->drain_inbox(); });
}

void Session::shutdown() {
  bool post = false;
  {
    std::lock_guard lock(inbox_mu_);
    shutdown_requested_ = true;
    post = !drain_posted_;
    drain_posted_ = true;
  }
  if (post) asio::post(io_, [self = shared_from_this()] { self->drain_inbox(); });
}

void Session::request_cancelled() {
  if (cancel_posted_.exchange(true)) return;
  asio::post(io_, [self = shared_from_this()] {
    self->cancel_posted_.store(false);
    self->cancel_signal_.cancel();
  });
}

void Session::drain_inbox() {
  std::vector<PendingPtr> in;
  bool stop = false;
  {
    std::lock_guard lock(inbox_mu_);
    in.swap(inbox_);
    drain_posted_ = false;
    stop = shutdown_requested_;
  }
  if (!in.empty()) fresh_ = true;
  for (auto& p : in) queue_.push_back(std::move(p));
  if (stop && !closing_) {
    closing_ = true;
    // An exchange on the wire is let finish (it is bounded), so the connection can still be
    // closed with a Forward Close rather than left to time out in the controller.
    if (!busy_) exchange_timer_.cancel();
    cancel_signal_.cancel();
  }
  wake_timer_.cancel();
}

void Session::close_socket() {
  asio::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  connected_ = false;
  cip_connected_ = false;
  orphans_.clear();
  keys_echoed_ = true;
}

bool Session::all_given_up(const std::vector<PendingPtr>& requests) const {
  if (closing_) return true;
  for (const auto& p : requests)
    if (!p->cancelled.load()) return false;
  return true;
}

bool Session::settle_orphan(uint64_t id) {
  auto it = std::find(orphans_.begin(), orphans_.end(), id);
  if (it == orphans_.end()) return false;
  // Replies come in order: the ones sent before it are answered or lost.
  orphans_.erase(orphans_.begin(), it + 1);
  return true;
}

void Session::fail_queue(int status) {
  std::deque<PendingPtr> q;
  q.swap(queue_);
  for (auto& p : q)
    if (!p->cancelled.load()) p->done(status, {});
}

void Session::fail_unreachable() {
  std::deque<PendingPtr> q;
  q.swap(queue_);
  for (auto& p : q) {
    if (p->cancelled.load()) continue;
    if (p->persistent) queue_.push_back(std::move(p));
    else p->done(PLCTAG_ERR_TIMEOUT, {});
  }
}

void Session::back_off() {
  backoff_ = backoff_.count() == 0 ? timings_.backoff_min : std::min(backoff_ * 2, timings_.backoff_max);
  last_failure_ = Clock::now();
  retry_after_ = last_failure_ + backoff_;
  fresh_ = false;
}

asio::awaitable<int> Session::timed(asio::awaitable<int> op, std::chrono::milliseconds limit) {
  exchange_timer_.expires_after(limit);
  auto r = co_await (std::move(op) || exchange_timer_.async_wait(use_tuple));
  if (r.index() == 0) co_return std::get<0>(r);
  co_return closing_ ? PLCTAG_ERR_ABORT : PLCTAG_ERR_TIMEOUT;
}

asio::awaitable<int> Session::write_frame(const Bytes& frame) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(frame), use_tuple);
  co_return ec ? PLCTAG_ERR_BAD_CONNECTION : PLCTAG_STATUS_OK;
}

asio::awaitable<int> Session::read_frame() {
  std::array<uint8_t, eip::kHeaderSize> head{};
  auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(head), use_tuple);
  if (ec) co_return PLCTAG_ERR_BAD_CONNECTION;
  frame_header_ = eip::parse_header(head);
  frame_body_.resize(frame_header_.length);
  if (frame_header_.length > 0) {
    auto [ec2, n2] = co_await asio::async_read(socket_, asio::buffer(frame_body_), use_tuple);
    if (ec2) co_return PLCTAG_ERR_BAD_CONNECTION;
  }
  co_return PLCTAG_STATUS_OK;
}

asio::awaitable<int> Session::resolve_and_connect() {
  asio::ip::tcp::resolver resolver(io_);
  auto [ec, endpoints] = co_await resolver.async_resolve(host_, std::to_string(port_), use_tuple);
  if (ec) co_return PLCTAG_ERR_BAD_GATEWAY;
  auto [ec2, ep] = co_await asio::async_connect(socket_, endpoints, use_tuple);
  if (ec2) co_return PLCTAG_ERR_BAD_CONNECTION;
  asio::error_code ignore;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignore);
  co_return PLCTAG_STATUS_OK;
}

// Waits until a frame can be read without cancelling a read halfway through it, so that a wait
// given up leaves the stream at a frame boundary.
asio::awaitable<int> Session::await_readable(Clock::time_point deadline, const GivenUp& given_up) {
  while (true) {
    if (given_up && given_up()) co_return PLCTAG_ERR_ABORT;
    if (Clock::now() >= deadline) co_return PLCTAG_ERR_TIMEOUT;
    exchange_timer_.expires_at(deadline);
    cancel_signal_.expires_at(Clock::time_point::max());
    auto r = co_await (socket_.async_wait(asio::ip::tcp::socket::wait_read, use_tuple) ||
                       cancel_signal_.async_wait(use_tuple) || exchange_timer_.async_wait(use_tuple));
    if (r.index() == 0) co_return std::get<0>(std::get<0>(r)) ? PLCTAG_ERR_BAD_CONNECTION : PLCTAG_STATUS_OK;
    if (r.index() == 2) co_return closing_ ? PLCTAG_ERR_ABORT : PLCTAG_ERR_TIMEOUT;
    // A requester gave up something: look again.
  }
}

// Ends at `deadline`, or a short grace after every requester has given up (a live peer sends
// the rest of a frame at once; one that stops half-way holds nobody for long).
asio::awaitable<void> Session::watch_frame(Clock::time_point deadline, const GivenUp& given_up) {
  constexpr auto kGrace = std::chrono::milliseconds(100);
  while (true) {
    if (given_up && given_up()) deadline = std::min(deadline, Clock::now() + kGrace);
    exchange_timer_.expires_at(deadline);
    cancel_signal_.expires_at(Clock::time_point::max());
    auto r = co_await (exchange_timer_.async_wait(use_tuple) || cancel_signal_.async_wait(use_tuple));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;  // the frame came
    if (r.index() == 0) co_return;
    // A requester gave something up: look again.
  }
}

asio::awaitable<int> Session::await_frame(Clock::time_point deadline, const GivenUp& given_up) {
  int st = co_await await_readable(deadline, given_up);
  if (st != PLCTAG_STATUS_OK) co_return st;
  // The frame has begun to arrive; the rest follows at once from a live peer. If it stops
  // half-way and every requester gives up, the stream cannot be resynchronised: the connection
  // is dropped, so that the next request goes out at once on a new one.
  auto r = co_await (read_frame() ||
                     watch_frame(std::max(deadline, Clock::now() + std::chrono::milliseconds(1000)), given_up));
  if (r.index() == 0) co_return std::get<0>(r);
  close_socket();
  co_return closing_ || (given_up && given_up()) ? PLCTAG_ERR_ABORT : PLCTAG_ERR_TIMEOUT;
}

// Sends one frame and waits for its reply: PLCTAG_ERR_ABORT once `given_up` holds (the stream
// stays usable; the caller keeps the reply's key as an orphan), TIMEOUT after `limit`.
asio::awaitable<int> Session::transact(const Bytes& frame, bool connected_reply, uint64_t context,
                                       std::chrono::milliseconds limit, const GivenUp& given_up, ByteSpan& cip) {
  const auto deadline = Clock::now() + limit;
  int st = co_await timed(write_frame(frame), limit);
  if (st != PLCTAG_STATUS_OK) co_return st;
  while (true) {
    st = co_await await_frame(deadline, given_up);
    if (st != PLCTAG_STATUS_OK) co_return st;
    const auto m = eip::match_reply(frame_header_, frame_body_, connected_reply, conn_.t2o_connection_id,
                                    connected_reply ? sequence_ : context);
    eip::ReplyMatch::Kind kind = m.kind;
    if (kind == eip::ReplyMatch::Late || kind == eip::ReplyMatch::Unkeyed) {
      if (kind == eip::ReplyMatch::Late && settle_orphan(m.key)) continue;  // an abandoned request's: dropped
      // The full connected layout always carries a sequence count: one nobody sent marks a
      // spoilt reply, not a peer that echoes none.
      if (kind == eip::ReplyMatch::Late && connected_reply) continue;
      // A key nobody sent: a peer that does not echo it. Replies come in order, so the frame
      // answers the oldest request still outstanding, the awaited one when no orphan is left.
      keys_echoed_ = false;
      if (!orphans_.empty()) {
        orphans_.pop_front();
        continue;
      }
      kind = m.status == PLCTAG_STATUS_OK ? eip::ReplyMatch::Reply : eip::ReplyMatch::Failed;
    }
    switch (kind) {
      case eip::ReplyMatch::Skip:
      case eip::ReplyMatch::Late:
      case eip::ReplyMatch::Unkeyed: continue;
      case eip::ReplyMatch::Failed:
        if (!connected_reply) orphans_.clear();  // its context matched: the earlier ones are done
        co_return m.status;
      case eip::ReplyMatch::Reply:
        orphans_.clear();
        cip = m.cip;
        co_return PLCTAG_STATUS_OK;
    }
  }
}

asio::awaitable<int> Session::forward_open(bool large, uint32_t size) {
  conn_.t2o_connection_id = random_u32();
  conn_.connection_serial = static_cast<uint16_t>(random_u32());
  conn_.size = size;
  Bytes request = cip::build_forward_open(conn_, large);
  const uint64_t ctx = next_context_++;
  Bytes frame = eip::build_send_rr_data(session_handle_, ctx, request);
  ByteSpan reply;
  int st = co_await transact(frame, false, ctx, timings_.exchange_timeout, connect_given_up_, reply);
  last_fo_general_ = 0;
  last_fo_ext_ = 0;
  if (st != PLCTAG_STATUS_OK) co_return st;
  cip::ForwardOpenResult fo;
  cip::Reply r;
  st = cip::parse_forward_open_reply(reply, fo, r);
  last_fo_general_ = r.general;
  last_fo_ext_ = r.extended().empty() ? 0 : r.extended()[0];
  if (st != PLCTAG_STATUS_OK) co_return st;
  o2t_id_ = fo.o2t_connection_id;
  conn_.t2o_connection_id = fo.t2o_connection_id;
  cip_connected_ = true;
  set_limits(size);
  co_return PLCTAG_STATUS_OK;
}

asio::awaitable<int> Session::connect() {
  // The attempt is made for the requests waiting now; once they have all given up, it ends
  // (a later request starts afresh rather than inherit a wait that may never be answered).
  std::vector<PendingPtr> waiting(queue_.begin(), queue_.end());
  connect_given_up_ = [this, waiting = std::move(waiting)] { return all_given_up(waiting); };
  counters_.connects++;
  close_socket();
  set_limits(params_.small_fo_size);
  socket_ = asio::ip::tcp::socket(io_);
  int st = co_await timed(resolve_and_connect(), timings_.connect_timeout);
  if (st != PLCTAG_STATUS_OK) co_return st == PLCTAG_ERR_TIMEOUT ? PLCTAG_ERR_BAD_CONNECTION : st;

  st = co_await timed(write_frame(eip::build_register_session()), timings_.connect_timeout);
  if (st != PLCTAG_STATUS_OK) co_return st;
  // The controller's own answers may take as long as its requests do.
  st = co_await await_frame(Clock::now() + timings_.exchange_timeout, connect_given_up_);
  if (st != PLCTAG_STATUS_OK) co_return st;
  if (!eip::parse_register_reply(frame_header_, frame_body_, session_handle_)) co_return PLCTAG_ERR_BAD_CONNECTION;

  if (params_.connected) {
    st = PLCTAG_ERR_UNSUPPORTED;
    if (params_.large_fo_size > 0) st = co_await forward_open(true, params_.large_fo_size);
    const bool refused_large = params_.large_fo_size == 0 || last_fo_general_ == 0x08 ||
                               (last_fo_general_ == 0x01 && last_fo_ext_ == 0x0109);
    if (st != PLCTAG_STATUS_OK && refused_large) st = co_await forward_open(false, params_.small_fo_size);
    if (st != PLCTAG_STATUS_OK) co_return st;
    sequence_ = static_cast<uint16_t>(random_u32());
  }
  connected_ = true;
  exchanges_on_connection_ = 0;
  co_return PLCTAG_STATUS_OK;
}

asio::awaitable<void> Session::disconnect_politely() {
  if (cip_connected_) {
    Bytes request = cip::build_forward_close(conn_);
    const uint64_t ctx = next_context_++;
    Bytes frame = eip::build_send_rr_data(session_handle_, ctx, request);
    ByteSpan reply;
    // The ordinary limit would hold up shutdown; a short grace is enough for a live peer.
    const GivenUp never;
    co_await transact(frame, false, ctx, std::chrono::milliseconds(500), never, reply);
  }
  if (socket_.is_open()) {
    Bytes bye = eip::build_unregister_session(session_handle_);
    asio::error_code ec;
    asio::write(socket_, asio::buffer(bye), ec);
  }
  co_return;
}

asio::awaitable<int> Session::exchange(ByteSpan cip_message, const std::vector<PendingPtr>& batch, ByteSpan& reply) {
  const GivenUp given_up = [this, &batch] { return all_given_up(batch); };
  uint64_t key;
  Bytes frame;
  if (params_.connected) {
    key = ++sequence_;
    frame = eip::build_send_unit_data(session_handle_, o2t_id_, sequence_, cip_message);
  } else {
    key = next_context_++;
    frame = params_.route.empty()
                ? eip::build_send_rr_data(session_handle_, key, cip_message)
                : eip::build_send_rr_data(session_handle_, key, cip::wrap_unconnected_send(cip_message, params_.route));
  }
  int st = co_await transact(frame, params_.connected, key, timings_.exchange_timeout, given_up, reply);
  if (st == PLCTAG_ERR_ABORT) {
    // A late reply from a peer that echoes no key could not be told from the next one's (and
    // one that never comes would shift every answer after it): a new connection instead.
    if (keys_echoed_) orphans_.push_back(key);
    else close_socket();
  }
  co_return st;
}

std::vector<PendingPtr> Session::take_batch() {
  std::vector<PendingPtr> batch;
  while (!queue_.empty() && queue_.front()->cancelled.load()) queue_.pop_front();
  if (queue_.empty()) return batch;
  batch.push_back(std::move(queue_.front()));
  queue_.pop_front();
  const Pending& first = *batch.front();
  if (!params_.packing || !packing_ok_ || !first.packable) return batch;
  const size_t max_req = max_request(), max_rep = max_reply();
  size_t req = cip::kMspRequestOverhead + cip::kMspPerItem + first.message.size();
  size_t rep = cip::kMspReplyOverhead + cip::kMspPerItem + first.reply_estimate;
  if (req > max_req || rep > max_rep) return batch;
  while (!queue_.empty()) {
    const PendingPtr& p = queue_.front();
    if (p->cancelled.load()) {
      queue_.pop_front();
      continue;
    }
    if (!p->packable) break;
    size_t nreq = req + cip::kMspPerItem + p->message.size();
    size_t nrep = rep + cip::kMspPerItem + p->reply_estimate;
    if (nreq > max_req || nrep > max_rep) break;
    req = nreq;
    rep = nrep;
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return batch;
}

void Session::dispatch(std::vector<PendingPtr>& batch, bool packed, int status, ByteSpan reply) {
  counters_.exchanges++;
  counters_.requests += batch.size();
  auto fail_all = [&batch](int st) {
    for (auto& p : batch)
      if (!p->cancelled.load()) p->done(st, {});
  };
  if (status != PLCTAG_STATUS_OK) return fail_all(status);
  if (!params_.connected && !params_.route.empty()) {
    // A route that could not be followed comes back as the Connection Manager's own answer.
    const uint8_t sent = packed ? cip::kMultipleServicePacket : batch[0]->message.empty() ? 0 : batch[0]->message[0];
    cip::Reply r;
    // The library hears no answer from a target it cannot reach: TIMEOUT, as for a missing slot.
    // (Read Tag Fragmented shares the service code; only the Connection Manager answers it with
    // a connection failure.)
    if (cip::parse_reply(reply, r) && r.service == (cip::kUnconnectedSend | 0x80) && r.general != 0 &&
        (sent != cip::kUnconnectedSend || r.general == 0x01))
      return fail_all(PLCTAG_ERR_TIMEOUT);
  }
  if (!packed) {
    if (!batch[0]->cancelled.load()) batch[0]->done(PLCTAG_STATUS_OK, reply);
    return;
  }
  cip::Reply r;
  if (!cip::parse_reply(reply, r) || r.service != (cip::kMultipleServicePacket | 0x80)) return fail_all(PLCTAG_ERR_BAD_REPLY);
  if (r.general == 0x08) {
    // The controller takes no packets: send these one by one from now on.
    packing_ok_ = false;
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) queue_.push_front(std::move(*it));
    return;
  }
  auto send_alone = [this](std::vector<PendingPtr>& again) {
    for (auto it = again.rbegin(); it != again.rend(); ++it) {
      (*it)->packable = false;
      queue_.push_front(std::move(*it));
    }
  };
  // The packet's answer as a whole did not fit: each request again on its own.
  if (r.general == 0x06 || r.general == 0x11) return send_alone(batch);
  if (r.general != 0 && r.general != 0x1E) return fail_all(cip_status_to_plctag(r.general, r.extended()));
  std::vector<ByteSpan> parts;
  if (!cip::split_msp_reply(r.data, batch.size(), parts)) return fail_all(PLCTAG_ERR_BAD_REPLY);
  std::vector<PendingPtr> again;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (batch[i]->cancelled.load()) continue;
    if (no_room_in_packet(parts[i])) again.push_back(std::move(batch[i]));
    else batch[i]->done(PLCTAG_STATUS_OK, parts[i]);
  }
  send_alone(again);
}

asio::awaitable<void> Session::run() {
  auto self = shared_from_this();
  while (true) {
    while (!queue_.empty() && queue_.front()->cancelled.load()) queue_.pop_front();
    if (closing_) break;
    if (queue_.empty()) {
      wake_timer_.expires_at(connected_ ? Clock::now() + timings_.idle_close : Clock::time_point::max());
      auto [ec] = co_await wake_timer_.async_wait(use_tuple);
      if (!ec && connected_ && queue_.empty() && !closing_) {
        busy_ = true;
        co_await disconnect_politely();
        busy_ = false;
        close_socket();
      }
      continue;
    }
    if (!connected_) {
      const auto now = Clock::now();
      if (now < retry_after_) {
        const auto early = last_failure_ + std::max(timings_.reconnect_floor, timings_.backoff_min);
        if (!fresh_) {
          // Backing off: the requests that met the failed attempt hear at once that the
          // controller is out of reach; creations wait for the next attempt (or until their
          // requester gives up).
          fail_unreachable();
          if (queue_.empty()) continue;
          wake_timer_.expires_at(retry_after_);
          co_await wake_timer_.async_wait(use_tuple);
          continue;
        }
        if (now < early) {
          // New requests: an attempt for them soon, not at the end of a long back-off.
          wake_timer_.expires_at(std::min(early, retry_after_));
          co_await wake_timer_.async_wait(use_tuple);
          continue;
        }
      }
      fresh_ = false;
      busy_ = true;
      int st = co_await connect();
      busy_ = false;
      connect_given_up_ = nullptr;
      if (closing_) break;
      if (st == PLCTAG_ERR_ABORT) {
        // Nobody waits for this connection any more: the next request tries afresh.
        close_socket();
        continue;
      }
      if (st != PLCTAG_STATUS_OK) {
        close_socket();
        back_off();
        fail_unreachable();
        continue;
      }
    }
    if (orphans_.size() >= kMaxOrphans) {
      // The controller has left too many requests unanswered: a new connection rather than more.
      close_socket();
      continue;
    }
    auto batch = take_batch();
    if (batch.empty()) continue;
    const bool packed = batch.size() > 1;
    Bytes msp;
    ByteSpan message;
    if (packed) {
      std::vector<ByteSpan> parts;
      parts.reserve(batch.size());
      for (auto& p : batch) parts.emplace_back(p->message);
      msp = cip::build_msp(parts);
      message = msp;
    } else {
      message = batch[0]->message;
    }
    if (message.size() > max_request()) {
      dispatch(batch, false, PLCTAG_ERR_TOO_LARGE, {});
      continue;
    }
    busy_ = true;
    ByteSpan reply;
    int st = co_await exchange(message, batch, reply);
    busy_ = false;
    if (closing_) break;
    if (st == PLCTAG_ERR_ABORT) {
      // Every requester gave up: the session moves on. A connection dropped half-way through
      // a frame is replaced at once the first time, and with growing pauses after that.
      if (!connected_) {
        last_failure_ = Clock::now();
        retry_after_ = last_failure_ + backoff_;
        fresh_ = false;
        backoff_ = backoff_.count() == 0 ? timings_.backoff_min : std::min(backoff_ * 2, timings_.backoff_max);
      }
      continue;
    }
    if (st == PLCTAG_ERR_BAD_CONNECTION) {
      // The connection died: once more on a new one. A connection that dies on its first
      // exchange counts as one that failed to open, so a controller that drops every new
      // connection is not hammered.
      const bool first = exchanges_on_connection_ == 0;
      close_socket();
      if (first) back_off();
      for (auto it = batch.rbegin(); it != batch.rend(); ++it) queue_.push_front(std::move(*it));
      continue;
    }
    // A frame whose items do not fit it leaves the stream's frame boundaries in doubt: what
    // follows goes on a new connection.
    if (st != PLCTAG_STATUS_OK) close_socket();
    // A reply cut short counts as none: the library reports TIMEOUT for it.
    if (st == PLCTAG_ERR_BAD_REPLY) st = PLCTAG_ERR_TIMEOUT;
    if (st == PLCTAG_STATUS_OK) backoff_ = std::chrono::milliseconds(0);
    ++exchanges_on_connection_;
    dispatch(batch, packed, st, reply);
  }
  if (connected_) co_await disconnect_politely();
  close_socket();
  queue_.clear();
  {
    std::lock_guard lock(inbox_mu_);
    inbox_.clear();
  }
  if (on_finished) on_finished();
}

}  // namespace morvane::plctag::engine
