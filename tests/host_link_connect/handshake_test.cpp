#include "host_link/connect/handshake.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>

#include "host_link/connect/handshake_codec.hpp"
#include "logger/capture.hpp"
#include "schema/value_codec.hpp"

namespace morvane::host {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put_u32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// Plays the node on the other end: `node` gets the stream and does its part.
struct Run {
  std::optional<HostResult<HandshakeOutcome>> result;
  Bytes node_saw;  // everything the module wrote, up to the node closing
};

Run run(std::function<asio::awaitable<void>(ByteStream&, Bytes&)> node) {
  asio::io_context io;
  auto [module_end, node_end] = memory_stream_pair(io.get_executor());
  Run out;
  const Bytes blob{1, 2, 3};
  asio::co_spawn(
      io,
      [&, m = module_end]() -> asio::awaitable<void> {
        out.result = co_await negotiate(*m, "plc1", blob, log::no_span);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&, n = node_end]() -> asio::awaitable<void> {
        co_await node(*n, out.node_saw);
        n->close();
      },
      asio::detached);
  io.run();
  return out;
}

asio::awaitable<void> read_n(ByteStream& s, Bytes& saw, std::size_t n) {
  Bytes b(n);
  if (!co_await read_exact(s, b)) saw.insert(saw.end(), b.begin(), b.end());
}

// The node reads the hello, answers the version, reads the request frame.
asio::awaitable<void> answer_version(ByteStream& s, Bytes& saw, Bytes version) {
  co_await read_n(s, saw, version_hello_size);
  co_await write_all(s, version);
}
asio::awaitable<void> read_request(ByteStream& s, Bytes& saw) {
  Bytes len(4);
  if (co_await read_exact(s, len)) co_return;
  saw.insert(saw.end(), len.begin(), len.end());
  std::uint32_t n = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) | (len[2] << 8) | len[3];
  co_await read_n(s, saw, n);
}

Bytes empty_response() { return {0, 0, 0, 4, 0, 0, 0, 0}; }

TEST(Negotiation, VersionReplies) {
  struct Case {
    Bytes reply;
    bool request_expected;
    std::string error;  // "" = success
  } cases[] = {
      {{0, 1, 0, 0}, true, ""},
      {{0, 2, 0, 0}, false, "unsupported api version: 2.0"},
      {{0, 1, 0, 3}, true, "unsupported api version: 1.3"},
      {{0}, false, "Unable to read major version from API: unexpected end of file"},
      {{0, 1, 0}, false, "Unable to read minor version from API: unexpected end of file"},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    auto r = run([&](ByteStream& s, Bytes& saw) -> asio::awaitable<void> {
      co_await answer_version(s, saw, c.reply);
      if (c.reply.size() < 4 || c.reply[1] != 1) co_return;
      co_await read_request(s, saw);
      co_await write_all(s, empty_response());
    });
    ASSERT_TRUE(r.result);
    if (c.error.empty()) {
      EXPECT_TRUE(r.result->has_value()) << r.result->error().to_string();
    } else {
      ASSERT_FALSE(r.result->has_value());
      EXPECT_EQ(r.result->error().to_string(), c.error);
    }
    // The hello goes first, then the request only when the major version is 1.
    auto hello = build_version_hello();
    ASSERT_GE(r.node_saw.size(), hello.size());
    EXPECT_TRUE(std::equal(hello.begin(), hello.end(), r.node_saw.begin()));
    EXPECT_EQ(r.node_saw.size() > hello.size(), c.request_expected);
    EXPECT_EQ(cap.contains("API version negotiation OK"), c.reply.size() == 4);
    EXPECT_EQ(cap.contains("Unsupported minor version"), c.reply == Bytes({0, 1, 0, 3}));
    if (c.reply == Bytes({0, 1, 0, 3})) EXPECT_TRUE(cap.contains("Handshake response received correctly"));
  }
}

TEST(Handshake, ResponseSplitWithApiFrameGluedOn) {
  Bytes options;
  {
    schema::Object sprintf{{"enable", schema::Value(true)}, {"messageFilter", schema::Value("")}};
    schema::Object o{{"sprintf", schema::Value(std::move(sprintf))},
                     {"filterLevel", schema::Value(std::int8_t{2})},
                     {"nameFilter", schema::Value("")}};
    ASSERT_TRUE(schema::write_value(schema::Value(std::move(o)), options));
  }
  Bytes body;
  put_u32(body, 2);
  put_u32(body, 1);
  body.insert(body.end(), options.begin(), options.end());
  put_u32(body, 2);
  body.push_back(0x0D);  // Null: dropped without an error
  Bytes response;
  put_u32(response, static_cast<std::uint32_t>(body.size()));
  response.insert(response.end(), body.begin(), body.end());
  const Bytes api_frame{0, 0, 0, 5, 1, 0, 0, 0, 7};
  response.insert(response.end(), api_frame.begin(), api_frame.end());

  auto r = run([&](ByteStream& s, Bytes& saw) -> asio::awaitable<void> {
    co_await answer_version(s, saw, {0, 1, 0, 0});
    co_await read_request(s, saw);
    const std::size_t cuts[] = {0, 2, 7, response.size()};  // the last chunk carries the API frame too
    for (std::size_t i = 0; i + 1 < std::size(cuts); ++i)
      co_await write_all(s, std::span(response).subspan(cuts[i], cuts[i + 1] - cuts[i]));
  });
  ASSERT_TRUE(r.result && r.result->has_value()) << r.result->error().to_string();
  const auto& out = **r.result;
  ASSERT_EQ(out.subscriptions.size(), 1u);
  EXPECT_EQ(out.subscriptions[0].id, 1u);
  EXPECT_EQ(out.subscriptions[0].level_filter, 2);
  EXPECT_EQ(out.leftover, api_frame);

  // The request the node saw: 85 + b + n bytes for a 3-byte blob and a 4-byte name.
  EXPECT_EQ(r.node_saw.size(), version_hello_size + 85 + 3 + 4);
}

