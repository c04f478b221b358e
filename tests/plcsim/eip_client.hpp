// A minimal blocking EtherNet/IP client for driving the simulator byte by byte.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace plcsim_test {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
inline void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline uint16_t get16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }
inline uint32_t get32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
inline void append(Bytes& b, std::span<const uint8_t> more) { b.insert(b.end(), more.begin(), more.end()); }

// Symbolic path of a name like "Arr[3]" / "Program:P.T" (indexes as 8/16/32-bit elements).
inline Bytes symbolic(const std::string& name) {
  Bytes p;
  size_t pos = 0;
  while (pos < name.size()) {
    size_t end = name.find_first_of(".[", pos);
    std::string part = name.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    p.push_back(0x91);
    p.push_back(uint8_t(part.size()));
    p.insert(p.end(), part.begin(), part.end());
    if (part.size() % 2) p.push_back(0);
    pos = end == std::string::npos ? name.size() : end;
    if (pos < name.size() && name[pos] == '[') {
      size_t close = name.find(']', pos);
      std::string inner = name.substr(pos + 1, close - pos - 1);
      size_t q = 0;
      while (q <= inner.size()) {
        size_t comma = inner.find(',', q);
        uint32_t v = uint32_t(std::stoul(inner.substr(q, comma - q)));
        if (v < 256) {
          p.push_back(0x28);
          p.push_back(uint8_t(v));
        } else if (v < 65536) {
          p.push_back(0x29);
          p.push_back(0);
          put16(p, uint16_t(v));
        } else {
          p.push_back(0x2A);
          p.push_back(0);
          put32(p, v);
        }
        if (comma == std::string::npos) break;
        q = comma + 1;
      }
      pos = close + 1;
    }
    if (pos < name.size() && name[pos] == '.') ++pos;
  }
  return p;
}

// service + path words + path + data
inline Bytes cip(uint8_t service, const Bytes& path, const Bytes& data = {}) {
  Bytes b{service, uint8_t(path.size() / 2)};
  append(b, path);
  append(b, data);
  return b;
}

inline Bytes read_tag(const std::string& name, uint16_t count = 1) {
  Bytes d;
  put16(d, count);
  return cip(0x4C, symbolic(name), d);
}

inline Bytes read_frag(const std::string& name, uint16_t count, uint32_t offset) {
  Bytes d;
  put16(d, count);
  put32(d, offset);
  return cip(0x52, symbolic(name), d);
}

inline Bytes write_tag(const std::string& name, uint16_t type, uint16_t count, const Bytes& data) {
  Bytes d;
  put16(d, type);
  put16(d, count);
  append(d, data);
  return cip(0x4D, symbolic(name), d);
}

inline Bytes unconnected_send(const Bytes& inner, const Bytes& route) {
  Bytes d{0x0A, 0xF0};
  put16(d, uint16_t(inner.size()));
  append(d, inner);
  if (inner.size() % 2) d.push_back(0);
  d.push_back(uint8_t(route.size() / 2));
  d.push_back(0);
  append(d, route);
  return cip(0x52, Bytes{0x20, 0x06, 0x24, 0x01}, d);
}

inline Bytes msp(const std::vector<Bytes>& reqs) {
  Bytes d;
  put16(d, uint16_t(reqs.size()));
  size_t off = 2 + 2 * reqs.size();
  for (const auto& r : reqs) {
    put16(d, uint16_t(off));
    off += r.size();
  }
  for (const auto& r : reqs) append(d, r);
  return cip(0x0A, Bytes{0x20, 0x02, 0x24, 0x01}, d);
}

struct Frame {
  uint16_t command = 0;
  uint32_t session = 0;
  uint32_t status = 0;
  Bytes context;
  Bytes body;
};

