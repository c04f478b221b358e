// The EtherNet/IP side: TCP, encapsulation, sessions, delays and fault injection.
#include <asio.hpp>
#include <algorithm>
#include <optional>
#include <utility>
#include <atomic>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "bytes.hpp"
#include "cip.hpp"
#include "model.hpp"
#include "testkit/plcsim/plcsim.hpp"

namespace morvane::testkit {

using detail::ByteReader;
using detail::ByteWriter;
using asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

namespace cmd {
constexpr uint16_t kNop = 0x00, kListServices = 0x04, kListIdentity = 0x63, kListInterfaces = 0x64,
                   kRegisterSession = 0x65, kUnregisterSession = 0x66, kSendRRData = 0x6F,
                   kSendUnitData = 0x70;
}
namespace encap_status {
constexpr uint32_t kInvalidCommand = 0x01, kIncorrectData = 0x03, kInvalidSession = 0x64,
                   kUnsupportedRevision = 0x69;
}

constexpr size_t kHeader = 24;
// Replies a connection may hold back (delayed, or waiting for a client that does not read);
// beyond that its requests are not read until some have gone.
constexpr size_t kMaxQueuedReplies = 64;
// Pause before accepting again after a failed accept (out of descriptors, say).
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

struct Header {
  uint16_t command = 0;
  uint16_t length = 0;
  uint32_t session = 0;
  uint32_t status = 0;
  std::array<uint8_t, 8> context{};
  uint32_t options = 0;
};

Header parse_header(std::span<const uint8_t> b) {
  ByteReader r(b);
  Header h;
  h.command = r.u16();
  h.length = r.u16();
  h.session = r.u32();
  h.status = r.u32();
  auto c = r.bytes(8);
  std::copy(c.begin(), c.end(), h.context.begin());
  h.options = r.u32();
  return h;
}

std::vector<uint8_t> frame(const Header& req, uint32_t session, uint32_t status, std::span<const uint8_t> body) {
  std::vector<uint8_t> out;
  out.reserve(kHeader + body.size());
  ByteWriter w(out);
  w.u16(req.command).u16(uint16_t(body.size())).u32(session).u32(status).bytes(req.context).u32(0);
  w.bytes(body);
  return out;
}

// A SendUnitData reply body in the short layout: item count, address item, data item (the
// sequence count 0 and 6 stale bytes of the request ahead of the CIP reply).
std::vector<uint8_t> short_unit_data(uint32_t to_id, std::span<const uint8_t> request_data,
                                     std::span<const uint8_t> cip) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.u16(2).u16(0xA1).u16(4).u32(to_id);
  w.u16(0xB1).u16(uint16_t(2 + 6 + cip.size())).u16(0);
  for (size_t i = 0; i < 6; ++i) w.u8(i < request_data.size() ? request_data[i] : 0);
  w.bytes(cip);
  return out;
}

// The encapsulation header of `frame` declaring 4 bytes less than it holds.
void understate_length(std::vector<uint8_t>& frame) {
  const size_t body = frame.size() - kHeader;
  const uint16_t len = uint16_t(body >= 4 ? body - 4 : 0);
  frame[2] = uint8_t(len);
  frame[3] = uint8_t(len >> 8);
}

}  // namespace

struct PlcSim::Impl {
  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(Impl& impl, tcp::socket s)
        : impl(impl), socket(std::move(s)), wake(socket.get_executor()), delay(socket.get_executor()),
          room(socket.get_executor()) {
      wake.expires_at(SteadyClock::time_point::max());
    }
    Impl& impl;
    tcp::socket socket;
    asio::steady_timer wake;   // signals the writer
    asio::steady_timer delay;  // holds a reply until it is due
    asio::steady_timer room;   // signals the reader that the queue has room again
    struct Out {
      SteadyClock::time_point due;
      std::vector<uint8_t> bytes;
      bool close_after = false;
    };
    std::deque<Out> queue;
    bool closing = false;
    bool reader_done = false;
    bool writing = false;  // a write is in progress (reader or writer)
    std::chrono::milliseconds extra_delay{0};  // for the reply being made (a late one)
    uint32_t session = 0;
    std::array<uint8_t, 8> register_context{};  // echoed in every reply under the no-context-echo quirk
    int answered = 0;
    detail::Link link;

