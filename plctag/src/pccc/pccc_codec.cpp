/*
 * Turns one tag's address into PCCC commands and turns the replies back into bytes of the tag
 * buffer. create parses the address, rejects tags the commands can't number and cuts the elements
 * into a read list and a write list of chunks. The command builders take an index into the
 * matching list, and the request functions wrap their result in the CIP envelope. The codec keeps
 * no progress: the caller picks the chunk and the transaction number (tns) and passes the same
 * pair back with the reply. Multi-byte values are built and read low byte first.
 */
#include "pccc/pccc_codec.hpp"

#include <algorithm>
#include <cstring>

#include "plctag/libplctag_api.h"
#include "proto/status.hpp"

namespace morvane::plctag::pccc {
namespace {

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The caller must have checked that at + 1 is inside the span; nothing is checked here.
uint16_t get16(std::span<const uint8_t> in, size_t at) {
  return static_cast<uint16_t>(in[at] | (in[at + 1] << 8));
}

// A reply cut short counts as no reply at all: the library reports TIMEOUT for it.
constexpr int kCutShort = PLCTAG_ERR_TIMEOUT;

// Must agree with append_field: 254 takes one byte, while 255 takes three because 0xFF is the
// marker of the long form.
size_t field_size(uint16_t value) { return value < 0xFF ? 1 : 3; }

// Fewest bytes that hold v, with 1 for zero: 300 needs 2. Stopping at 4 also keeps the shift below
// 32 bits, where it would be undefined.
size_t uint_bytes(uint32_t v) {
  size_t n = 1;
  while (n < 4 && (v >> (8 * n)) != 0) ++n;
  return n;
}

// A bit or a sub-element travels as a plain word, so it is typed as an integer whatever file it
// lives in. Files without a case of their own are integers too, told apart by the element size
// sent next to the type.
uint32_t type_id_of(const Address& a) {
  if (a.sub_element != kNone || a.bit != kNone) return kTypeInteger;
  switch (a.type) {
    case FileType::Float: return kTypeFloat;
    case FileType::String: return kTypeByteString;
    case FileType::Timer: return kTypeTimer;
    case FileType::Counter: return kTypeCounter;
    case FileType::Control: return kTypeControl;
    default: return kTypeInteger;
  }
}


}  // namespace

// The flag byte holds the type in its high half and the size in its low half. A value up to 7 sits
// in the flag itself; a larger one sets the top bit of its half, puts its byte count there and
// follows the flag, type before size. Type 4 with size 2 is the single byte 0x42; type 9 with size
// 21 becomes 99 09 15.
void append_type_data(std::vector<uint8_t>& out, uint32_t type, uint32_t size) {
  uint8_t flag = 0;
  std::vector<uint8_t> extra;
  if (type <= 7) {
    flag |= static_cast<uint8_t>(type << 4);
  } else {
    const size_t n = uint_bytes(type);
    flag |= static_cast<uint8_t>(0x80 | (n << 4));
    for (size_t i = 0; i < n; ++i) extra.push_back(static_cast<uint8_t>(type >> (8 * i)));
  }
  if (size <= 7) {
    flag |= static_cast<uint8_t>(size);
  } else {
    const size_t n = uint_bytes(size);
    flag |= static_cast<uint8_t>(0x08 | n);
    for (size_t i = 0; i < n; ++i) extra.push_back(static_cast<uint8_t>(size >> (8 * i)));
  }
  out.push_back(flag);
  out.insert(out.end(), extra.begin(), extra.end());
}

// Reverses append_type_data and reports in length how many bytes to skip to reach what follows.
// Whether size bytes really follow is left to the caller to check.
std::optional<TypeData> parse_type_data(std::span<const uint8_t> in) {
  if (in.empty()) return std::nullopt;
  const uint8_t flag = in[0];
  size_t at = 1;
  TypeData td;
  // Reads n bytes low byte first and moves on. A count of 0 or above 4, or one running past the
  // input, makes the whole parse fail.
  auto take = [&](size_t n) -> std::optional<uint32_t> {
    if (n == 0 || n > 4 || at + n > in.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(in[at + i]) << (8 * i);
    at += n;
    return v;
  };
  if (flag & 0x80) {
    auto t = take((flag >> 4) & 0x07);
    if (!t) return std::nullopt;
    td.type = *t;
  } else {
    td.type = (flag >> 4) & 0x07;
  }
  if (flag & 0x08) {
    auto s = take(flag & 0x07);
    if (!s) return std::nullopt;
    td.size = *s;
  } else {
    td.size = flag & 0x07;
  }
  td.length = at;
  return td;
}

void append_field(std::vector<uint8_t>& out, uint16_t value) {
  if (value < 0xFF) {
    out.push_back(static_cast<uint8_t>(value));
  } else {
    out.push_back(0xFF);
    put16(out, value);
  }
}

// SLC/MicroLogix logical address: file, file type, element (offset by `first`), sub-element.
void append_logical_address(std::vector<uint8_t>& out, const Address& a, uint32_t first) {
  append_field(out, a.file);
  out.push_back(file_type_code(a.type));
  append_field(out, static_cast<uint16_t>(a.element + first));
  append_field(out, a.sub_element == kNone ? 0 : static_cast<uint16_t>(a.sub_element));
}

// Each bit of the leading mask announces one level: 0x06 is levels 2 and 3, 0x0E adds level 4.
// File 7, element 10 gives 06 07 0A; file 4, element 0, sub-element 2 gives 0E 04 00 02.
void append_system_address(std::vector<uint8_t>& out, uint16_t file, uint16_t element, int sub_element) {
  // Level 1 (the data table, 0) is left at its default; levels 2 and 3 (and 4) follow.
  out.push_back(sub_element == kNone ? 0x06 : 0x0E);
  append_field(out, file);
  append_field(out, element);
  if (sub_element != kNone) append_field(out, static_cast<uint16_t>(sub_element));
}

// The sub-element test comes first, so a bit inside a structured element's word counts 2 bytes and
// not the whole element. Chunk sizes, offsets and the buffer size all derive from this value.
uint32_t TagCodec::wire_elem_size() const {
  if (address_.sub_element != kNone) return 2;
  if (address_.bit != kNone) return address_.type == FileType::Long ? 4 : 2;
  return file_element_size(address_.type);
}

size_t TagCodec::buffer_size() const { return static_cast<size_t>(count_) * wire_elem_size(); }

// Upper bound of the bytes before the data in a command; create subtracts it from kMaxPacket to
// size the write chunks. A field added to a command must be counted here too, or a full chunk
// would exceed the packet limit.
size_t TagCodec::command_header_size(bool write) const {
  // CMD, STS, TNS (2), FNC.
  size_t n = 5;
  const Address& a = address_;
  const size_t sub = a.sub_element == kNone ? 1 : field_size(static_cast<uint16_t>(a.sub_element));
  const size_t elem_worst = 3;  // a later chunk may need the long form of the element field
  switch (family_) {
    case Family::Slc500:
    case Family::MicroLogix:
      // byte size, file, type, element, sub-element (+ mask for a bit write).
      n += 1 + field_size(a.file) + 1 + elem_worst + (a.sub_element == kNone ? 1 : sub);
      if (write && is_bit()) n += wire_elem_size();
      break;
    case Family::Plc5:
    case Family::LogixPccc: {
      // The real element size is enough here, because these commands repeat the tag's first
      // element in each chunk and move only the packet offset.
      const size_t address = 1 + field_size(a.file) + field_size(a.element) +
                             (a.sub_element == kNone ? 0 : sub);
      if (write && is_bit()) return n + address + 4;  // AND and OR masks
      n += 4 + address;  // packet offset, total transaction
      if (family_ == Family::Plc5) {
        n += write ? 0 : 1;  // size byte of a read
      } else if (write) {
        n += 12;  // array and element type/data parameters, worst case
      } else {
        n += 2;  // element count of a read
      }
      break;
    }
  }
  return n;
}

TagCodec::Created TagCodec::create(Family family, std::string_view name, int elem_count,
                                   RequesterId requester) {
  auto parsed = parse_address(name, family);
  if (!parsed.address) return {std::nullopt, parsed.status};
  if (elem_count < 1) return {std::nullopt, PLCTAG_ERR_BAD_PARAM};
  TagCodec c;
  c.family_ = family;
  c.address_ = *parsed.address;
  c.count_ = static_cast<uint32_t>(elem_count);
  c.requester_ = requester;
  const Address& a = c.address_;
  // A bit or a sub-element names one word inside one element, so there is no run of them to move.
  if ((a.bit != kNone || a.sub_element != kNone) && elem_count != 1) return {std::nullopt, PLCTAG_ERR_BAD_PARAM};
  // Bits are written by masked writes of 16-bit words on the PLC-5 commands.
  if (a.bit != kNone && a.type == FileType::Long && a.sub_element == kNone &&
      (family == Family::Plc5 || family == Family::LogixPccc))
    return {std::nullopt, PLCTAG_ERR_BAD_PARAM};
  const uint32_t esize = c.wire_elem_size();
  // Computed in 64 bits so that the sum can't wrap. Element 65535 with a count of 2 ends at 65536
  // and is refused, which keeps the 16-bit element field of later SLC chunks from overflowing.
  const uint64_t last = static_cast<uint64_t>(a.element) + c.count_ - 1;
  if (last > 0xFFFF) return {std::nullopt, PLCTAG_ERR_TOO_LARGE};
  if (family == Family::Plc5 || family == Family::LogixPccc) {
    // Offsets and totals are 16-bit counts of words (PLC-5) or elements (typed commands).
    const uint64_t units = family == Family::Plc5 ? static_cast<uint64_t>(c.count_) * esize / 2 : c.count_;
    if (units > 0xFFFF) return {std::nullopt, PLCTAG_ERR_TOO_LARGE};
  }

  // Cuts the tag into whole elements, the last chunk taking the rest: 300 two-byte elements in 240
  // bytes give 120, 120 and 60. The minimum of 1 keeps the loop moving even if an element is
  // larger than the room.
  auto split = [&](size_t max_bytes) {
    std::vector<Chunk> chunks;
    const uint32_t per = std::max<uint32_t>(1, static_cast<uint32_t>(max_bytes / esize));
    for (uint32_t first = 0; first < c.count_; first += per)
      chunks.push_back(Chunk{first, std::min(per, c.count_ - first)});
    return chunks;
  };
  // A typed read reply carries its type/data parameters in the data.
  const size_t read_room = family == Family::LogixPccc ? kMaxData - 8 : kMaxData;
  c.read_chunks_ = split(read_room);
  if (c.is_bit()) {
    c.write_chunks_ = {Chunk{0, 1}};
  } else {
    // Writes share the packet with their header, so the two lists can differ. For N7:0 on an SLC
    // the header counts 12 bytes, leaving 232: 116 elements per write against 120 per read. An
    // index into one list must not be used with the other.
    c.write_chunks_ = split(std::min(kMaxData, kMaxPacket - c.command_header_size(true)));
  }
  return {std::move(c), PLCTAG_STATUS_OK};
}

// The three command styles locate a chunk differently: SLC addresses the chunk's own first
// element, PLC-5 gives an offset in words and Logix an offset in elements. An index outside the
// list throws std::out_of_range.
std::vector<uint8_t> TagCodec::read_command(size_t chunk, uint16_t tns) const {
  const Chunk& ch = read_chunks_.at(chunk);
  const Address& a = address_;
  const uint32_t esize = wire_elem_size();
  std::vector<uint8_t> out{kCmdTyped, 0x00};
  put16(out, tns);
  switch (family_) {
    case Family::Slc500:
    case Family::MicroLogix:
      out.push_back(kFncLogicalRead3);
      out.push_back(static_cast<uint8_t>(ch.count * esize));
      append_logical_address(out, a, ch.first);
      break;
    case Family::Plc5:
      out.push_back(kFncWordRangeRead);
      // Offset and total count words, and the total is the whole tag's in each packet. For 100
      // four-byte floats the second chunk starts at element 60, so the offset is 120 and the total
      // 200.
      put16(out, static_cast<uint16_t>(ch.first * esize / 2));
      put16(out, static_cast<uint16_t>(count_ * esize / 2));
      append_system_address(out, a.file, a.element, a.sub_element);
      out.push_back(static_cast<uint8_t>(ch.count * esize));
      break;
    case Family::LogixPccc:
      out.push_back(kFncTypedRead);
      put16(out, static_cast<uint16_t>(ch.first));
      put16(out, static_cast<uint16_t>(count_));
      append_system_address(out, a.file, a.element, a.sub_element);
      put16(out, static_cast<uint16_t>(ch.count));
      break;
  }
  return out;
}

// A bit goes out as a mask command so that the controller changes only that bit; other tags send
// their slice of the buffer after the header. The buffer must hold the whole tag, since the slice
// is taken at the chunk's offset without a check.
std::vector<uint8_t> TagCodec::write_command(size_t chunk, uint16_t tns, std::span<const uint8_t> buffer) const {
  const Chunk& ch = write_chunks_.at(chunk);
  const Address& a = address_;
  const uint32_t esize = wire_elem_size();
  std::vector<uint8_t> out{kCmdTyped, 0x00};
  put16(out, tns);

  if (is_bit()) {
    // The buffer holds the whole word; the addressed bit is the one written.
    uint32_t word = 0;
    for (size_t i = 0; i < std::min<size_t>(buffer.size(), esize); ++i) word |= static_cast<uint32_t>(buffer[i]) << (8 * i);
    const bool on = (word >> a.bit) & 1u;
    // Bit 5 gives the mask 0x0020. SLC gets that mask and then 0x0020 or 0 as the value; the PLC-5
    // style command gets AND 0xFFDF and OR 0x0020 or 0.
    const uint32_t mask = 1u << a.bit;
    if (family_ == Family::Slc500 || family_ == Family::MicroLogix) {
      out.push_back(kFncMaskedWrite);
      out.push_back(static_cast<uint8_t>(esize));
      append_logical_address(out, a, 0);
      if (esize == 4) {
        put32(out, mask);
        put32(out, on ? mask : 0);
      } else {
        put16(out, static_cast<uint16_t>(mask));
        put16(out, static_cast<uint16_t>(on ? mask : 0));
      }
    } else {
      out.push_back(kFncReadModifyWrite);
      append_system_address(out, a.file, a.element, a.sub_element);
      put16(out, static_cast<uint16_t>(~mask & 0xFFFF));  // AND: clears the bit
      put16(out, static_cast<uint16_t>(on ? mask : 0));    // OR: sets it again when on
    }
    return out;
  }

  const size_t bytes = static_cast<size_t>(ch.count) * esize;
  const auto from = buffer.subspan(static_cast<size_t>(ch.first) * esize, bytes);
  std::vector<uint8_t> wire(from.begin(), from.end());
  switch (family_) {
    case Family::Slc500:
    case Family::MicroLogix:
      out.push_back(kFncLogicalWrite3);
      out.push_back(static_cast<uint8_t>(bytes));
      append_logical_address(out, a, ch.first);
      break;
    case Family::Plc5:
      out.push_back(kFncWordRangeWrite);
      put16(out, static_cast<uint16_t>(ch.first * esize / 2));
      put16(out, static_cast<uint16_t>(count_ * esize / 2));
      append_system_address(out, a.file, a.element, a.sub_element);
      break;
    case Family::LogixPccc: {
      out.push_back(kFncTypedWrite);
      put16(out, static_cast<uint16_t>(ch.first));
      put16(out, static_cast<uint16_t>(count_));
      append_system_address(out, a.file, a.element, a.sub_element);
      const uint32_t type = type_id_of(a);
      // One element is described directly. Several are wrapped in an array parameter whose size
      // covers the element's parameter as well as the data: 10 integers give 99 09 15 and then 42,
      // where 0x15 is 1 + 20.
      if (ch.count == 1) {
        append_type_data(out, type, esize);
      } else {
        std::vector<uint8_t> element;
        append_type_data(element, type, esize);
        append_type_data(out, kTypeArray, static_cast<uint32_t>(element.size() + bytes));
        out.insert(out.end(), element.begin(), element.end());
      }
      break;
    }
  }
  out.insert(out.end(), wire.begin(), wire.end());
  return out;
}

std::vector<uint8_t> TagCodec::read_request(size_t chunk, uint16_t tns) const {
  return execute_pccc_request(read_command(chunk, tns), requester_);
}

std::vector<uint8_t> TagCodec::write_request(size_t chunk, uint16_t tns, std::span<const uint8_t> buffer) const {
  return execute_pccc_request(write_command(chunk, tns, buffer), requester_);
}

// The copy into the buffer is the last step and touches only this chunk's range, so a failed reply
// leaves the buffer as it was.
int TagCodec::apply_read_reply(size_t chunk, uint16_t tns, std::span<const uint8_t> cip_reply,
                               std::span<uint8_t> buffer) const {
  if (chunk >= read_chunks_.size() || buffer.size() < buffer_size()) return PLCTAG_ERR_BAD_PARAM;
  PcccReply r = parse_execute_pccc_reply(cip_reply, tns);
  if (r.status != PLCTAG_STATUS_OK) return r.status;
  const Chunk& ch = read_chunks_[chunk];
  const uint32_t esize = wire_elem_size();
  const size_t bytes = static_cast<size_t>(ch.count) * esize;
  std::span<const uint8_t> data = r.data;

  // Only the typed read describes its data. The parameters are peeled off here, so that the length
  // check and the copy below serve all families.
  if (family_ == Family::LogixPccc) {
    auto td = parse_type_data(data);
    if (!td) return PLCTAG_ERR_BAD_REPLY;
    data = data.subspan(td->length);
    if (td->type == kTypeArray) {
      if (td->size > data.size()) return PLCTAG_ERR_BAD_REPLY;
      // Trimmed to the array's stated size before the element parameter is read, as that parameter
      // is counted in it.
      data = data.first(td->size);
      auto elem = parse_type_data(data);
      if (!elem) return PLCTAG_ERR_BAD_REPLY;
      data = data.subspan(elem->length);
    } else {
      if (td->size > data.size()) return PLCTAG_ERR_BAD_REPLY;
      // A single element: its size is the element's.
      data = data.first(std::min<size_t>(data.size(), static_cast<size_t>(td->size) * ch.count));
    }
  }
  // Surplus bytes are dropped, but a shortfall fails the chunk instead of storing part of it.
  if (data.size() < bytes) return kCutShort;
  data = data.first(bytes);

  std::copy(data.begin(), data.end(), buffer.begin() + static_cast<std::ptrdiff_t>(ch.first) * esize);
  return PLCTAG_STATUS_OK;
}

int TagCodec::check_write_reply(size_t chunk, uint16_t tns, std::span<const uint8_t> cip_reply) const {
  if (chunk >= write_chunks_.size()) return PLCTAG_ERR_BAD_PARAM;
  return parse_execute_pccc_reply(cip_reply, tns).status;
}

// After the service come the path length in words (2), the class and instance 1. The 0x07 is the
// length of the requester id including itself: 1 + 2 + 4 bytes.
std::vector<uint8_t> execute_pccc_request(std::span<const uint8_t> command, const RequesterId& requester) {
  std::vector<uint8_t> out{kServiceExecutePccc, 0x02, 0x20, kPcccClass, 0x24, 0x01, 0x07};
  put16(out, requester.vendor);
  put32(out, requester.serial);
  out.insert(out.end(), command.begin(), command.end());
  return out;
}

// Peels the reply from outside in: CIP header, extra status words, requester id, then CMD, STS and
// TNS. Each length is checked before the bytes it covers are read. The returned data is a view
// into the input, which must outlive it.
PcccReply parse_execute_pccc_reply(std::span<const uint8_t> in, uint16_t tns) {
  PcccReply r;
  if (in.size() < 4) return {kCutShort, {}};
  if (in[0] != (kServiceExecutePccc | 0x80)) return {PLCTAG_ERR_BAD_REPLY, {}};
  const uint8_t general = in[2];
  const size_t ext_words = in[3];
  if (in.size() < 4 + 2 * ext_words) return {kCutShort, {}};
  // On a CIP error only the first extra status word is passed on for translation, or none if the
  // reply has none.
  if (general != 0) {
    uint16_t ext[1] = {ext_words > 0 ? get16(in, 4) : uint16_t{0}};
    return {cip_status_to_plctag(general, std::span<const uint16_t>(ext, ext_words > 0 ? 1 : 0)), {}};
  }
  size_t at = 4 + 2 * ext_words;
  if (at >= in.size()) return {kCutShort, {}};
  // The id's first byte is its length including itself, so zero can't be valid.
  const size_t id_len = in[at];
  if (id_len == 0) return {PLCTAG_ERR_BAD_REPLY, {}};
  if (at + id_len > in.size()) return {kCutShort, {}};
  at += id_len;
  if (in.size() < at + 4) return {kCutShort, {}};
  const uint8_t cmd = in[at];
  r.pccc_status = in[at + 1];
  const uint16_t reply_tns = get16(in, at + 2);
  at += 4;
  // Matching the transaction number keeps a late answer to an earlier request from being taken for
  // this one.
  if (cmd != (kCmdTyped | kCmdReplyFlag) || reply_tns != tns) return {PLCTAG_ERR_BAD_REPLY, {}};
  if (r.pccc_status != 0) {
    if (r.pccc_status == 0xF0 && at < in.size()) r.pccc_extended = in[at];
    r.status = PLCTAG_ERR_REMOTE_ERR;
    return r;
  }
  r.status = PLCTAG_STATUS_OK;
  r.data = in.subspan(at);
  return r;
}

}  // namespace morvane::plctag::pccc
