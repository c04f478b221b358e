#pragma once
// The node's end of an in-memory host link, for tests: writes what the node writes and reads
// what the module writes, through the node-side codec of this folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>

#include "host_link/api/codec.hpp"
#include "host_link/api/stream.hpp"
#include "runtime/time.hpp"
#include "support/node_codec.hpp"

namespace morvane::test {

struct NodePeer {
  host::ByteStreamPtr stream;
  host::FrameBuffer in;

  asio::awaitable<void> send(NodeOutboundMessage m) {
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(encode_node_frame(m, out));
    co_await write_raw(std::move(out));
  }
  asio::awaitable<void> write_raw(std::vector<std::uint8_t> bytes) {
    auto ec = co_await host::write_all(*stream, bytes);
    EXPECT_FALSE(ec) << ec.message();
  }
  // The next message; nullopt at the end of the stream, on a frame that does not decode, or
  // after a generous limit.
  asio::awaitable<std::optional<NodeInboundMessage>> recv() {
    auto r = co_await rt::timeout(std::chrono::seconds(20), recv_inner());
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  }
  // The next message, which must be a decodable event (else ClearIdMap stands in, after a failure).
  asio::awaitable<host::OutgoingEvent> recv_event() {
    auto m = co_await recv();
    EXPECT_TRUE(m && std::holds_alternative<NodeEventMessage>(*m) && std::get<NodeEventMessage>(*m).event);
    if (!m || !std::holds_alternative<NodeEventMessage>(*m) || !std::get<NodeEventMessage>(*m).event)
      co_return host::OutgoingEvent(host::ClearIdMapEvent{});
    co_return std::move(*std::get<NodeEventMessage>(*m).event);
  }
  // The next message, which must be a reply.
  asio::awaitable<host::ReplyMessage> recv_reply() {
    auto m = co_await recv();
    EXPECT_TRUE(m && std::holds_alternative<host::ReplyMessage>(*m));
    if (!m || !std::holds_alternative<host::ReplyMessage>(*m)) co_return host::ReplyMessage{};
    co_return std::move(std::get<host::ReplyMessage>(*m));
  }
  // The next decodable event, passing over requests and replies; nullopt as for recv().
  asio::awaitable<std::optional<host::OutgoingEvent>> next_event() {
    for (;;) {
      auto m = co_await recv();
      if (!m) co_return std::nullopt;
      if (auto* ev = std::get_if<NodeEventMessage>(&*m); ev && ev->event) co_return std::move(*ev->event);
    }
  }

 private:
  asio::awaitable<std::optional<NodeInboundMessage>> recv_inner() {
    for (;;) {
      auto m = decode_node_frame(in);
      if (!m) co_return std::nullopt;
      if (*m) co_return std::move(**m);
      std::uint8_t buf[4096];
      auto r = co_await stream->read_some(asio::buffer(buf));
      if (r.ec) co_return std::nullopt;
      in.append(std::span<const std::uint8_t>(buf, r.bytes));
    }
  }
};

}  // namespace morvane::test