    void close() {
      if (closing) return;
      closing = true;
      asio::error_code ec;
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
      wake.cancel();
      delay.cancel();
      room.cancel();
    }
  };

  explicit Impl(PlcSimConfig cfg) : config(std::move(cfg)), controller(config) {
    delay = config.reply_delay;
    silent_after = config.faults.silent_after;
    truncate_left = config.faults.truncate_replies;
    cut_left = config.faults.cut_frames;
    bad_left = config.faults.bad_replies;
    std::random_device rd;
    next_session = (rd() & 0x7FFFFFF) | 1;
  }

  PlcSimConfig config;
  detail::Controller controller;
  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> change_timer;
  std::vector<std::thread> threads;
  std::mutex conns_mu;
  std::set<std::shared_ptr<Conn>> conns;
  uint16_t bound_port = 0;
  bool started = false;
  bool stopped = false;
  std::mutex lifecycle_mu;

  std::mutex fault_mu;
  std::chrono::milliseconds delay{0};
  bool silent = false;
  int silent_after = -1;
  int answered_total = 0;
  int truncate_left = 0;
  int cut_left = 0;
  std::vector<BadReplies> bad_left;  // counts still to spoil
  std::mt19937 fault_rng{0x5eed};
  std::atomic<uint32_t> next_session;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> read_loop(std::shared_ptr<Conn> c);
  asio::awaitable<void> write_loop(std::shared_ptr<Conn> c);
  asio::awaitable<void> change_loop();
  // Returns the reply frame (empty: none) and whether the connection closes after it.
  std::pair<std::vector<uint8_t>, bool> handle(Conn& c, const Header& h, std::span<const uint8_t> body);
  std::vector<uint8_t> list_identity(const Header& h, Conn& c);
  // The reply fault, if any, that spoils the reply `cip` (behind `at` bytes of sequence count)
  // to `request`; it is counted as used.
  std::optional<ReplyFault> take_reply_fault(std::span<const uint8_t> request, std::span<const uint8_t> cip, size_t at,
                                             bool sequenced);
  // The peer quirks (PlcSimConfig::quirks), kept apart from the faults above.
  Header quirky_header(const Conn& c, const Header& h) const;
  std::pair<std::vector<uint8_t>, bool> finish_quirky(Conn& c, const Header& h, std::vector<uint8_t> body,
                                                      std::optional<ReplyFault> spoil);
  void forget(const std::shared_ptr<Conn>& c);
};

asio::awaitable<void> PlcSim::Impl::accept_loop() {
  for (;;) {
    asio::error_code ec;
    tcp::socket s = co_await acceptor->async_accept(asio::make_strand(ioc), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      // Out of descriptors, most likely: accepting again at once would only spin.
      asio::steady_timer pause(acceptor->get_executor(), kAcceptPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!acceptor->is_open()) co_return;
      continue;
    }
    s.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Conn>(*this, std::move(s));
    {
      std::lock_guard lk(conns_mu);
      if (stopped) co_return;
      conns.insert(conn);
    }
    controller.count_stat([](PlcSimStats& st) { ++st.tcp_accepted; });
    asio::co_spawn(conn->socket.get_executor(), read_loop(conn), asio::detached);
    asio::co_spawn(conn->socket.get_executor(), write_loop(conn), asio::detached);
  }
}

void PlcSim::Impl::forget(const std::shared_ptr<Conn>& c) {
  if (c->session) {
    controller.count_stat([](PlcSimStats& st) {
      if (st.sessions_open) --st.sessions_open;
    });
    c->session = 0;
  }
  controller.close_link(c->link);
  std::lock_guard lk(conns_mu);
  conns.erase(c);
}

