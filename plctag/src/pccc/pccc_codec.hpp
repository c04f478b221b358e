// Requests and replies of the PCCC commands carried in CIP Execute PCCC (0x4B, class 0x67
// instance 1), for one tag: how its data is split into packets, how each request is built,
// how each reply is checked and how its data lands in the tag buffer.
//
// The tag buffer holds the bytes as they travel, as the library's does: a PLC-5 float high word
// first, a bit address as its whole word; the library's getters undo the swap and pick the bit
// (see the engine's API). Strings are a 2-byte count and 82 characters in reading order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pccc/pccc_address.hpp"

namespace morvane::plctag::pccc {

// Largest PCCC packet (command byte to the end of the data) and data in one reply.
inline constexpr size_t kMaxPacket = 244;
inline constexpr size_t kMaxData = 240;

// Most data bytes one tag may read, by family (the library's limits).
inline constexpr size_t kMaxReadBytes = 232;
inline constexpr size_t kMaxReadBytesLogixPccc = 219;
inline constexpr size_t max_read_bytes(Family f) {
  return f == Family::LogixPccc ? kMaxReadBytesLogixPccc : kMaxReadBytes;
}

// PCCC function codes.
inline constexpr uint8_t kCmdTyped = 0x0F;
inline constexpr uint8_t kCmdReplyFlag = 0x40;
inline constexpr uint8_t kFncWordRangeWrite = 0x00;
inline constexpr uint8_t kFncWordRangeRead = 0x01;
inline constexpr uint8_t kFncReadModifyWrite = 0x26;
inline constexpr uint8_t kFncTypedWrite = 0x67;
inline constexpr uint8_t kFncTypedRead = 0x68;
inline constexpr uint8_t kFncLogicalRead3 = 0xA2;
inline constexpr uint8_t kFncLogicalWrite3 = 0xAA;
inline constexpr uint8_t kFncMaskedWrite = 0xAB;

// CIP service and object of Execute PCCC.
inline constexpr uint8_t kServiceExecutePccc = 0x4B;
inline constexpr uint8_t kPcccClass = 0x67;

// Identifies this requester to the controller; echoed in every reply.
struct RequesterId {
  uint16_t vendor = 0x1337;
  uint32_t serial = 0x4D52564E;
};

// Type/data parameter of the typed commands: data type id and size in bytes.
inline constexpr uint32_t kTypeByteString = 3;
inline constexpr uint32_t kTypeInteger = 4;
inline constexpr uint32_t kTypeTimer = 5;
inline constexpr uint32_t kTypeCounter = 6;
inline constexpr uint32_t kTypeControl = 7;
inline constexpr uint32_t kTypeFloat = 8;
inline constexpr uint32_t kTypeArray = 9;

struct TypeData {
  uint32_t type = 0;
  uint32_t size = 0;
  size_t length = 0;  // bytes the parameter itself takes
};
void append_type_data(std::vector<uint8_t>& out, uint32_t type, uint32_t size);
std::optional<TypeData> parse_type_data(std::span<const uint8_t> in);

// Logical binary address of the PLC-5 commands: mask, file, element, [sub-element].
void append_system_address(std::vector<uint8_t>& out, uint16_t file, uint16_t element, int sub_element);
// One address field of the SLC commands: a byte, or 0xFF and a 16-bit value.
void append_field(std::vector<uint8_t>& out, uint16_t value);

// A run of elements moved by one request.
struct Chunk {
  uint32_t first = 0;  // element index from the tag's first element
  uint32_t count = 0;
};

class TagCodec {
 public:
  // `name` is the data-table address; `elem_count` the elements of the tag (1 for a bit or a
  // word of a structured element). Fails with PLCTAG_ERR_BAD_PARAM (bad address or count) or
  // PLCTAG_ERR_TOO_LARGE (beyond what a PCCC transaction can address).
  struct Created;
  static Created create(Family family, std::string_view name, int elem_count,
                        RequesterId requester = {});

  Family family() const { return family_; }
  const Address& address() const { return address_; }
  uint32_t elem_count() const { return count_; }
  // Size of the tag buffer in bytes (the word holding it, for a bit).
  size_t buffer_size() const;
  bool is_bit() const { return address_.bit != kNone; }
  // Bytes of one element on the wire (the word holding a bit, for a bit address).
  uint32_t wire_elem_size() const;

  const std::vector<Chunk>& read_chunks() const { return read_chunks_; }
  const std::vector<Chunk>& write_chunks() const { return write_chunks_; }

  // PCCC command bytes (CMD, STS, TNS, FNC, ...) of one request.
  std::vector<uint8_t> read_command(size_t chunk, uint16_t tns) const;
  // `buffer` is the whole tag buffer (buffer_size() bytes).
  std::vector<uint8_t> write_command(size_t chunk, uint16_t tns, std::span<const uint8_t> buffer) const;

  // The full CIP request (service, path to the PCCC object, requester id, command).
  std::vector<uint8_t> read_request(size_t chunk, uint16_t tns) const;
  std::vector<uint8_t> write_request(size_t chunk, uint16_t tns, std::span<const uint8_t> buffer) const;

  // Checks the CIP reply of a read request and stores its data in `buffer`. Returns a status.
  int apply_read_reply(size_t chunk, uint16_t tns, std::span<const uint8_t> cip_reply,
                       std::span<uint8_t> buffer) const;
  int check_write_reply(size_t chunk, uint16_t tns, std::span<const uint8_t> cip_reply) const;

 private:
  TagCodec() = default;
  size_t command_header_size(bool write) const;

  Family family_ = Family::Slc500;
  Address address_;
  uint32_t count_ = 1;
  RequesterId requester_;
  std::vector<Chunk> read_chunks_;
  std::vector<Chunk> write_chunks_;
};

struct TagCodec::Created {
  std::optional<TagCodec> codec;
  int status = 0;
};

// Wraps PCCC command bytes in the Execute PCCC CIP request.
std::vector<uint8_t> execute_pccc_request(std::span<const uint8_t> command, const RequesterId& requester);

// A checked Execute PCCC reply: the data after CMD, STS and TNS, or a failure status.
struct PcccReply {
  int status = 0;
  std::span<const uint8_t> data;
  uint8_t pccc_status = 0;    // STS of the reply
  uint8_t pccc_extended = 0;  // EXT STS when STS is 0xF0
};
PcccReply parse_execute_pccc_reply(std::span<const uint8_t> cip_reply, uint16_t tns);

}  // namespace morvane::plctag::pccc
