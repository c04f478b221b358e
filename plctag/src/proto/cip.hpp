// CIP message framing: reply headers, Connection Manager services, Multiple Service Packet.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "proto/bytes.hpp"

namespace morvane::plctag::cip {

inline constexpr uint8_t kMultipleServicePacket = 0x0A;
inline constexpr uint8_t kGetAttributeList = 0x03;
inline constexpr uint8_t kForwardClose = 0x4E;
inline constexpr uint8_t kReadTag = 0x4C;
inline constexpr uint8_t kWriteTag = 0x4D;
inline constexpr uint8_t kReadTemplate = 0x4C;
inline constexpr uint8_t kUnconnectedSend = 0x52;
inline constexpr uint8_t kReadTagFragmented = 0x52;
inline constexpr uint8_t kWriteTagFragmented = 0x53;
inline constexpr uint8_t kForwardOpen = 0x54;
inline constexpr uint8_t kGetInstanceAttributeList = 0x55;
inline constexpr uint8_t kLargeForwardOpen = 0x5B;

struct Reply {
  uint8_t service = 0;  // with the reply bit
  uint8_t general = 0;
  uint8_t ext_count = 0;
  std::array<uint16_t, 2> ext{};  // the first extended status words
  ByteSpan data;
  std::span<const uint16_t> extended() const { return {ext.data(), ext_count < 2 ? ext_count : size_t{2}}; }
};

// Parses a reply header; false when the bytes are too short for what the header announces.
bool parse_reply(ByteSpan bytes, Reply& out);

// Request with a path: service, path size in words, path (even length), then the data.
void begin_request(Bytes& out, uint8_t service, ByteSpan path);

struct ConnectionParams {
  uint32_t t2o_connection_id = 0;
  uint16_t connection_serial = 0;
  uint16_t vendor_id = 0;
  uint32_t originator_serial = 0;
  uint32_t size = 0;
  uint32_t rpi_us = 1000000;
  Bytes connection_path;  // route + Message Router segment
};

Bytes build_forward_open(const ConnectionParams& p, bool large);
Bytes build_forward_close(const ConnectionParams& p);

struct ForwardOpenResult {
  uint32_t o2t_connection_id = 0;
  uint32_t t2o_connection_id = 0;
};
// Status of a Forward Open reply (OK, or the mapped CIP failure; BAD_REPLY when malformed).
int parse_forward_open_reply(ByteSpan cip, ForwardOpenResult& out, Reply& reply);

// Wraps a message for the Connection Manager's Unconnected Send along `route`.
Bytes wrap_unconnected_send(ByteSpan message, ByteSpan route);

// Multiple Service Packet addressed to the Message Router.
inline constexpr size_t kMspRequestOverhead = 2 + 4 + 2;  // service, path size, path, count
inline constexpr size_t kMspReplyOverhead = 4 + 2;        // reply header, count
inline constexpr size_t kMspPerItem = 2;                  // one offset per item
Bytes build_msp(const std::vector<ByteSpan>& requests);
// Splits the data of an MSP reply into `count` replies; false when malformed.
bool split_msp_reply(ByteSpan data, size_t count, std::vector<ByteSpan>& out);

}  // namespace morvane::plctag::cip