asio::awaitable<void> PlcSim::Impl::read_loop(std::shared_ptr<Conn> c) {
  std::vector<uint8_t> head(kHeader);
  std::vector<uint8_t> body;
  while (!c->closing) {
    asio::error_code ec;
    co_await asio::async_read(c->socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    Header h = parse_header(head);
    body.resize(h.length);
    if (h.length) {
      co_await asio::async_read(c->socket, asio::buffer(body), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    auto received = SteadyClock::now();
    std::vector<uint8_t> out;
    bool close_after = false;
    try {
      std::tie(out, close_after) = handle(*c, h, body);
    } catch (const detail::ShortInput&) {
      controller.count_stat([](PlcSimStats& st) { ++st.malformed; });
      out = frame(h, h.session, encap_status::kIncorrectData, {});
    } catch (const std::exception&) {
      // Whatever went wrong with this request, it costs this link only.
      controller.count_stat([](PlcSimStats& st) { ++st.malformed; });
      break;
    }
    if (out.empty() && !close_after) continue;
    std::chrono::milliseconds d;
    {
      std::lock_guard lk(fault_mu);
      d = delay;
    }
    d += std::exchange(c->extra_delay, std::chrono::milliseconds(0));
    if (d.count() == 0 && c->queue.empty() && !c->writing) {
      // Nothing ahead of this reply: send it from here and spare the hand-over.
      if (!out.empty()) {
        c->writing = true;
        co_await asio::async_write(c->socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
        c->writing = false;
        if (ec) break;
      }
      if (close_after) {
        c->close();
        break;
      }
      continue;
    }
    c->queue.push_back(Conn::Out{received + d, std::move(out), close_after});
    c->wake.cancel();
    if (close_after) break;
    while (c->queue.size() >= kMaxQueuedReplies && !c->closing) {
      c->room.expires_at(SteadyClock::time_point::max());
      co_await c->room.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  c->reader_done = true;
  c->wake.cancel();
  forget(c);
}

asio::awaitable<void> PlcSim::Impl::write_loop(std::shared_ptr<Conn> c) {
  for (;;) {
    while (c->queue.empty()) {
      if (c->closing || c->reader_done) {
        c->close();
        co_return;
      }
      asio::error_code ec;
      c->wake.expires_at(SteadyClock::time_point::max());
      co_await c->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    auto due = c->queue.front().due;
    if (due > SteadyClock::now()) {
      c->delay.expires_at(due);
      asio::error_code ec;
      co_await c->delay.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (c->closing) co_return;
    }
    Conn::Out out = std::move(c->queue.front());
    c->queue.pop_front();
    c->room.cancel();
    if (!out.bytes.empty() && c->socket.is_open()) {
      asio::error_code ec;
      c->writing = true;
      co_await asio::async_write(c->socket, asio::buffer(out.bytes), asio::redirect_error(asio::use_awaitable, ec));
      c->writing = false;
      if (ec) {
        c->close();
        co_return;
      }
    }
    if (out.close_after) {
      c->close();
      co_return;
    }
  }
}

std::vector<uint8_t> PlcSim::Impl::list_identity(const Header& h, Conn& c) {
  std::vector<uint8_t> item;
  ByteWriter w(item);
  asio::error_code ec;
  auto ep = c.socket.local_endpoint(ec);
  uint32_t addr = !ec && ep.address().is_v4() ? ep.address().to_v4().to_uint() : 0;
  uint16_t port = ec ? 44818 : ep.port();
  w.u16(1);
  // Socket address, big-endian.
  w.u8(0).u8(2).u8(uint8_t(port >> 8)).u8(uint8_t(port));
  w.u8(uint8_t(addr >> 24)).u8(uint8_t(addr >> 16)).u8(uint8_t(addr >> 8)).u8(uint8_t(addr));
  for (int i = 0; i < 8; ++i) w.u8(0);
  w.u16(1).u16(0x0E).u16(0x0037).u8(32).u8(11).u16(0x3060).u32(0x00C0FFEE);
  std::string name = "plc-sim ";
  name += plc_kind_name(config.kind);
  w.u8(uint8_t(name.size())).text(name).u8(3);
  std::vector<uint8_t> body;
  ByteWriter b(body);
  b.u16(1).u16(0x0C).u16(uint16_t(item.size())).bytes(item);
  return frame(h, h.session, 0, body);
}

std::pair<std::vector<uint8_t>, bool> PlcSim::Impl::handle(Conn& c, const Header& h, std::span<const uint8_t> body) {
  bool quiet;
  {
    std::lock_guard lk(fault_mu);
    quiet = silent || (silent_after >= 0 && answered_total >= silent_after);
  }
  switch (h.command) {
    case cmd::kNop: return {{}, false};
    case cmd::kUnregisterSession: return {{}, true};
    case cmd::kSendRRData:
    case cmd::kSendUnitData: break;
    default:
      // A silent controller answers nothing at all, as if the cable were pulled.
      if (quiet) return {{}, false};
      break;
  }
  switch (h.command) {
    case cmd::kListIdentity: return {list_identity(h, c), false};
    case cmd::kListServices: {
      std::vector<uint8_t> out;
      ByteWriter w(out);
      w.u16(1).u16(0x100).u16(20).u16(1).u16(0x0120);
      const char name[16] = "Communications";
      w.bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name), 16));
      return {frame(h, h.session, 0, out), false};
    }
    case cmd::kListInterfaces: {
      std::vector<uint8_t> out{0, 0};
      return {frame(h, h.session, 0, out), false};
    }
    case cmd::kRegisterSession: {
      ByteReader r(body);
      uint16_t version = r.u16();
      uint16_t options = r.u16();
      std::vector<uint8_t> out;
      ByteWriter(out).u16(1).u16(0);
      if (version != 1 || options != 0) return {frame(h, 0, encap_status::kUnsupportedRevision, out), false};
      if (c.session) return {frame(h, c.session, encap_status::kInvalidCommand, out), false};
      c.register_context = h.context;
      c.session = next_session.fetch_add(0x101);
      if (c.session == 0) c.session = 1;
      controller.count_stat([](PlcSimStats& st) {
        ++st.sessions;
        ++st.sessions_open;
      });
      return {frame(h, c.session, 0, out), false};
    }
    case cmd::kSendRRData:
    case cmd::kSendUnitData: break;
    default: return {frame(h, h.session, encap_status::kInvalidCommand, {}), false};
  }

  if (!c.session || h.session != c.session) return {frame(h, h.session, encap_status::kInvalidSession, {}), false};
  // Counted after the decision, so a test that sees the count knows the request's fate.
  controller.count_stat([](PlcSimStats& st) { ++st.encap_requests; });
  if (quiet) return {{}, false};

  ByteReader r(body);
  r.u32();  // interface handle
  r.u16();  // timeout
  size_t items = r.u16();
  if (items < 2) {
    controller.count_stat([](PlcSimStats& st) { ++st.malformed; });
    return {frame(h, h.session, encap_status::kIncorrectData, {}), false};
  }
  uint16_t addr_type = r.u16();
  auto addr = r.bytes(r.u16());
  uint16_t data_type = r.u16();
  auto data = r.bytes(r.u16());

  std::vector<uint8_t> cip;
  std::span<const uint8_t> request;
  uint32_t to_id = 0;
  std::vector<uint8_t> out_body;
  ByteWriter w(out_body);
  if (h.command == cmd::kSendRRData) {
    if (addr_type != 0x0000 || data_type != 0x00B2) {
      controller.count_stat([](PlcSimStats& st) { ++st.malformed; });
      return {frame(h, h.session, encap_status::kIncorrectData, {}), false};
    }
    cip = controller.execute(c.link, data, detail::kUnconnectedLimit, false);
    request = data;
  } else {
    if (addr_type != 0x00A1 || addr.size() != 4 || data_type != 0x00B1 || data.size() < 2) {
      controller.count_stat([](PlcSimStats& st) { ++st.malformed; });
      return {frame(h, h.session, encap_status::kIncorrectData, {}), false};
    }
    uint32_t id = ByteReader(addr).u32();
    auto it = c.link.connections.find(id);
    // A message on a connection that does not exist: drop the client.
    if (it == c.link.connections.end()) return {{}, true};
    auto& conn = it->second;
    to_id = conn.to_id;
    uint16_t seq = ByteReader(data).u16();
    request = data.subspan(2);
    if (conn.last_seq == seq) {
      cip = conn.last_reply;
    } else {
      // The connection size counts the sequence count too.
      cip = controller.execute(c.link, data.subspan(2), conn.size - 2, true);
      // The request may have closed this very connection (Forward Close over it).
      auto again = c.link.connections.find(id);
      if (again != c.link.connections.end()) {
        again->second.last_seq = seq;
        again->second.last_reply = cip;
      }
    }
    std::vector<uint8_t> seqd;
    ByteWriter(seqd).u16(seq);
    cip.insert(cip.begin(), seqd.begin(), seqd.end());
  }

  const bool connected = h.command == cmd::kSendUnitData;
  const bool short_cpf = connected && config.quirks.short_cpf;
  const size_t at = connected ? 2 : 0;
  // The short layout's sequence count is always 0: there is none to spoil.
  const auto spoil = take_reply_fault(request, cip, at, connected && !short_cpf);
  if (spoil) {
    switch (*spoil) {
      case ReplyFault::GeneralStatusFF:
      case ReplyFault::NoData:
        cip.resize(at + 4);
        cip[at + 2] = *spoil == ReplyFault::NoData ? 0x00 : 0xFF;
        cip[at + 3] = 0;
        break;
      case ReplyFault::RandomBytes: {
        std::lock_guard lk(fault_mu);
        for (size_t i = at; i < cip.size(); ++i) cip[i] = uint8_t(fault_rng());
        break;
      }
      case ReplyFault::WrongService: cip[at] = uint8_t(0x80 | ((cip[at] + 1) & 0x7F)); break;
      case ReplyFault::MspOffset: cip[at + 6] = cip[at + 7] = 0xFF; break;
      case ReplyFault::MspCount: {
        const uint16_t n = uint16_t(cip[at + 4] | (cip[at + 5] << 8)) + 1;
        cip[at + 4] = uint8_t(n);
        cip[at + 5] = uint8_t(n >> 8);
        break;
      }
      case ReplyFault::WrongSequence: {
        const uint16_t seq = uint16_t(cip[0] | (cip[1] << 8)) + 1;
        cip[0] = uint8_t(seq);
        cip[1] = uint8_t(seq >> 8);
        break;
      }
      case ReplyFault::ForwardOpenZeroIds: std::fill(cip.begin() + at + 4, cip.begin() + at + 12, 0); break;
      case ReplyFault::Late: c.extra_delay = config.faults.late_reply; break;
      case ReplyFault::EncapLength: break;  // in the frame below
    }
  }
  if (short_cpf)
    return finish_quirky(c, h, short_unit_data(to_id, data, std::span<const uint8_t>(cip).subspan(at)), spoil);

  bool cut = false;
  bool drop = false;
  {
    std::lock_guard lk(fault_mu);
    ++answered_total;
    if (truncate_left > 0) {
      --truncate_left;
      size_t keep = config.faults.truncate_keep + (h.command == cmd::kSendUnitData ? 2 : 0);
      if (cip.size() > keep) cip.resize(keep);
    }
    if (cut_left > 0) {
      --cut_left;
      cut = true;
    }
  }
  if (config.faults.drop_after > 0 && ++c.answered >= config.faults.drop_after) drop = true;

  w.u32(0).u16(0).u16(2);
  if (h.command == cmd::kSendRRData) {
    w.u16(0).u16(0);
    w.u16(0xB2).u16(uint16_t(cip.size())).bytes(cip);
  } else {
    w.u16(0xA1).u16(4).u32(to_id);
    w.u16(0xB1).u16(uint16_t(cip.size())).bytes(cip);
  }
  auto out = frame(quirky_header(c, h), h.session, 0, out_body);
  if (spoil == ReplyFault::EncapLength) understate_length(out);
  if (cut) {
    out.resize(out.size() / 2);
    return {std::move(out), true};
  }
  return {std::move(out), drop};
}

Header PlcSim::Impl::quirky_header(const Conn& c, const Header& h) const {
  Header out = h;
  if (config.quirks.no_context_echo) out.context = c.register_context;
  return out;
}

// A short-layout reply goes through the same faults as any other, minus truncation (its framing
// is already off).
std::pair<std::vector<uint8_t>, bool> PlcSim::Impl::finish_quirky(Conn& c, const Header& h, std::vector<uint8_t> body,
                                                                  std::optional<ReplyFault> spoil) {
  bool cut = false;
  {
    std::lock_guard lk(fault_mu);
    ++answered_total;
    if (cut_left > 0) {
      --cut_left;
      cut = true;
    }
  }
  const bool drop = config.faults.drop_after > 0 && ++c.answered >= config.faults.drop_after;
  auto out = frame(quirky_header(c, h), h.session, 0, body);
  if (spoil == ReplyFault::EncapLength) understate_length(out);
  if (cut) {
    out.resize(out.size() / 2);
    return {std::move(out), true};
  }
  return {std::move(out), drop};
}

std::optional<ReplyFault> PlcSim::Impl::take_reply_fault(std::span<const uint8_t> request,
                                                         std::span<const uint8_t> cip, size_t at, bool sequenced) {
  auto applies = [&](ReplyFault f) {
    const size_t n = cip.size() > at ? cip.size() - at : 0;
    const uint8_t service = n ? cip[at] : 0;
    switch (f) {
      case ReplyFault::MspOffset:
      case ReplyFault::MspCount: return service == 0x8A && n >= 8;
      case ReplyFault::WrongSequence: return sequenced;
      case ReplyFault::ForwardOpenZeroIds: return (service == 0xD4 || service == 0xDB) && n >= 12 && cip[at + 2] == 0;
      default: return n >= 4;
    }
  };
  std::lock_guard lk(fault_mu);
  if (bad_left.empty()) return std::nullopt;
  const auto kind = detail::counted_name(detail::classify_request(request));
  for (auto& b : bad_left) {
    if (b.count <= 0 || (b.requests != "any" && b.requests != kind) || !applies(b.fault)) continue;
    --b.count;
    return b.fault;
  }
  return std::nullopt;
}

asio::awaitable<void> PlcSim::Impl::change_loop() {
  auto start = SteadyClock::now();
  auto base = start;
  for (;;) {
    for (const auto& ch : config.changes) {
      change_timer->expires_at(base + ch.at);
      asio::error_code ec;
      co_await change_timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      controller.set_tag(ch.tag, ch.data);
    }
    if (!config.changes_repeat || config.changes_repeat->count() <= 0) co_return;
    base += *config.changes_repeat;
  }
}

PlcSim::PlcSim(PlcSimConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

PlcSim::~PlcSim() { stop(); }

void PlcSim::start() {
  std::lock_guard lk(impl_->lifecycle_mu);
  if (impl_->started) throw std::runtime_error("simulator already started");
  auto& im = *impl_;
  asio::error_code ec;
  auto addr = asio::ip::make_address(im.config.host, ec);
  if (ec) throw std::runtime_error("invalid listen address " + im.config.host);
  tcp::endpoint ep(addr, im.config.port);
  im.acceptor.emplace(asio::make_strand(im.ioc));  // the accept loop and stop() meet on it
  im.acceptor->open(ep.protocol(), ec);
  if (!ec) im.acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) im.acceptor->bind(ep, ec);
  if (!ec) im.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("cannot listen on " + im.config.host + ":" + std::to_string(im.config.port) + ": " + ec.message());
  im.bound_port = im.acceptor->local_endpoint().port();
  im.started = true;
  asio::co_spawn(im.acceptor->get_executor(), im.accept_loop(), asio::detached);
  if (!im.config.changes.empty()) {
    im.change_timer.emplace(asio::make_strand(im.ioc));
    asio::co_spawn(im.change_timer->get_executor(), im.change_loop(), asio::detached);
  }
  int n = std::max(1, im.config.threads);
  for (int i = 0; i < n; ++i) im.threads.emplace_back([&im] { im.ioc.run(); });
}

uint16_t PlcSim::port() const { return impl_->bound_port; }
std::string PlcSim::host() const { return impl_->config.host; }

void PlcSim::stop() {
  std::lock_guard lk(impl_->lifecycle_mu);
  auto& im = *impl_;
  if (!im.started || im.stopped) {
    im.stopped = true;
    return;
  }
  {
    std::lock_guard cl(im.conns_mu);
    im.stopped = true;
  }
  asio::post(im.acceptor->get_executor(), [&im] {
    asio::error_code ec;
    im.acceptor->close(ec);
  });
  if (im.change_timer) asio::post(im.change_timer->get_executor(), [&im] { im.change_timer->cancel(); });
  std::set<std::shared_ptr<Impl::Conn>> conns;
  {
    std::lock_guard cl(im.conns_mu);
    conns = im.conns;
  }
  for (const auto& c : conns) asio::post(c->socket.get_executor(), [c] { c->close(); });
  for (auto& t : im.threads) t.join();
  im.threads.clear();
}

std::optional<std::vector<uint8_t>> PlcSim::get_tag(std::string_view name) const {
  return impl_->controller.get_tag(name);
}

bool PlcSim::set_tag(std::string_view name, std::span<const uint8_t> bytes) {
  return impl_->controller.set_tag(name, bytes);
}

std::optional<std::vector<uint8_t>> PlcSim::get_pccc_file(std::string_view name) const {
  return impl_->controller.get_pccc_file(name);
}

bool PlcSim::set_pccc_file(std::string_view name, std::span<const uint8_t> bytes) {
  return impl_->controller.set_pccc_file(name, bytes);
}

void PlcSim::set_tag_error(std::string_view tag, uint8_t general_status, std::vector<uint16_t> extended) {
  impl_->controller.set_tag_error(tag, general_status, std::move(extended));
}

void PlcSim::clear_tag_error(std::string_view tag) { impl_->controller.clear_tag_error(tag); }

void PlcSim::set_silent(bool silent) {
  std::lock_guard lk(impl_->fault_mu);
  impl_->silent = silent;
  if (!silent) impl_->silent_after = -1;
}

void PlcSim::set_reply_delay(std::chrono::milliseconds delay) {
  std::lock_guard lk(impl_->fault_mu);
  impl_->delay = delay;
}

void PlcSim::reject_forward_opens(int count) { impl_->controller.reject_forward_opens(count); }

void PlcSim::drop_connections() {
  std::set<std::shared_ptr<Impl::Conn>> conns;
  {
    std::lock_guard cl(impl_->conns_mu);
    conns = impl_->conns;
  }
  for (const auto& c : conns) asio::post(c->socket.get_executor(), [c] { c->close(); });
}

PlcSimStats PlcSim::stats() const { return impl_->controller.stats(); }
const PlcSimConfig& PlcSim::config() const { return impl_->config; }

nlohmann::json stats_to_json(const PlcSimStats& s) {
  nlohmann::json j;
  j["requests"] = s.requests;
  j["packed_requests"] = s.packed_requests;
  j["forward_opens"] = s.forward_opens;
  j["forward_opens_rejected"] = s.forward_opens_rejected;
  j["forward_closes"] = s.forward_closes;
  j["connections"] = s.connections;
  j["connections_open"] = s.connections_open;
  j["sessions"] = s.sessions;
  j["sessions_open"] = s.sessions_open;
  j["tcp_accepted"] = s.tcp_accepted;
  j["encap_requests"] = s.encap_requests;
  j["malformed"] = s.malformed;
  return j;
}

}  // namespace morvane::testkit