class EipClient {
 public:
  explicit EipClient(uint16_t port) : ioc_(std::make_unique<asio::io_context>()), socket_(*ioc_) {
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  void send_raw(const Bytes& bytes) { asio::write(socket_, asio::buffer(bytes)); }

  void send_frame(uint16_t command, uint32_t session, const Bytes& body) {
    Bytes f;
    put16(f, command);
    put16(f, uint16_t(body.size()));
    put32(f, session);
    put32(f, 0);
    f.insert(f.end(), context_.begin(), context_.end());
    put32(f, 0);
    append(f, body);
    send_raw(f);
  }

  // nullopt when the peer closed.
  std::optional<Frame> recv_frame() {
    uint8_t head[24];
    asio::error_code ec;
    asio::read(socket_, asio::buffer(head), ec);
    if (ec) return std::nullopt;
    Frame f;
    f.command = get16(head, 0);
    f.session = get32(head, 4);
    f.status = get32(head, 8);
    f.context.assign(head + 12, head + 20);
    f.body.resize(get16(head, 2));
    if (!f.body.empty()) {
      asio::read(socket_, asio::buffer(f.body), ec);
      if (ec) return std::nullopt;
    }
    return f;
  }

  bool closed_by_peer() {
    uint8_t b;
    asio::error_code ec;
    socket_.read_some(asio::buffer(&b, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  uint32_t register_session() {
    Bytes body;
    put16(body, 1);
    put16(body, 0);
    send_frame(0x65, 0, body);
    auto f = recv_frame();
    if (!f || f->status != 0) throw std::runtime_error("register failed");
    session_ = f->session;
    return session_;
  }

  uint32_t session() const { return session_; }

  // Unconnected request; returns the CIP reply.
  Bytes rr(const Bytes& request) {
    Bytes body;
    put32(body, 0);
    put16(body, 5);
    put16(body, 2);
    put16(body, 0);
    put16(body, 0);
    put16(body, 0xB2);
    put16(body, uint16_t(request.size()));
    append(body, request);
    send_frame(0x6F, session_, body);
    auto f = recv_frame();
    if (!f) throw std::runtime_error("connection closed");
    if (f->status != 0) throw std::runtime_error("encapsulation status " + std::to_string(f->status));
    // interface(4) timeout(2) count(2) null item(4) data item type(2) len(2)
    return Bytes(f->body.begin() + 16, f->body.end());
  }

  struct OpenResult {
    Bytes reply;
    uint32_t ot_id = 0;
  };
  OpenResult forward_open(bool large, uint16_t size, const Bytes& route, uint16_t serial = 0x1234) {
    Bytes d{0x0A, 0x0E};
    put32(d, 0);            // O->T proposed
    put32(d, to_id_);       // T->O
    put16(d, serial);
    put16(d, 0xF00D);
    put32(d, 0xCAFE0001);
    d.push_back(1);
    d.insert(d.end(), {0, 0, 0});
    put32(d, 1000000);
    if (large) put32(d, 0x42000000u | size); else put16(d, uint16_t(0x4200 | size));
    put32(d, 1000000);
    if (large) put32(d, 0x42000000u | size); else put16(d, uint16_t(0x4200 | size));
    d.push_back(0xA3);
    Bytes path = route;
    path.insert(path.end(), {0x20, 0x02, 0x24, 0x01});
    d.push_back(uint8_t(path.size() / 2));
    append(d, path);
    OpenResult r;
    r.reply = rr(cip(large ? 0x5B : 0x54, Bytes{0x20, 0x06, 0x24, 0x01}, d));
    if (r.reply.size() >= 8 && r.reply[2] == 0) ot_id_ = r.ot_id = get32(r.reply, 4);
    return r;
  }

  Bytes forward_close(uint16_t serial = 0x1234) {
    Bytes d{0x0A, 0x0E};
    put16(d, serial);
    put16(d, 0xF00D);
    put32(d, 0xCAFE0001);
    d.push_back(0);
    d.push_back(0);
    return rr(cip(0x4E, Bytes{0x20, 0x06, 0x24, 0x01}, d));
  }

  // Connected request over the open connection.
  Bytes unit(const Bytes& request, std::optional<uint16_t> seq = std::nullopt) {
    uint16_t s = seq ? *seq : ++seq_;
    auto f = unit_frame(request, s);
    if (get32(f.body, 12) != to_id_) throw std::runtime_error("reply on the wrong connection id");
    if (get16(f.body, 20) != s) throw std::runtime_error("sequence count not echoed");
    return Bytes(f.body.begin() + 22, f.body.end());
  }

  // The reply frame of a connected request, as it came.
  Frame unit_frame(const Bytes& request, uint16_t s) {
    Bytes body;
    put32(body, 0);
    put16(body, 0);
    put16(body, 2);
    put16(body, 0xA1);
    put16(body, 4);
    put32(body, ot_id_);
    put16(body, 0xB1);
    put16(body, uint16_t(request.size() + 2));
    put16(body, s);
    append(body, request);
    send_frame(0x70, session_, body);
    auto f = recv_frame();
    if (!f) throw std::runtime_error("connection closed");
    return *f;
  }

  uint32_t to_id() const { return to_id_; }
  // The sender context of the frames sent from now on.
  void set_context(Bytes context) { context_ = std::move(context); }

 private:
  std::unique_ptr<asio::io_context> ioc_;  // behind a pointer so clients move
  asio::ip::tcp::socket socket_;
  uint32_t session_ = 0;
  uint32_t ot_id_ = 0;
  uint32_t to_id_ = 0x7E570001;
  uint16_t seq_ = 0;
  Bytes context_{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
};

}  // namespace plcsim_test