TEST(Handshake, ResponseFailures) {
  struct Case {
    const char* what;
    Bytes response;  // then the node closes
    std::string error;
    bool logged;
  } cases[] = {
      {"nothing", {}, "Server did not send a response to the handshake request: unknown cause", false},
      {"partial", {0, 0, 0, 9, 0, 0}, "Error processing handshake response.: api connection error: bytes remaining on stream",
       true},
      {"oversize", {0x01, 0x00, 0x00, 0x01}, "Error processing handshake response.: unable to decode message", true},
      {"bad value", {0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 1, 0x0E},
       "Error processing handshake response.: error during ser/de of tarvik-schema", true},
      {"entry cut short", {0, 0, 0, 6, 0, 0, 0, 1, 0, 0},
       "Error processing handshake response.: error during ser/de of tarvik-schema", true},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    auto r = run([&](ByteStream& s, Bytes& saw) -> asio::awaitable<void> {
      co_await answer_version(s, saw, {0, 1, 0, 0});
      co_await read_request(s, saw);
      if (!c.response.empty()) co_await write_all(s, c.response);
    });
    ASSERT_TRUE(r.result) << c.what;
    ASSERT_FALSE(r.result->has_value()) << c.what;
    EXPECT_EQ(r.result->error().to_string(), c.error) << c.what;
    bool logged = false;
    for (const auto& e : cap.events()) logged = logged || (e.level == log::Level::Error && e.has_field("err"));
    EXPECT_EQ(logged, c.logged) << c.what;
  }
}

// Takes `room` bytes, then accepts nothing; reads give `reply`, then the end of the stream.
class StingyStream final : public ByteStream {
 public:
  StingyStream(asio::any_io_executor ex, std::size_t room, Bytes reply)
      : ex_(std::move(ex)), room_(room), reply_(std::move(reply)) {}
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    if (reply_.empty()) co_return IoResult{asio::error::eof, 0};
    std::size_t n = std::min(buf.size(), reply_.size());
    std::memcpy(buf.data(), reply_.data(), n);
    reply_.erase(reply_.begin(), reply_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return IoResult{{}, n};
  }
  asio::awaitable<IoResult> write_some(asio::const_buffer buf) override {
    std::size_t n = std::min(buf.size(), room_);
    room_ -= n;
    co_return IoResult{{}, n};
  }
  void close() override {}
  asio::any_io_executor get_executor() override { return ex_; }

 private:
  asio::any_io_executor ex_;
  std::size_t room_;
  Bytes reply_;
};

asio::awaitable<void> negotiate_into(std::shared_ptr<ByteStream> s, std::optional<HostResult<HandshakeOutcome>>& out) {
  const Bytes blob{1, 2, 3};
  out = co_await negotiate(*s, "plc1", blob, log::no_span);
}

TEST(Handshake, WriteThatAcceptsNothing) {
  const std::string hello_err = "Unable to write supported versions to stream: failed to write whole buffer";
  const std::string request_err =
      "Error sending a handshake request: api connection error: failed to write frame to transport";
  struct Case {
    std::size_t room;
    std::string error;
  } cases[] = {{0, hello_err}, {10, hello_err}, {version_hello_size, request_err}, {version_hello_size + 40, request_err}};
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    asio::io_context io;
    auto stream = std::make_shared<StingyStream>(io.get_executor(), c.room, Bytes{0, 1, 0, 0});
    std::optional<HostResult<HandshakeOutcome>> result;
    asio::co_spawn(io, negotiate_into(stream, result), asio::detached);
    io.run();
    ASSERT_TRUE(result && !result->has_value()) << c.room;
    EXPECT_EQ(result->error().to_string(), c.error) << c.room;
    bool logged = false;
    for (const auto& e : cap.events()) logged = logged || (e.level == log::Level::Error && e.field("err") == c.error);
    EXPECT_TRUE(logged) << c.room;
  }
}

}  // namespace
}  // namespace morvane::host
