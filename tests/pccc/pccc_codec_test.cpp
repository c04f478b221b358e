/*
 * Checks the codec that turns an address, a family and an element count into PCCC command bytes,
 * and replies back into a tag's buffer. A codec splits a tag into read and write chunks; the
 * caller walks them by index, sends each command with a transaction number and hands the reply
 * back with the same index and number. The tests compare commands byte for byte and feed
 * hand-built replies, so no controller or socket is involved. The buffer keeps the data bytes as
 * they travel, which is why PLC-5 floats and strings are expected in wire order there.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pccc/pccc_codec.hpp"
#include "plctag/libplctag_api.h"

using namespace morvane::plctag::pccc;
using Bytes = std::vector<uint8_t>;

namespace {

// Spaces are dropped before the digits are paired, so the expected commands can be grouped by
// field: "FF2C01" and "FF 2C 01" give the same three bytes.
Bytes hex(const std::string& s) {
  Bytes out;
  std::string digits;
  for (char c : s)
    if (c != ' ') digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

TagCodec make(Family f, const char* name, int count) {
  auto c = TagCodec::create(f, name, count);
  EXPECT_TRUE(c.codec.has_value()) << name << " status " << c.status;
  return *c.codec;
}

// An Execute PCCC reply as a controller sends it.
Bytes reply(uint16_t tns, uint8_t sts, const Bytes& data, uint8_t general = 0) {
  // After the CIP header come the requester id, whose length 7 counts its own byte, then 0x4F
  // (command 0x0F with the reply bit 0x40), the PCCC status and the transaction number, low byte
  // first. The id bytes repeat those that read_request sends.
  Bytes r{0xCB, 0x00, general, 0x00, 0x07, 0x37, 0x13, 0x4E, 0x56, 0x52, 0x4D, 0x4F, sts,
          static_cast<uint8_t>(tns & 0xFF), static_cast<uint8_t>(tns >> 8)};
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

TEST(PcccCodec, ReadCommandsPerFamily) {
  struct Case {
    Family family;
    const char* name;
    int count;
    const char* command;
  };
  // Transaction 0x1234 travels as 34 12. SLC and MicroLogix commands carry a byte count, so three
  // floats ask for 0C. PLC-5 commands carry a word offset, the total in words and a byte count at
  // the end: ten floats are 0x14 words and 0x28 bytes. A file or element number too large for one
  // byte becomes FF and two bytes, so 300 is FF 2C 01.
  const Case cases[] = {
      {Family::Slc500, "N7:0", 1, "0F 00 34 12 A2 02 07 89 00 00"},
      {Family::MicroLogix, "N300:300", 1, "0F 00 34 12 A2 02 FF2C01 89 FF2C01 00"},
      {Family::Slc500, "T4:2.ACC", 1, "0F 00 34 12 A2 02 04 86 02 02"},
      {Family::Slc500, "F8:1", 3, "0F 00 34 12 A2 0C 08 8A 01 00"},
      {Family::MicroLogix, "L10:0", 2, "0F 00 34 12 A2 08 0A 91 00 00"},
      {Family::Slc500, "ST9:0", 1, "0F 00 34 12 A2 54 09 8D 00 00"},
      {Family::Plc5, "F8:0", 10, "0F 00 34 12 01 0000 1400 06 08 00 28"},
      {Family::Plc5, "N7:300", 1, "0F 00 34 12 01 0000 0100 06 07 FF2C01 02"},
      {Family::Plc5, "T4:2.ACC", 1, "0F 00 34 12 01 0000 0100 0E 04 02 02 02"},
      {Family::LogixPccc, "N7:0", 1, "0F 00 34 12 68 0000 0100 06 07 00 0100"},
  };
  for (const auto& c : cases) {
    TagCodec codec = make(c.family, c.name, c.count);
    EXPECT_EQ(codec.read_command(0, 0x1234), hex(c.command)) << c.name;
  }
}

TEST(PcccCodec, ExecutePcccFraming) {
  TagCodec codec = make(Family::Slc500, "N7:0", 1);
  // The CIP part is service 4B with a path of two words, 20 67 24 01, followed by the 7-byte
  // requester id; the PCCC command comes after it unchanged.
  EXPECT_EQ(codec.read_request(0, 0x0102),
            hex("4B 02 20 67 24 01 07 3713 4E56524D 0F 00 02 01 A2 02 07 89 00 00"));
}

TEST(PcccCodec, LargeReadsSplitIntoPacketsAndReassemble) {
  for (Family f : {Family::Slc500, Family::Plc5, Family::LogixPccc}) {
    TagCodec codec = make(f, "N7:0", 200);
    ASSERT_EQ(codec.buffer_size(), 400u);
    // 400 bytes exceed one packet for each of these families, so at least two chunks must come
    // out.
    const auto& chunks = codec.read_chunks();
    ASSERT_GE(chunks.size(), 2u);
    uint32_t next = 0;
    std::vector<uint8_t> buffer(codec.buffer_size());
    for (size_t i = 0; i < chunks.size(); ++i) {
      // Chunks must follow each other without gap or overlap, each starting where the last one
      // ended.
      EXPECT_EQ(chunks[i].first, next);
      next += chunks[i].count;
      Bytes data;
      if (f == Family::LogixPccc) {
        std::vector<uint8_t> elem;
        append_type_data(elem, kTypeInteger, 2);
        // A typed reply opens with an array descriptor whose size covers the element descriptor as
        // well as the values: for 10 integers that is 1 + 20 = 21 bytes.
        append_type_data(data, kTypeArray, static_cast<uint32_t>(elem.size() + chunks[i].count * 2));
        data.insert(data.end(), elem.begin(), elem.end());
      }
      for (uint32_t e = chunks[i].first; e < chunks[i].first + chunks[i].count; ++e) {
        // Each element holds its own index, low byte first, so a chunk copied to the wrong place
        // in the buffer shows up in the comparison below.
        data.push_back(static_cast<uint8_t>(e));
        data.push_back(static_cast<uint8_t>(e >> 8));
      }
      EXPECT_LE(data.size(), kMaxData);
      EXPECT_EQ(codec.apply_read_reply(i, 7, reply(7, 0, data), buffer), PLCTAG_STATUS_OK);
    }
    EXPECT_EQ(next, 200u);
    for (uint16_t e = 0; e < 200; ++e) {
      uint16_t v;
      std::memcpy(&v, buffer.data() + 2 * e, 2);
      ASSERT_EQ(v, e);
    }
  }
  // The PLC-5 asks for the same start address with a word offset into the transaction.
  TagCodec p5 = make(Family::Plc5, "N7:0", 200);
  // The second packet starts at word 0x78 = 120 of 0xC8 = 200 and asks for the remaining 80 words,
  // 0xA0 bytes.
  EXPECT_EQ(p5.read_command(1, 1), hex("0F 00 01 00 01 7800 C800 06 07 00 A0"));
}

TEST(PcccCodec, LargeWritesSplitWithinOnePacket) {
  for (Family f : {Family::Slc500, Family::Plc5, Family::LogixPccc}) {
    for (const char* name : {"N7:0", "ST9:0", "F8:0"}) {
      TagCodec codec = make(f, name, 150);
      std::vector<uint8_t> buffer(codec.buffer_size(), 0x11);
      uint32_t total = 0;
      for (size_t i = 0; i < codec.write_chunks().size(); ++i) {
        total += codec.write_chunks()[i].count;
        // The limit holds for the whole command, header and address included, so the data in a
        // chunk has to be smaller than the packet.
        EXPECT_LE(codec.write_command(i, 1, buffer).size(), kMaxPacket) << name;
      }
      EXPECT_EQ(total, 150u);
    }
  }
  TagCodec slc = make(Family::Slc500, "N7:0", 2);
  const Bytes buffer{0x01, 0x00, 0xFF, 0x7F};
  EXPECT_EQ(slc.write_command(0, 5, buffer), hex("0F 00 05 00 AA 04 07 89 00 00 0100 FF7F"));
  TagCodec lgx = make(Family::LogixPccc, "N7:0", 2);
  // Here the values follow a type descriptor: 95 09 means an array (type 9) of 5 bytes, namely the
  // one-byte element descriptor 42 and the 4 data bytes.
  EXPECT_EQ(lgx.write_command(0, 5, buffer), hex("0F 00 05 00 67 0000 0200 06 07 00 95 09 42 0100 FF7F"));
  TagCodec p5 = make(Family::Plc5, "N7:0", 2);
  EXPECT_EQ(p5.write_command(0, 5, buffer), hex("0F 00 05 00 00 0000 0200 06 07 00 0100 FF7F"));
}

TEST(PcccCodec, Plc5FloatsTravelHighWordFirst) {
  TagCodec codec = make(Family::Plc5, "F8:0", 1);
  float f = 1.5f;  // 0x3FC00000
  // The high word 0x3FC0 goes first, but each word is still low byte first, which gives C0 3F 00
  // 00.
  Bytes wire{0xC0, 0x3F, 0x00, 0x00};
  std::vector<uint8_t> buffer(4);
  // The buffer holds them as they travel (the float getters swap the words).
  ASSERT_EQ(codec.apply_read_reply(0, 1, reply(1, 0, wire), buffer), PLCTAG_STATUS_OK);
  EXPECT_EQ(buffer, wire);
  const Bytes cmd = codec.write_command(0, 1, buffer);
  EXPECT_EQ(Bytes(cmd.end() - 4, cmd.end()), wire);
  // An SLC float is little-endian as it stands.
  TagCodec slc = make(Family::Slc500, "F8:0", 1);
  ASSERT_EQ(slc.apply_read_reply(0, 1, reply(1, 0, Bytes{0x00, 0x00, 0xC0, 0x3F}), buffer), PLCTAG_STATUS_OK);
  float got;
  std::memcpy(&got, buffer.data(), 4);
  EXPECT_EQ(got, f);
}

TEST(PcccCodec, StringsAreByteSwappedPairsOnTheWire) {
  for (Family f : {Family::Slc500, Family::Plc5}) {
    TagCodec codec = make(f, "ST9:0", 1);
    ASSERT_EQ(codec.buffer_size(), 84u);
    Bytes wire(84, 0);
    wire[0] = 5;
    // "Hello" in swapped pairs: He becomes eH, ll stays, and the last o sits behind its zero
    // partner. The zero in the middle is why six bytes are copied by count.
    const char* swapped = "eHll\0o";
    std::memcpy(wire.data() + 2, swapped, 6);
    // The buffer holds them as they travel (only the string functions undo the pairs).
    std::vector<uint8_t> buffer(84);
    ASSERT_EQ(codec.apply_read_reply(0, 9, reply(9, 0, wire), buffer), PLCTAG_STATUS_OK);
    EXPECT_EQ(buffer, wire);
    const Bytes cmd = codec.write_command(0, 9, buffer);
    EXPECT_EQ(Bytes(cmd.end() - 84, cmd.end()), wire);
  }
}

TEST(PcccCodec, BitAddresses) {
  // The buffer holds the whole word; the getters pick the bit, the writes send only that bit.
  TagCodec slc = make(Family::Slc500, "B3:1/5", 1);
  ASSERT_EQ(slc.buffer_size(), 2u);
  std::vector<uint8_t> buffer(2);
  ASSERT_EQ(slc.apply_read_reply(0, 1, reply(1, 0, Bytes{0x20, 0x00}), buffer), PLCTAG_STATUS_OK);
  EXPECT_EQ(buffer, (Bytes{0x20, 0}));
  ASSERT_EQ(slc.apply_read_reply(0, 1, reply(1, 0, Bytes{0xDF, 0xFF}), buffer), PLCTAG_STATUS_OK);
  EXPECT_EQ(buffer, (Bytes{0xDF, 0xFF}));
  EXPECT_EQ(slc.read_command(0, 1), hex("0F 00 01 00 A2 02 03 85 01 00"));
  // The command ends with a mask and a value. Bit 5 is 0x0020, sent as 20 00 in both when the bit
  // is set.
  EXPECT_EQ(slc.write_command(0, 1, Bytes{0x20, 0}), hex("0F 00 01 00 AB 02 03 85 01 00 2000 2000"));
  // The buffer word 0xFFDF has every bit set except bit 5, yet the value sent is 0: the mask keeps
  // the neighbours out of the write.
  EXPECT_EQ(slc.write_command(0, 1, Bytes{0xDF, 0xFF}), hex("0F 00 01 00 AB 02 03 85 01 00 2000 0000"));
  TagCodec p5 = make(Family::Plc5, "B3:1/5", 1);
  // The PLC-5 form sends an AND mask and an OR mask. 0xFFDF clears bit 5 and keeps the rest, then
  // 0x0020 sets it again; for a zero bit the OR mask is 0, as in the next check.
  EXPECT_EQ(p5.write_command(0, 1, Bytes{0xFF, 0xFF}), hex("0F 00 01 00 26 06 03 01 DFFF 2000"));
  EXPECT_EQ(p5.write_command(0, 1, Bytes{0x01, 0}), hex("0F 00 01 00 26 06 03 01 DFFF 0000"));
  TagCodec t = make(Family::Slc500, "T4:0.DN", 1);
  // DN is bit 13 of word 0, mask 0x2000, so it lies in the second buffer byte and travels as 00
  // 20.
  EXPECT_EQ(t.write_command(0, 1, Bytes{0, 0x20}), hex("0F 00 01 00 AB 02 04 86 00 00 0020 0020"));
  TagCodec l = make(Family::MicroLogix, "L9:0/17", 1);
  ASSERT_EQ(l.buffer_size(), 4u);
  buffer.resize(4);
  ASSERT_EQ(l.apply_read_reply(0, 1, reply(1, 0, Bytes{0, 0, 2, 0}), buffer), PLCTAG_STATUS_OK);
  // Bit 17 of a long is bit 1 of the third byte, hence the 2 there.
  EXPECT_EQ(buffer, (Bytes{0, 0, 2, 0}));
}

TEST(PcccCodec, CreateRefusals) {
  // A count must be at least 1, and exactly 1 when the address names a bit or a word inside an
  // element. 65536 elements from N7:1 run past the 16-bit element numbers and get a status of
  // their own.
  EXPECT_EQ(TagCodec::create(Family::Slc500, "N7:0", 0).status, PLCTAG_ERR_BAD_PARAM);
  EXPECT_EQ(TagCodec::create(Family::Slc500, "B3:0/1", 2).status, PLCTAG_ERR_BAD_PARAM);
  EXPECT_EQ(TagCodec::create(Family::Slc500, "T4:0.ACC", 2).status, PLCTAG_ERR_BAD_PARAM);
  EXPECT_EQ(TagCodec::create(Family::Slc500, "N7:1", 65536).status, PLCTAG_ERR_TOO_LARGE);
  EXPECT_EQ(TagCodec::create(Family::Plc5, "N7", 1).status, PLCTAG_ERR_BAD_PARAM);
  EXPECT_EQ(TagCodec::create(Family::LogixPccc, "L9:0/3", 1).status, PLCTAG_ERR_BAD_PARAM);
}

TEST(PcccCodec, RepliesAreChecked) {
  TagCodec codec = make(Family::Slc500, "N7:0", 2);
  std::vector<uint8_t> buffer(4);
  const Bytes good = reply(3, 0, Bytes{1, 2, 3, 4});
  ASSERT_EQ(codec.apply_read_reply(0, 3, good, buffer), PLCTAG_STATUS_OK);
  EXPECT_EQ(buffer, (Bytes{1, 2, 3, 4}));
  // Every prefix of a good reply is refused without touching memory beyond it; a reply cut
  // short counts as none, as the library reports it.
  for (size_t n = 0; n < good.size(); ++n)
    EXPECT_EQ(codec.apply_read_reply(0, 3, std::span(good).first(n), buffer), PLCTAG_ERR_TIMEOUT) << n;
  EXPECT_EQ(codec.apply_read_reply(0, 4, good, buffer), PLCTAG_ERR_BAD_REPLY);  // another transaction
  Bytes wrong_service = good;
  wrong_service[0] = 0xCC;
  EXPECT_EQ(codec.apply_read_reply(0, 3, wrong_service, buffer), PLCTAG_ERR_BAD_REPLY);
  Bytes bad_id = good;
  bad_id[4] = 0x40;  // a requester id running past the end: the reply is cut short
  EXPECT_EQ(codec.apply_read_reply(0, 3, bad_id, buffer), PLCTAG_ERR_TIMEOUT);
  // A length of 0 cannot even cover the length byte itself, so this counts as a wrong reply rather
  // than a short one.
  bad_id[4] = 0;
  EXPECT_EQ(codec.apply_read_reply(0, 3, bad_id, buffer), PLCTAG_ERR_BAD_REPLY);
  EXPECT_EQ(codec.apply_read_reply(0, 3, reply(3, 0x10, {}), buffer), PLCTAG_ERR_REMOTE_ERR);
  // Status 0xF0 says that an extended status byte follows; it is kept apart from the status so
  // that callers can tell the cause.
  auto r = parse_execute_pccc_reply(reply(3, 0xF0, Bytes{0x06}), 3);
  EXPECT_EQ(r.status, PLCTAG_ERR_REMOTE_ERR);
  EXPECT_EQ(r.pccc_extended, 0x06);
  EXPECT_EQ(codec.apply_read_reply(0, 3, Bytes{0xCB, 0x00, 0x08, 0x00}, buffer), PLCTAG_ERR_UNSUPPORTED);
  // General status 0xFF is judged by its extended word, here 0x2105 in low-byte-first order. The
  // next reply announces two such words but ends early, so it counts as cut short.
  EXPECT_EQ(codec.apply_read_reply(0, 3, Bytes{0xCB, 0x00, 0xFF, 0x01, 0x05, 0x21}, buffer), PLCTAG_ERR_OUT_OF_BOUNDS);
  EXPECT_EQ(codec.apply_read_reply(0, 3, Bytes{0xCB, 0x00, 0xFF, 0x02, 0x05}, buffer), PLCTAG_ERR_TIMEOUT);
  // A write reply carries no data, so an empty body with status 0 is a success.
  EXPECT_EQ(codec.check_write_reply(0, 3, reply(3, 0, {})), PLCTAG_STATUS_OK);
  EXPECT_EQ(codec.check_write_reply(0, 3, reply(3, 0x50, {})), PLCTAG_ERR_REMOTE_ERR);
}

TEST(PcccCodec, TypedReadRepliesWithOrWithoutArrayDescriptor) {
  TagCodec one = make(Family::LogixPccc, "F8:0", 1);
  std::vector<uint8_t> buffer(4);
  // A single float: flag 0x94 (id in one following byte, size 4), id 8.
  ASSERT_EQ(one.apply_read_reply(0, 1, reply(1, 0, Bytes{0x94, 0x08, 0x00, 0x00, 0xC0, 0x3F}), buffer),
            PLCTAG_STATUS_OK);
  EXPECT_EQ(buffer, (Bytes{0x00, 0x00, 0xC0, 0x3F}));
  // An array descriptor claiming more than is there.
  EXPECT_EQ(one.apply_read_reply(0, 1, reply(1, 0, Bytes{0x99, 0x09, 0x20, 0x94, 0x08, 0, 0, 0xC0, 0x3F}), buffer),
            PLCTAG_ERR_BAD_REPLY);
  // In 0x9F the high nibble announces one id byte and the low nibble seven size bytes, none of
  // which follow.
  EXPECT_EQ(one.apply_read_reply(0, 1, reply(1, 0, Bytes{0x9F}), buffer), PLCTAG_ERR_BAD_REPLY);
}

TEST(PcccCodec, TypeDataParameterRoundTrip) {
  // The values lie on both sides of the encoding steps: up to 7 fits in the flag nibble, 8 to 255
  // needs one extra byte, and 256, 300 and 70000 need more.
  for (uint32_t type : {1u, 4u, 8u, 9u, 16u, 300u})
    for (uint32_t size : {0u, 2u, 7u, 8u, 84u, 255u, 256u, 70000u}) {
      Bytes b;
      append_type_data(b, type, size);
      auto td = parse_type_data(b);
      ASSERT_TRUE(td);
      EXPECT_EQ(td->type, type);
      EXPECT_EQ(td->size, size);
      EXPECT_EQ(td->length, b.size());
    }
  // Both parts fit in one byte here, type 4 in the high nibble and size 2 in the low one. In the
  // next check both 9 and 21 exceed 7, so each takes a byte after the flag.
  EXPECT_EQ(hex("42"), [] { Bytes b; append_type_data(b, 4, 2); return b; }());
  EXPECT_EQ(hex("99 09 15"), [] { Bytes b; append_type_data(b, 9, 21); return b; }());
}

}  // namespace
