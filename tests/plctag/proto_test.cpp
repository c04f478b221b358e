#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "plctag/libplctag_api.h"
#include "proto/attrs.hpp"
#include "proto/cip.hpp"
#include "proto/cip_path.hpp"
#include "proto/eip.hpp"
#include "proto/status.hpp"

using namespace morvane::plctag;

namespace {

Bytes hex(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

Bytes sym(std::string_view s) {
  Bytes b;
  append_symbolic(b, s);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

}  // namespace

TEST(Attributes, AcceptsTheKeysAndDefaults) {
  auto r = parse_attributes("protocol=ab-eip&gateway=10.0.0.5&path=1,0&plc=ControlLogix&name=Tag&elem_count=0x10");
  ASSERT_EQ(r.status, PLCTAG_STATUS_OK);
  EXPECT_EQ(r.attrs.kind, PlcKind::Logix);
  EXPECT_EQ(r.attrs.host, "10.0.0.5");
  EXPECT_EQ(r.attrs.port, 44818);
  EXPECT_EQ(r.attrs.elem_count, 16);
  EXPECT_TRUE(r.attrs.use_connected_msg);
  EXPECT_TRUE(r.attrs.allow_packing);

  auto m = parse_attributes("protocol=ab_eip&gateway=127.0.0.1:2000&cpu=mlgx800&name=X&allow_packing=1");
  ASSERT_EQ(m.status, PLCTAG_STATUS_OK);
  EXPECT_EQ(m.attrs.kind, PlcKind::Micro800);
  EXPECT_EQ(m.attrs.port, 2000);
  EXPECT_FALSE(m.attrs.allow_packing);  // never on Micro800

  auto o = parse_attributes("protocol=ab-eip&gateway=h&path=18,10.0.0.1&plc=omron-njnx&name=X&use_connected_msg=0");
  ASSERT_EQ(o.status, PLCTAG_STATUS_OK);
  EXPECT_TRUE(o.attrs.use_connected_msg);  // forced
  EXPECT_FALSE(o.attrs.allow_packing);

  auto p = parse_attributes("protocol=ab-eip&gateway=h&path=1,0&plc=slc&name=N7:0");
  ASSERT_EQ(p.status, PLCTAG_STATUS_OK);
  EXPECT_FALSE(p.attrs.use_connected_msg);
}

TEST(Attributes, EveryPlcNameAndAliasInAnyCase) {
  const std::pair<const char*, PlcKind> names[] = {
      {"controllogix", PlcKind::Logix},  {"compactlogix", PlcKind::Logix},   {"clgx", PlcKind::Logix},
      {"lgx", PlcKind::Logix},           {"logix", PlcKind::Logix},          {"micro800", PlcKind::Micro800},
      {"micrologix800", PlcKind::Micro800}, {"mlgx800", PlcKind::Micro800}, {"omron-njnx", PlcKind::Omron},
      {"omron-nj", PlcKind::Omron},      {"omron-nx", PlcKind::Omron},       {"njnx", PlcKind::Omron},
      {"nx1p2", PlcKind::Omron},         {"plc", PlcKind::Plc5},             {"plc5", PlcKind::Plc5},
      {"slc", PlcKind::Slc500},          {"slc500", PlcKind::Slc500},        {"micrologix", PlcKind::MicroLogix},
      {"mlgx", PlcKind::MicroLogix},     {"lgxpccc", PlcKind::LogixPccc},    {"logixpccc", PlcKind::LogixPccc},
      {"lgxplc5", PlcKind::LogixPccc},   {"logixplc5", PlcKind::LogixPccc},
  };
  for (const auto& [name, kind] : names) {
    std::string upper(name);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& n : {std::string(name), upper}) {
      auto r = parse_attributes("protocol=ab-eip&gateway=h&path=1,0&name=T&plc=" + n);
      ASSERT_EQ(r.status, PLCTAG_STATUS_OK) << n;
      EXPECT_EQ(r.attrs.kind, kind) << n;
      // "cpu" stands in when "plc" is absent.
      EXPECT_EQ(parse_attributes("protocol=ab-eip&gateway=h&path=1,0&name=T&cpu=" + n).attrs.kind, kind) << n;
    }
  }
}

TEST(Attributes, RefusesBadStrings) {
  const char* bad[] = {
      "protocol=ab-eip&gateway=h&path=1,0&plc=lgx&name=T&name=U",          // key twice
      "protocol=ab-eip&gateway=h&path=1,0&plc=lgx&name=T&colour=red",      // unknown key
      "protocol=AB-EIP&gateway=h&path=1,0&plc=lgx&name=T",                 // protocol is case-sensitive
      "protocol=ab-eip&gateway=h&plc=lgx&name=T",                          // Logix needs a path
      "protocol=ab-eip&gateway=h&path=1,0&plc=toaster&name=T",
      "protocol=ab-eip&gateway=h:0&path=1,0&plc=lgx&name=T",
      "protocol=ab-eip&gateway=h:99999&path=1,0&plc=lgx&name=T",
      "protocol=ab-eip&gateway=h&path=1,0&plc=lgx&name=T&elem_count=abc",
      "protocol=ab-eip&gateway=h&path=1,0&plc=lgx&name=T&elem_count=65536",  // beyond a CIP count
      "protocol=ab-eip&gateway=h&path=1,0&plc=lgx&name=T&elem_count=0",
      "protocol=ab-eip&gateway=h&path=1,0&plc=lgx&name=T&connection_group_id=40000",
      "protocol=ab-eip&gateway=h&path=1,0&plc=lgx&name=T&debug=6",
      "protocol=ab-eip&path=1,0&plc=lgx&name=T",
      "protocol=ab-eip&gateway=h&path=1,0&plc=lgx",
      "gateway=h&path=1,0&plc=lgx&name=T",
      "protocol=ab-eip&gateway=h&path=1,0&plc=lgx&Name=T",
      "protocol=ab-eip&gateway=h&path=1,0&plc=lgx&name",
  };
  for (const char* s : bad) EXPECT_EQ(parse_attributes(s).status, PLCTAG_ERR_BAD_PARAM) << s;
}

TEST(TagNames, EncodeSymbolicAndElementSegments) {
  struct Case {
    const char* name;
    Bytes path;
  } cases[] = {
      {"A", hex({0x91, 1, 'A', 0})},
      {"AB", hex({0x91, 2, 'A', 'B'})},
      {"A[3]", hex({0x91, 1, 'A', 0, 0x28, 3})},
      {"A[1,2]", hex({0x91, 1, 'A', 0, 0x28, 1, 0x28, 2})},
      {"A[300]", hex({0x91, 1, 'A', 0, 0x29, 0, 0x2C, 0x01})},
      {"A[70000]", hex({0x91, 1, 'A', 0, 0x2A, 0, 0x70, 0x11, 0x01, 0x00})},
      {"S.M[4].X", cat({sym("S"), sym("M"), hex({0x28, 4}), sym("X")})},
      {"Program:P.T", cat({sym("Program:P"), sym("T")})},
  };
  for (const auto& c : cases) {
    ParsedName n;
    ASSERT_EQ(parse_tag_name(c.name, n), PLCTAG_STATUS_OK) << c.name;
    EXPECT_EQ(n.kind, NameKind::Data);
    EXPECT_EQ(n.epath, c.path) << c.name;
  }
}

TEST(TagNames, SpecialNamesAndRefusals) {
  ParsedName n;
  ASSERT_EQ(parse_tag_name("@tags", n), PLCTAG_STATUS_OK);
  EXPECT_EQ(n.kind, NameKind::ListTags);
  EXPECT_TRUE(n.epath.empty());
  ASSERT_EQ(parse_tag_name("Program:Main.@tags", n), PLCTAG_STATUS_OK);
  EXPECT_EQ(n.kind, NameKind::ListTags);
  EXPECT_EQ(n.epath, sym("Program:Main"));
  ASSERT_EQ(parse_tag_name("@udt/4095", n), PLCTAG_STATUS_OK);
  EXPECT_EQ(n.kind, NameKind::Udt);
  EXPECT_EQ(n.udt_id, 4095);
  for (const char* above : {"@udt/4096", "@udt/99999", "@udt/12345678901234567890"})
    EXPECT_EQ(parse_tag_name(above, n), PLCTAG_ERR_OUT_OF_BOUNDS) << above;
  for (const char* bad : {"@udt/", "@udt/x1", "1abc", "A[", "A[]", "A[1,2,3,4]", "A[-1]", "A..B", "A.", "",
                          "A B", "A[1]x", "Main.@tags", "A[99999999999]"})
    EXPECT_EQ(parse_tag_name(bad, n), PLCTAG_ERR_BAD_PARAM) << bad;
}

TEST(Routes, PortLinkAndIpSegments) {
  Bytes r;
  ASSERT_EQ(parse_route("1,0", r), PLCTAG_STATUS_OK);
  EXPECT_EQ(r, hex({1, 0}));
  ASSERT_EQ(parse_route("1,0,2", r), PLCTAG_STATUS_OK);
  EXPECT_EQ(r, hex({1, 0, 2, 0}));
  ASSERT_EQ(parse_route("18,10.1.2.3", r), PLCTAG_STATUS_OK);
  EXPECT_EQ(r, hex({0x12, 8, '1', '0', '.', '1', '.', '2', '.', '3'}));
  ASSERT_EQ(parse_route("1,0,18,1.2.3.4,1,3", r), PLCTAG_STATUS_OK);
  EXPECT_EQ(r, hex({1, 0, 0x12, 7, '1', '.', '2', '.', '3', '.', '4', 0, 1, 3}));
  for (const char* bad : {"1,", "1,256", "5,10.1.2.3", "18,10.1.2", "18,1.2.3.4.5", "10.0.0.1"})
    EXPECT_EQ(parse_route(bad, r), PLCTAG_ERR_BAD_PARAM) << bad;
  // An element that is no number is a bad gateway to the library.
  for (const char* bad : {"x", "1,0,x", "1,-"}) EXPECT_EQ(parse_route(bad, r), PLCTAG_ERR_BAD_GATEWAY) << bad;
}

TEST(Status, CipMappingAndNames) {
  // The library's table: general status, and for 0x01 and 0xFF the first extended word.
  struct Group {
    uint8_t general;
    std::vector<uint16_t> ext;  // empty: the general status alone
    int want;
  };
  const std::vector<Group> table = {
      {0x01, {0x0100, 0x031A, 0x031B}, PLCTAG_ERR_DUPLICATE},
      {0x01, {0x0103, 0x0111, 0x011C, 0x011D, 0x011E, 0x0132, 0x0306, 0x0812, 0x0813}, PLCTAG_ERR_UNSUPPORTED},
      {0x01, {0x0106}, PLCTAG_ERR_NOT_ALLOWED},
      {0x01, {0x0107, 0x0110, 0x0114, 0x0115, 0x012C, 0x012D, 0x012E}, PLCTAG_ERR_NOT_FOUND},
      {0x01, {0x0108, 0x0109, 0x0112, 0x0117, 0x0118, 0x011F, 0x0125, 0x012B, 0x0133, 0x0205, 0x0312, 0x0315,
              0x0317, 0x0318},
       PLCTAG_ERR_BAD_PARAM},
      {0x01, {0x0113, 0x011A, 0x0302, 0x0303, 0x0319, 0x031E, 0x031F}, PLCTAG_ERR_NO_RESOURCES},
      {0x01, {0x0116, 0x0305, 0x0316, 0x031D}, PLCTAG_ERR_NO_MATCH},
      {0x01, {0x0119}, PLCTAG_ERR_OPEN},
      {0x01, {0x011B}, PLCTAG_ERR_TOO_SMALL},
      {0x01, {0x012F, 0x0130, 0x0131, 0x0814}, PLCTAG_ERR_BAD_DATA},
      {0x01, {0x0203, 0x0204}, PLCTAG_ERR_TIMEOUT},
      {0x01, {0x0206}, PLCTAG_ERR_TOO_LARGE},
      {0x01, {0x0207}, PLCTAG_ERR_BAD_REPLY},
      {0x01, {0x0301}, PLCTAG_ERR_NO_MEM},
      {0x01, {0x0304}, PLCTAG_ERR_BAD_CONFIG},
      {0x01, {0x0311, 0x0800}, PLCTAG_ERR_BAD_DEVICE},
      {0x01, {0x031C, 0x0101, 0x0134, 0x0200, 0x0307, 0x0801, 0x0815}, PLCTAG_ERR_REMOTE_ERR},
      {0x01, {0x0810, 0x0811}, PLCTAG_ERR_NO_DATA},
      {0xFF, {0x2104, 0x2105}, PLCTAG_ERR_OUT_OF_BOUNDS},
      {0xFF, {0x2107}, PLCTAG_ERR_BAD_PARAM},
      {0xFF, {0x2106, 0x0000}, PLCTAG_ERR_REMOTE_ERR},
  };
  for (const auto& g : table)
    for (uint16_t e : g.ext) {
      const uint16_t ext[] = {e};
      EXPECT_EQ(cip_status_to_plctag(g.general, ext), g.want) << std::hex << int(g.general) << "/" << e;
    }
  const std::vector<std::pair<std::vector<uint8_t>, int>> general = {
      {{0x00}, PLCTAG_STATUS_OK},
      {{0x02}, PLCTAG_ERR_NO_RESOURCES},
      {{0x03, 0x05, 0x20, 0x25, 0x26, 0x27, 0x28}, PLCTAG_ERR_BAD_PARAM},
      {{0x04, 0x16}, PLCTAG_ERR_NOT_FOUND},
      {{0x06}, PLCTAG_ERR_TOO_LARGE},
      {{0x07}, PLCTAG_ERR_BAD_CONNECTION},
      {{0x08, 0x14}, PLCTAG_ERR_UNSUPPORTED},
      {{0x09, 0x1D}, PLCTAG_ERR_BAD_DATA},
      {{0x0A, 0x0C, 0x10}, PLCTAG_ERR_BAD_STATUS},
      {{0x0B, 0x0D, 0x21}, PLCTAG_ERR_DUPLICATE},
      {{0x0E, 0x0F, 0x12, 0x17, 0x29}, PLCTAG_ERR_NOT_ALLOWED},
      {{0x11, 0x15, 0x1A, 0x1B}, PLCTAG_ERR_TOO_LARGE},
      {{0x13}, PLCTAG_ERR_TOO_SMALL},
      {{0x18, 0x1C}, PLCTAG_ERR_NO_DATA},
      {{0x19, 0x1F, 0x23, 0x24, 0x2A, 0x80, 0xFE, 0x01, 0xFF}, PLCTAG_ERR_REMOTE_ERR},  // 0x01, 0xFF: no extended word
      {{0x1E}, PLCTAG_ERR_PARTIAL},
      {{0x22}, PLCTAG_ERR_BAD_REPLY},
  };
  for (const auto& [codes, want] : general)
    for (uint8_t g : codes) EXPECT_EQ(cip_status_to_plctag(g, {}), want) << std::hex << int(g);
  EXPECT_EQ(cip_status_to_plctag(0x06, {}, true), PLCTAG_STATUS_PENDING);
  EXPECT_STREQ(status_name(PLCTAG_ERR_TIMEOUT), "PLCTAG_ERR_TIMEOUT");
  EXPECT_STREQ(status_name(PLCTAG_STATUS_PENDING), "PLCTAG_STATUS_PENDING");
  EXPECT_STREQ(status_name(PLCTAG_ERR_BUSY), "PLCTAG_ERR_BUSY");
  EXPECT_STREQ(status_name(-40), "Unknown error.");
  EXPECT_STREQ(status_name(2), "Unknown error.");
}

TEST(Encapsulation, RegisterSessionCarriesAZeroContext) {
  // Some servers refuse any other sender context.
  EXPECT_EQ(eip::build_register_session(), hex({0x65, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
}

TEST(Encapsulation, RepliesAreMatchedToTheirRequest) {
  const Bytes cip = hex({0xCC, 0, 0, 0});
  using M = eip::ReplyMatch;
  struct Case {
    const char* what;
    Bytes frame;
    bool connected;
    M::Kind kind;
    int status;
    uint64_t key;
  };
  const Bytes good = eip::build_send_rr_data(1, 9, cip);
  Bytes refused = good;
  refused[8] = 1;  // encapsulation status
  // The short SendUnitData layout: item count first, sequence count 0, 6 stale bytes, the CIP
  // reply at byte 22 of the body.
  auto short_unit = [&](uint32_t id, size_t cut) {
    Bytes body;
    ByteWriter w(body);
    w.u16(2).u16(0xA1).u16(4).u32(id).u16(0xB1).u16(static_cast<uint16_t>(2 + 6 + cip.size())).u16(0);
    w.bytes(Bytes{7, 0, 0x4C, 2, 0x91, 1}).bytes(cip);
    body.resize(body.size() - cut);
    Bytes frame;
    ByteWriter f(frame);
    f.u16(eip::kSendUnitData).u16(static_cast<uint16_t>(body.size())).u32(1).u32(0).u64(0).u32(0).bytes(body);
    return frame;
  };
  const std::vector<Case> cases = {
      {"its sequence count", eip::build_send_unit_data(1, 0xAB, 7, cip), true, M::Reply, PLCTAG_STATUS_OK, 0},
      {"an earlier count", eip::build_send_unit_data(1, 0xAB, 6, cip), true, M::Late, PLCTAG_STATUS_OK, 6},
      {"another connection", eip::build_send_unit_data(1, 0xAC, 7, cip), true, M::Skip, PLCTAG_STATUS_OK, 0},
      {"unconnected while connected", eip::build_send_rr_data(1, 7, cip), true, M::Skip, PLCTAG_STATUS_OK, 0},
      {"its context", eip::build_send_rr_data(1, 9, cip), false, M::Reply, PLCTAG_STATUS_OK, 0},
      {"another context", eip::build_send_rr_data(1, 8, cip), false, M::Late, PLCTAG_STATUS_OK, 8},
      {"refused", refused, false, M::Failed, PLCTAG_ERR_BAD_CONNECTION, 0},
      {"cut short", Bytes(good.begin(), good.end() - 10), false, M::Failed, PLCTAG_ERR_BAD_REPLY, 0},
      {"the short layout", short_unit(0xAB, 0), true, M::Unkeyed, PLCTAG_STATUS_OK, 0},
      {"the short layout, another connection", short_unit(0xAC, 0), true, M::Skip, PLCTAG_STATUS_OK, 0},
      {"the short layout without its CIP reply", short_unit(0xAB, cip.size() + 1), true, M::Failed,
       PLCTAG_ERR_BAD_REPLY, 0},
  };
  for (const auto& c : cases) {
    const auto h = eip::parse_header(c.frame);
    const auto m = eip::match_reply(h, ByteSpan(c.frame).subspan(eip::kHeaderSize), c.connected, 0xAB, c.connected ? 7 : 9);
    EXPECT_EQ(m.kind, c.kind) << c.what;
    if (c.kind == M::Failed) EXPECT_EQ(m.status, c.status) << c.what;
    if (c.kind == M::Late) EXPECT_EQ(m.key, c.key) << c.what;
    // What it holds as an answer, for a peer that echoes no key.
    if (c.kind == M::Reply || c.kind == M::Late || c.kind == M::Unkeyed) {
      EXPECT_EQ(m.status, PLCTAG_STATUS_OK) << c.what;
      EXPECT_EQ(Bytes(m.cip.begin(), m.cip.end()), cip) << c.what;
    }
  }
}

TEST(Encapsulation, UnitDataRoundTripAndMalformedBodies) {
  Bytes cip = hex({0xCC, 0, 0, 0, 0xC4, 0, 1, 2, 3, 4});
  Bytes frame = eip::build_send_unit_data(0x11223344, 0xAABBCCDD, 7, cip);
  ASSERT_EQ(frame.size(), eip::kHeaderSize + 22 + cip.size());
  auto h = eip::parse_header(frame);
  EXPECT_EQ(h.command, eip::kSendUnitData);
  EXPECT_EQ(h.length, frame.size() - eip::kHeaderSize);
  EXPECT_EQ(h.session, 0x11223344u);
  uint32_t id = 0;
  uint16_t seq = 0;
  ByteSpan got;
  ASSERT_EQ(eip::parse_unit_data(ByteSpan(frame).subspan(eip::kHeaderSize), id, seq, got), PLCTAG_STATUS_OK);
  EXPECT_EQ(id, 0xAABBCCDDu);
  EXPECT_EQ(seq, 7);
  EXPECT_EQ(Bytes(got.begin(), got.end()), cip);

  Bytes body(frame.begin() + eip::kHeaderSize, frame.end());
  for (size_t cut = 0; cut < body.size() - cip.size(); ++cut) {
    Bytes shorter(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(eip::parse_unit_data(shorter, id, seq, got), PLCTAG_ERR_BAD_REPLY) << cut;
  }
  Bytes rr = eip::build_send_rr_data(1, 2, cip);
  EXPECT_EQ(eip::parse_unit_data(ByteSpan(rr).subspan(eip::kHeaderSize), id, seq, got), PLCTAG_ERR_BAD_REPLY);
  ASSERT_EQ(eip::parse_rr_data(ByteSpan(rr).subspan(eip::kHeaderSize), got), PLCTAG_STATUS_OK);
  EXPECT_EQ(got.size(), cip.size());
}

TEST(Cip, ReplyHeaderMspAndForwardOpen) {
  cip::Reply r;
  EXPECT_FALSE(cip::parse_reply(hex({0xCC, 0, 0}), r));
  EXPECT_FALSE(cip::parse_reply(hex({0xCC, 0, 0xFF, 2, 0x04, 0x21}), r));  // announces 2 words, has 1
  EXPECT_FALSE(cip::parse_reply(hex({0x4C, 0, 0, 0}), r));                 // not a reply
  ASSERT_TRUE(cip::parse_reply(hex({0xCC, 0, 0xFF, 1, 0x05, 0x21, 9}), r));
  EXPECT_EQ(r.general, 0xFF);
  ASSERT_EQ(r.extended().size(), 1u);
  EXPECT_EQ(r.extended()[0], 0x2105);
  EXPECT_EQ(r.data.size(), 1u);

  Bytes a = hex({1, 2, 3}), b = hex({4, 5});
  Bytes msp = cip::build_msp({a, b});
  EXPECT_EQ(msp, hex({0x0A, 2, 0x20, 0x02, 0x24, 0x01, 2, 0, 6, 0, 9, 0, 1, 2, 3, 4, 5}));
  std::vector<ByteSpan> parts;
  Bytes data = hex({2, 0, 6, 0, 9, 0, 1, 2, 3, 4, 5});
  ASSERT_TRUE(cip::split_msp_reply(data, 2, parts));
  EXPECT_EQ(parts[0].size(), 3u);
  EXPECT_EQ(parts[1].size(), 2u);
  EXPECT_FALSE(cip::split_msp_reply(data, 3, parts));
  EXPECT_FALSE(cip::split_msp_reply(hex({2, 0, 9, 0, 6, 0, 1, 2, 3, 4, 5}), 2, parts));   // offsets go back
  EXPECT_FALSE(cip::split_msp_reply(hex({2, 0, 6, 0, 40, 0, 1, 2, 3, 4, 5}), 2, parts));  // beyond the end
  EXPECT_FALSE(cip::split_msp_reply(hex({2, 0, 1, 0, 9, 0, 1, 2, 3, 4, 5}), 2, parts));   // into the table

  cip::ConnectionParams p;
  p.t2o_connection_id = 0x01020304;
  p.size = 4002;
  p.connection_path = hex({1, 0, 0x20, 0x02, 0x24, 0x01});
  Bytes large = cip::build_forward_open(p, true);
  EXPECT_EQ(large[0], 0x5B);
  EXPECT_EQ(large.size(), 6u + 40 + 6);
  EXPECT_EQ(large[large.size() - 7], 3);  // path size in words
  Bytes small = cip::build_forward_open(p, false);
  EXPECT_EQ(small[0], 0x54);
  EXPECT_EQ(small.size(), large.size() - 4);

  cip::ForwardOpenResult fo;
  Bytes ok = hex({0xDB, 0, 0, 0, 0x11, 0, 0, 0, 0x22, 0, 0, 0});
  ASSERT_EQ(cip::parse_forward_open_reply(ok, fo, r), PLCTAG_STATUS_OK);
  EXPECT_EQ(fo.o2t_connection_id, 0x11u);
  EXPECT_EQ(fo.t2o_connection_id, 0x22u);
  EXPECT_EQ(cip::parse_forward_open_reply(hex({0xDB, 0, 0x08, 0}), fo, r), PLCTAG_ERR_UNSUPPORTED);
  EXPECT_EQ(cip::parse_forward_open_reply(hex({0xDB, 0, 0, 0, 1}), fo, r), PLCTAG_ERR_BAD_REPLY);

  Bytes us = cip::wrap_unconnected_send(hex({0x4C, 1, 2}), hex({1, 0}));
  EXPECT_EQ(us, hex({0x52, 2, 0x20, 0x06, 0x24, 0x01, 0x0A, 0x0E, 3, 0, 0x4C, 1, 2, 0, 1, 0, 1, 0}));
}
