#include "host_link/api/stream.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/mailbox.hpp"

namespace morvane::host {

asio::awaitable<std::error_code> write_all(ByteStream& s, std::span<const std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto r = co_await s.write_some(asio::buffer(buf.data() + done, buf.size() - done));
    if (r.ec) co_return r.ec;
    if (r.bytes == 0) co_return asio::error::eof;  // a write that accepts nothing
    done += r.bytes;
  }
  co_return std::error_code{};
}

asio::awaitable<std::error_code> read_exact(ByteStream& s, std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto r = co_await s.read_some(asio::buffer(buf.data() + done, buf.size() - done));
    if (r.ec) co_return r.ec;
    if (r.bytes == 0) co_return asio::error::eof;
    done += r.bytes;
  }
  co_return std::error_code{};
}

namespace {

template <class Socket>
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(Socket s) : socket_(std::move(s)) {}
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    IoResult r;
    r.bytes = co_await socket_.async_read_some(buf, asio::redirect_error(asio::use_awaitable, r.ec));
    co_return r;
  }
  asio::awaitable<IoResult> write_some(asio::const_buffer buf) override {
    IoResult r;
    r.bytes = co_await socket_.async_write_some(buf, asio::redirect_error(asio::use_awaitable, r.ec));
    co_return r;
  }
  void close() override {
    std::error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
  asio::any_io_executor get_executor() override { return socket_.get_executor(); }

 private:
  Socket socket_;
};

using Chunk = std::vector<std::uint8_t>;

// One end of the in-memory pair: chunks written travel over an unbounded mailbox.
class MemoryStream final : public ByteStream {
 public:
  // `wake` reaches this end's own incoming channel, weakly (it does not keep it open).
  MemoryStream(asio::any_io_executor ex, rt::Sender<Chunk> tx, rt::Receiver<Chunk> rx, rt::WeakSender<Chunk> wake)
      : ex_(std::move(ex)), tx_(std::move(tx)), rx_(std::move(rx)), wake_(std::move(wake)) {}

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
    if (buf.size() == 0) co_return IoResult{};
    while (pos_ >= current_.size()) {
      if (read_closed_) co_return IoResult{asio::error::eof, 0};
      auto next = co_await rx_.recv();
      if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
      if (!next) {
        read_closed_ = true;
        co_return IoResult{asio::error::eof, 0};
      }
      current_ = std::move(*next);
      pos_ = 0;
    }
    std::size_t n = std::min(buf.size(), current_.size() - pos_);
    std::memcpy(buf.data(), current_.data() + pos_, n);
    pos_ += n;
    co_return IoResult{{}, n};
  }

  asio::awaitable<IoResult> write_some(asio::const_buffer buf) override {
    co_return write_now(buf);
  }

  IoResult write_now(asio::const_buffer buf) {
    std::lock_guard lk(m_);
    if (!tx_) return IoResult{asio::error::broken_pipe, 0};
    if (buf.size() == 0) return IoResult{};
    auto p = static_cast<const std::uint8_t*>(buf.data());
    if (tx_->try_send(Chunk(p, p + buf.size())) != rt::TrySend::Ok) return IoResult{asio::error::broken_pipe, 0};
    return IoResult{{}, buf.size()};
  }

  void close() override {
    {
      std::lock_guard lk(m_);
      tx_.reset();  // the peer reads end-of-stream
    }
    // A read waiting on this end completes with an error, as on a closed socket: an empty
    // chunk (never written otherwise) wakes it.
    closed_ = true;
    if (auto self = wake_.upgrade()) self->try_send(Chunk{});
  }
  asio::any_io_executor get_executor() override { return ex_; }

 private:
  asio::any_io_executor ex_;
  std::mutex m_;
  std::optional<rt::Sender<Chunk>> tx_;
  rt::Receiver<Chunk> rx_;
  rt::WeakSender<Chunk> wake_;
  std::atomic<bool> closed_{false};
  Chunk current_;
  std::size_t pos_ = 0;
  bool read_closed_ = false;
};

}  // namespace

ByteStreamPtr make_tcp_stream(asio::ip::tcp::socket socket) {
  return std::make_shared<SocketStream<asio::ip::tcp::socket>>(std::move(socket));
}
ByteStreamPtr make_unix_stream(asio::local::stream_protocol::socket socket) {
  return std::make_shared<SocketStream<asio::local::stream_protocol::socket>>(std::move(socket));
}

std::pair<ByteStreamPtr, ByteStreamPtr> memory_stream_pair(asio::any_io_executor ex) {
  auto [a_tx, b_rx] = rt::unbounded_channel<Chunk>();
  auto [b_tx, a_rx] = rt::unbounded_channel<Chunk>();
  auto a_wake = b_tx.weak();
  auto b_wake = a_tx.weak();
  auto a = std::make_shared<MemoryStream>(ex, std::move(a_tx), std::move(a_rx), std::move(a_wake));
  auto b = std::make_shared<MemoryStream>(ex, std::move(b_tx), std::move(b_rx), std::move(b_wake));
  return {a, b};
}

}  // namespace morvane::host
