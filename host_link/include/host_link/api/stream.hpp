#pragma once
// Byte streams under the API framing.
//
// Usage (connection side):
//   asio::ip::tcp::socket s = ...;            // connected, handshake done
//   auto stream = host::make_tcp_stream(std::move(s));
//   auto [actor, api] = host::start_api_actor(std::move(stream), {.leftover = rest_of_handshake_buffer});
//
// Tests use an in-memory duplex pair: what one end writes the other end reads;
// dropping or closing one end makes the other read end-of-stream.
//   auto [module_end, node_end] = host::memory_stream_pair(executor);
//
// One task may read while another writes (full duplex); two concurrent reads, or two
// concurrent writes, are not allowed.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

namespace morvane::host {

struct IoResult {
  std::error_code ec;
  std::size_t bytes = 0;
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte, or fails (asio::error::eof at the end of the stream).
  virtual asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) = 0;
  // Writes at least one byte, or fails.
  virtual asio::awaitable<IoResult> write_some(asio::const_buffer buf) = 0;
  // Ends the stream in both directions; pending operations complete with an error.
  virtual void close() = 0;
  virtual asio::any_io_executor get_executor() = 0;
};

using ByteStreamPtr = std::shared_ptr<ByteStream>;

// Writes every byte of buf; a write that accepts no bytes is reported as asio::error::eof.
asio::awaitable<std::error_code> write_all(ByteStream& s, std::span<const std::uint8_t> buf);
// Reads exactly buf.size() bytes (asio::error::eof when the stream ends first).
asio::awaitable<std::error_code> read_exact(ByteStream& s, std::span<std::uint8_t> buf);

ByteStreamPtr make_tcp_stream(asio::ip::tcp::socket socket);
ByteStreamPtr make_unix_stream(asio::local::stream_protocol::socket socket);

// Two connected in-memory ends.
std::pair<ByteStreamPtr, ByteStreamPtr> memory_stream_pair(asio::any_io_executor ex);

}  // namespace morvane::host
