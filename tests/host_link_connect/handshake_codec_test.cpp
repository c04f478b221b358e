#include "host_link/connect/handshake_codec.hpp"

#include <gtest/gtest.h>

#include "host_link/connect/handshake_settings.hpp"

namespace morvane::host {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

TEST(HandshakeCodec, HelloBytes) {
  auto hello = build_version_hello();
  const Bytes want{'t', 'a', 'r', 'v', 'i', 'k', 0x01, 0, 0, 0, 1, 0, 1, 0, 0};
  EXPECT_EQ(Bytes(hello.begin(), hello.end()), want);
  EXPECT_TRUE(is_version_hello(want));
}

TEST(HandshakeCodec, RequestFrameLayout) {
  const Bytes blob{9, 8, 7};
  const std::string name = "plc1";
  HandshakeRequest req{0x01020304, blob, name};
  Bytes out;
  ASSERT_TRUE(encode_handshake_request(req, TimeKey{0, 0, 0, 1}, out));
  const std::size_t b = blob.size(), n = name.size();
  ASSERT_EQ(out.size(), 85 + b + n);
  EXPECT_EQ(be32(out.data()), 81 + b + n);
  EXPECT_EQ(be32(out.data() + 4), 13 + b + n);
  EXPECT_EQ(be32(out.data() + 8), 0x01020304u);
  EXPECT_EQ(out[12], 0x01);
  EXPECT_EQ(be32(out.data() + 13), b);
  EXPECT_EQ(Bytes(out.begin() + 17, out.begin() + 17 + b), blob);
  EXPECT_EQ(be32(out.data() + 17 + b), n);
  EXPECT_EQ(std::string(out.begin() + 21 + b, out.begin() + 21 + b + n), name);
  auto tag = handshake_tag(TimeKey{0, 0, 0, 1}, std::span(out).subspan(8, 13 + b + n));
  EXPECT_EQ(Bytes(out.end() - 64, out.end()), Bytes(tag.begin(), tag.end()));
  // HMAC-SHA-512 under the 4 key bytes 00 00 00 01, worked out apart from this code.
  EXPECT_EQ(hex(std::span(out).last(64)),
            "3b6369d77a16655945332a88152644847edbbe273e234334d88f5a91e62ca8a8"
            "5769e17d9b248b25cba9293c1f8cfa20b53f49353ee030b1e78195020f6ff6a7");
}

TEST(HandshakeCodec, TagIsHmacSha512) {
  // RFC 4231, test case 2: a 4-byte key, as the time key is.
  const std::string data = "what do ya want for nothing?";
  auto tag = handshake_tag(TimeKey{'J', 'e', 'f', 'e'},
                           std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  EXPECT_EQ(hex(tag),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
            "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
}

TEST(HandshakeCodec, KeyConstantsAreTheBuildSettings) {
  // The cache texts are decimal, whatever leading zeros they carry.
  EXPECT_EQ(build_settings::handshake_key_offset, std::stoul(KEY_OFFSET_SETTING, nullptr, 10));
  EXPECT_EQ(build_settings::handshake_key_step, std::stoul(KEY_STEP_SETTING, nullptr, 10));
}

TEST(HandshakeCodec, TagCoversPayloadOnly) {
  const Bytes blob(517, 0x5A);
  HandshakeRequest req{42, blob, "inst"};
  const TimeKey key{1, 2, 3, 4};
  Bytes a;
  ASSERT_TRUE(encode_handshake_request(req, key, a));
  auto tag_of = [](const Bytes& f) { return Bytes(f.end() - 64, f.end()); };

  // The tag is HMAC over the payload alone: rewriting the two length fields keeps it valid.
  Bytes lengths_changed = a;
  lengths_changed[0] ^= 0xFF;
  lengths_changed[5] ^= 0xFF;
  auto payload = std::span(lengths_changed).subspan(8, lengths_changed.size() - 72);
  auto again = handshake_tag(key, payload);
  EXPECT_EQ(tag_of(a), Bytes(again.begin(), again.end()));

  // Every payload byte counts.
  for (std::size_t i : {std::size_t{8}, std::size_t{12}, std::size_t{16}, std::size_t{17 + 200}, a.size() - 65}) {
    Bytes changed = a;
    changed[i] ^= 0x01;
    auto t = handshake_tag(key, std::span(changed).subspan(8, changed.size() - 72));
    EXPECT_NE(tag_of(a), Bytes(t.begin(), t.end())) << i;
  }
  // And so does the key.
  Bytes other;
  ASSERT_TRUE(encode_handshake_request(req, TimeKey{1, 2, 3, 5}, other));
  EXPECT_NE(tag_of(a), tag_of(other));
}

TEST(HandshakeCodec, TimeKeySteps) {
  EXPECT_EQ(handshake_time_key(0, 0, 600), (TimeKey{0, 0, 0, 0}));
  EXPECT_EQ(handshake_time_key(1199, 0, 600), (TimeKey{0, 0, 0, 1}));
  EXPECT_EQ(handshake_time_key(1200, 0, 600), (TimeKey{0, 0, 0, 2}));
  // The seconds are cut to 32 bits and the offset wraps modulo 2^32.
  EXPECT_EQ(handshake_time_key((1ull << 32) + 5, 0xFFFFFFFFu, 1), (TimeKey{0, 0, 0, 4}));
  EXPECT_EQ(handshake_time_key(0x12345678, 0, 1), (TimeKey{0x12, 0x34, 0x56, 0x78}));

  // Same step: same tag; next step: another tag.
  const std::uint32_t step = build_settings::handshake_key_step;
  std::uint64_t t = 1'700'000'000ull;  // walk back to the first second of its step
  while (build_time_key(t) == build_time_key(t - 1)) --t;
  EXPECT_EQ(build_time_key(t), build_time_key(t + step - 1));
  EXPECT_NE(build_time_key(t), build_time_key(t + step));
  EXPECT_EQ(build_time_key(t, 1), build_time_key(t + step));
}

TEST(HandshakeCodec, NodeSideAcceptsNeighbourSteps) {
  const Bytes blob(build_settings::build_blob.begin(), build_settings::build_blob.end());
  HandshakeRequest req{7, blob, "plc1"};
  const std::uint64_t now = 1'766'000'000ull;
  const std::uint32_t step = build_settings::handshake_key_step;
  for (auto [encoded_at, ok] : {std::pair{now, true}, {now - step, true}, {now + step, true},
                                {now - 2ull * step, false}, {now + 2ull * step, false}}) {
    Bytes frame;
    ASSERT_TRUE(encode_handshake_request(req, build_time_key(encoded_at), frame));
    Bytes buffer = frame, body;
    ASSERT_EQ(take_handshake_frame(buffer, body), FrameTake::Complete);
    std::string why;
    auto parsed = parse_handshake_request(body, why);
    ASSERT_TRUE(parsed) << why;
    EXPECT_EQ(parsed->process_id, 7u);
    EXPECT_EQ(parsed->blob, blob);
    EXPECT_EQ(parsed->name, "plc1");
    EXPECT_EQ(verify_handshake_tag(*parsed, now), ok) << static_cast<std::int64_t>(encoded_at - now);
  }
}

TEST(HandshakeCodec, FramesSplitGluedAndCapped) {
  Bytes buffer, frame;
  EXPECT_EQ(take_handshake_frame(buffer, frame), FrameTake::Incomplete);
  buffer = {0, 0, 0};
  EXPECT_EQ(take_handshake_frame(buffer, frame), FrameTake::Incomplete);
  buffer = {0, 0, 0, 4, 0, 0};
  EXPECT_EQ(take_handshake_frame(buffer, frame), FrameTake::Incomplete);
  buffer.insert(buffer.end(), {0, 0, 0, 0, 0, 5, 1});  // the rest, then an API frame's start
  ASSERT_EQ(take_handshake_frame(buffer, frame), FrameTake::Complete);
  EXPECT_EQ(frame, (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(buffer, (Bytes{0, 0, 0, 5, 1}));

  // A length above the cap is refused as soon as the length is known.
  buffer = {0x01, 0x00, 0x00, 0x01};
  EXPECT_EQ(take_handshake_frame(buffer, frame), FrameTake::TooLarge);
  buffer = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(take_handshake_frame(buffer, frame), FrameTake::TooLarge);
  EXPECT_LT(buffer.capacity(), 1024u);
  buffer = {0x01, 0x00, 0x00, 0x00};  // exactly 16 MiB is still allowed
  EXPECT_EQ(take_handshake_frame(buffer, frame), FrameTake::Incomplete);
}

TEST(HandshakeCodec, MalformedRequestsRefused) {
  Bytes good;
  const Bytes blob{1, 2};
  ASSERT_TRUE(encode_handshake_request(HandshakeRequest{1, blob, "n"}, TimeKey{}, good));
  Bytes body(good.begin() + 4, good.end());
  std::string why;
  ASSERT_TRUE(parse_handshake_request(body, why));
  Bytes cut(body.begin(), body.end() - 1);
  EXPECT_FALSE(parse_handshake_request(cut, why));
  Bytes bad_marker = body;
  bad_marker[8] = 0x02;
  EXPECT_FALSE(parse_handshake_request(bad_marker, why));
  Bytes long_blob = body;
  long_blob[12] = 0xFF;
  EXPECT_FALSE(parse_handshake_request(long_blob, why));
}

}  // namespace
}  // namespace morvane::host
