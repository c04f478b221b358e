// A TCP proxy between the engine and a simulator, for faults the simulator cannot play: a port
// that outlives the controller behind it, and a reply that stops half-way through its frame
// while the connection stays open.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace morvane::test {

class TcpProxy {
 public:
  TcpProxy() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TcpProxy() {
    asio::post(io_, [this] {
      asio::error_code ec;
      acceptor_.close(ec);
      for (auto& p : pairs_) p->close();
    });
    io_.stop();
    thread_.join();
  }
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Where connections go; 0: each one is closed as soon as it is accepted.
  void set_target(uint16_t port) { target_.store(port); }
  // The next reply from the controller is passed on only half-way; that connection then
  // stays open and silent in both directions.
  void cut_next_reply() { cut_.store(true); }
  uint64_t accepted() const { return accepted_.load(); }
  // Connections left hanging by a cut reply.
  uint64_t stalled() const { return stalled_.load(); }

 private:
  struct Pair {
    explicit Pair(asio::io_context& io) : client(io), server(io) {}
    asio::ip::tcp::socket client, server;
    bool stalled = false;
    void close() {
      asio::error_code ec;
      client.close(ec);
      server.close(ec);
    }
  };

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepted_;
      auto p = std::make_shared<Pair>(io_);
      p->client = std::move(s);
      const uint16_t target = target_.load();
      if (target == 0) {
        p->close();
        continue;
      }
      auto [ec2] = co_await p->server.async_connect(
          asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), target),
          asio::experimental::as_tuple(asio::use_awaitable));
      if (ec2) {
        p->close();
        continue;
      }
      pairs_.push_back(p);
      asio::co_spawn(io_, pump(p, true), asio::detached);
      asio::co_spawn(io_, pump(p, false), asio::detached);
    }
  }

  asio::awaitable<void> pump(std::shared_ptr<Pair> p, bool to_server) {
    auto& from = to_server ? p->client : p->server;
    auto& to = to_server ? p->server : p->client;
    std::vector<uint8_t> buf(65536);
    while (true) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec || p->stalled) break;
      if (!to_server && cut_.exchange(false)) {
        // Half of what came (at least a byte: a frame is never shorter than its header).
        n = std::max<size_t>(1, n / 2);
        p->stalled = true;
        ++stalled_;
      }
      auto [ec2, m] = co_await asio::async_write(to, asio::buffer(buf.data(), n),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
      if (ec2 || p->stalled) break;
    }
    if (!p->stalled) p->close();
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::shared_ptr<Pair>> pairs_;  // I/O thread only
  std::atomic<uint16_t> target_{0};
  std::atomic<bool> cut_{false};
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> stalled_{0};
};

}  // namespace morvane::test
