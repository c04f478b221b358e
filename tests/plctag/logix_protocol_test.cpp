#include <gtest/gtest.h>

#include "plctag/libplctag_api.h"
#include "proto/cip.hpp"
#include "proto/protocol.hpp"

using namespace morvane::plctag;

namespace {

ProtocolChoice make(const std::string& extra, const char* plc = "controllogix") {
  auto a = parse_attributes(std::string("protocol=ab-eip&gateway=127.0.0.1&path=1,0&plc=") + plc + "&" + extra);
  EXPECT_EQ(a.status, PLCTAG_STATUS_OK);
  return make_tag_protocol(a.attrs);
}

Bytes reply(uint8_t service, uint8_t status, Bytes data, std::initializer_list<uint16_t> ext = {}) {
  Bytes b{static_cast<uint8_t>(service | 0x80), 0, status, static_cast<uint8_t>(ext.size())};
  ByteWriter w(b);
  for (auto e : ext) w.u16(e);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes dint_data(uint16_t type, uint32_t first, size_t count) {
  Bytes b;
  ByteWriter w(b);
  w.u16(type);
  for (size_t i = 0; i < count; ++i) w.u32(first + static_cast<uint32_t>(i));
  return b;
}

uint32_t offset_of(const Bytes& read_fragmented) {
  ByteReader r(ByteSpan(read_fragmented).subspan(read_fragmented.size() - 4));
  return r.u32();
}

}  // namespace

TEST(LogixProtocol, FragmentedReadAssemblesTheData) {
  auto c = make("name=Big&elem_count=10");
  ASSERT_EQ(c.status, PLCTAG_STATUS_OK);
  EXPECT_TRUE(c.params.packing);
  EXPECT_EQ(c.params.route, (Bytes{1, 0}));
  auto& p = *c.protocol;
  Bytes buffer;
  ASSERT_EQ(p.begin_read(), PLCTAG_STATUS_OK);
  Request req;
  ASSERT_EQ(p.next_request(req, 500, 500), PLCTAG_STATUS_OK);
  EXPECT_EQ(req.message, (Bytes{0x52, 3, 0x91, 3, 'B', 'i', 'g', 0, 10, 0, 0, 0, 0, 0}));
  EXPECT_EQ(p.on_reply(reply(0x52, 0x06, dint_data(0xC4, 0, 6)), buffer), PLCTAG_STATUS_PENDING);
  ASSERT_EQ(p.next_request(req, 500, 500), PLCTAG_STATUS_OK);
  EXPECT_EQ(offset_of(req.message), 24u);
  EXPECT_EQ(p.on_reply(reply(0x52, 0x00, dint_data(0xC4, 6, 4)), buffer), PLCTAG_STATUS_OK);
  ASSERT_EQ(buffer.size(), 40u);
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(buffer[i * 4], i);

  // A write after the read uses the learned type; small data goes as one Write Tag.
  ASSERT_EQ(p.begin_write(buffer), PLCTAG_STATUS_OK);
  ASSERT_EQ(p.next_request(req, 500, 500), PLCTAG_STATUS_OK);
  EXPECT_EQ(req.message[0], 0x4D);
  EXPECT_EQ(req.message[8], 0xC4);  // type after the path
  EXPECT_EQ(req.message[10], 10);   // element count
  EXPECT_EQ(req.message.size(), 8u + 4 + 40);
  EXPECT_EQ(p.on_reply(reply(0x4D, 0, {}), buffer), PLCTAG_STATUS_OK);
}

TEST(LogixProtocol, LargeWriteGoesInFragmentsOfWholeElements) {
  auto c = make("name=Big&elem_count=100");
  auto& p = *c.protocol;
  Bytes buffer;
  p.begin_read();
  Request req;
  p.next_request(req, 500, 500);
  Bytes d = dint_data(0xC4, 0, 100);
  ASSERT_EQ(p.on_reply(reply(0x52, 0, d), buffer), PLCTAG_STATUS_OK);
  ASSERT_EQ(p.begin_write(buffer), PLCTAG_STATUS_OK);
  size_t sent = 0;
  int rounds = 0;
  while (true) {
    ASSERT_EQ(p.next_request(req, 120, 120), PLCTAG_STATUS_OK);
    ASSERT_LE(req.message.size(), 120u);
    EXPECT_EQ(req.message[0], 0x53);
    EXPECT_EQ(offset_of(Bytes(req.message.begin(), req.message.begin() + 16)), sent);
    size_t chunk = req.message.size() - 16;
    EXPECT_EQ(chunk % 4, 0u);
    sent += chunk;
    ++rounds;
    int s = p.on_reply(reply(0x53, 0, {}), buffer);
    if (s == PLCTAG_STATUS_OK) break;
    ASSERT_EQ(s, PLCTAG_STATUS_PENDING);
  }
  EXPECT_EQ(sent, 400u);
  EXPECT_GT(rounds, 3);
}

TEST(LogixProtocol, WriteBeforeAnyReadProbesTheType) {
  auto c = make("name=S&elem_count=1");
  auto& p = *c.protocol;
  Bytes buffer(88, 0), unused;
  ASSERT_EQ(p.begin_write(buffer), PLCTAG_STATUS_OK);
  Request req;
  ASSERT_EQ(p.next_request(req, 500, 500), PLCTAG_STATUS_OK);
  EXPECT_EQ(req.message[0], 0x52);
  Bytes structure{0xA0, 0x02, 0xCE, 0x0F, 1, 2, 3, 4};
  ASSERT_EQ(p.on_reply(reply(0x52, 0, structure), unused), PLCTAG_STATUS_PENDING);
  ASSERT_EQ(p.next_request(req, 500, 500), PLCTAG_STATUS_OK);
  EXPECT_EQ(req.message[0], 0x4D);
  EXPECT_EQ(Bytes(req.message.begin() + 6, req.message.begin() + 10), (Bytes{0xA0, 0x02, 0xCE, 0x0F}));
  EXPECT_TRUE(unused.empty());
}

TEST(LogixProtocol, ErrorsAndMalformedReplies) {
  auto c = make("name=T");
  auto& p = *c.protocol;
  Bytes buffer{9, 9};
  Request req;
  struct Case {
    Bytes reply;
    int want;
  } cases[] = {
      {reply(0x52, 0x04, {}), PLCTAG_ERR_NOT_FOUND},
      {reply(0x52, 0xFF, {}, {0x2105}), PLCTAG_ERR_OUT_OF_BOUNDS},
      {reply(0x52, 0x00, {0xC4}), PLCTAG_ERR_TIMEOUT},        // type cut short: as no reply
      {reply(0x52, 0x00, {0xA0, 0x02, 1}), PLCTAG_ERR_TIMEOUT},  // handle cut short
      {reply(0x4C, 0x00, {0xC4, 0, 1, 0, 0, 0}), PLCTAG_ERR_BAD_REPLY},  // another service
      {Bytes{0xD2, 0}, PLCTAG_ERR_TIMEOUT},  // shorter than a reply header
  };
  for (const auto& k : cases) {
    p.begin_read();
    p.next_request(req, 500, 500);
    EXPECT_EQ(p.on_reply(k.reply, buffer), k.want);
    EXPECT_EQ(buffer, (Bytes{9, 9}));  // a failed read leaves the buffer alone
  }
}

TEST(LogixProtocol, AReplyWithoutRoomInASharedPacketIsAskedAgainAlone) {
  auto c = make("name=S&elem_count=4&elem_size=1");
  auto& p = *c.protocol;
  Bytes buffer{9, 9};
  Request req;
  // "More data" with nothing in it: as a bare status, with the type only, with a structure type.
  for (Bytes nothing : {Bytes{}, Bytes{0xC4, 0x00}, Bytes{0xA0, 0x02, 0xCE, 0x0F}}) {
    p.begin_read();
    ASSERT_EQ(p.next_request(req, 500, 500), PLCTAG_STATUS_OK);
    EXPECT_LT(req.reply_estimate, 100u);  // the hint: small enough to share a packet
    ASSERT_EQ(p.on_reply(reply(0x52, 0x06, nothing), buffer), PLCTAG_STATUS_PENDING);
    ASSERT_EQ(p.next_request(req, 500, 500), PLCTAG_STATUS_OK);
    EXPECT_EQ(offset_of(req.message), 0u);
    EXPECT_EQ(req.reply_estimate, 500u);  // alone this time
    // Alone and still nothing: asked again, but only at the engine's pace, until the caller's
    // time runs out (the library's TIMEOUT).
    for (int again = 0; again < 3; ++again) {
      ASSERT_EQ(p.on_reply(reply(0x52, 0x06, nothing), buffer), kAskAgainLater);
      ASSERT_EQ(p.next_request(req, 500, 500), PLCTAG_STATUS_OK);
      EXPECT_EQ(offset_of(req.message), 0u);
      EXPECT_EQ(req.reply_estimate, 500u);
    }
    EXPECT_EQ(buffer, (Bytes{9, 9}));
  }
  p.begin_read();
  p.next_request(req, 500, 500);
  ASSERT_EQ(p.on_reply(reply(0x52, 0x06, {}), buffer), PLCTAG_STATUS_PENDING);
  p.next_request(req, 500, 500);
  ASSERT_EQ(p.on_reply(reply(0x52, 0x00, dint_data(0xC4, 7, 4)), buffer), PLCTAG_STATUS_OK);
  EXPECT_EQ(buffer.size(), 16u);
  EXPECT_EQ(buffer[0], 7);
  // Half-way through a read the next ask keeps its offset.
  p.begin_read();
  p.next_request(req, 500, 500);
  ASSERT_EQ(p.on_reply(reply(0x52, 0x06, dint_data(0xC4, 1, 2)), buffer), PLCTAG_STATUS_PENDING);
  p.next_request(req, 500, 500);
  ASSERT_EQ(p.on_reply(reply(0x52, 0x06, {}), buffer), PLCTAG_STATUS_PENDING);
  p.next_request(req, 500, 500);
  ASSERT_EQ(p.on_reply(reply(0x52, 0x06, {}), buffer), kAskAgainLater);
  ASSERT_EQ(p.next_request(req, 500, 500), PLCTAG_STATUS_OK);
  EXPECT_EQ(offset_of(req.message), 8u);
  ASSERT_EQ(p.on_reply(reply(0x52, 0x00, dint_data(0xC4, 3, 2)), buffer), PLCTAG_STATUS_OK);
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(buffer[12], 4);
}

// A fragmented read holds no more than the tag: elements times the size of the type the
// first fragment declares (or the hint, when larger), or what an earlier read found.
TEST(LogixProtocol, FragmentsBeyondTheTagsSizeFailTheRead) {
  struct Case {
    const char* what;
    const char* attrs;
    std::vector<Bytes> fragments;  // all but the last answered "more data"
    int want;
  };
  const Bytes four = dint_data(0xC4, 0, 4), one = dint_data(0xC4, 0, 1);
  const std::vector<Case> cases = {
      {"one fragment past the size", "name=D&elem_count=6", {four, four}, PLCTAG_ERR_BAD_REPLY},
      {"more announced once the size is reached", "name=D&elem_count=8", {four, four, one}, PLCTAG_ERR_BAD_REPLY},
      {"exactly the size", "name=D&elem_count=8", {four, four}, PLCTAG_STATUS_OK},
      {"a larger hint widens the bound", "name=D&elem_count=4&elem_size=8", {four, four}, PLCTAG_STATUS_OK},
      {"a structure: bounded only by the engine's cap", "name=S&elem_count=1&elem_size=1",
       {Bytes{0xA0, 0x02, 1, 0, 1, 2, 3, 4}, Bytes{0xA0, 0x02, 1, 0, 5, 6}}, PLCTAG_STATUS_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto choice = make(c.attrs);
    auto& p = *choice.protocol;
    Bytes buffer{9};
    Request req;
    ASSERT_EQ(p.begin_read(), PLCTAG_STATUS_OK);
    int st = PLCTAG_STATUS_PENDING;
    for (size_t i = 0; i < c.fragments.size() && st == PLCTAG_STATUS_PENDING; ++i) {
      ASSERT_EQ(p.next_request(req, 500, 500), PLCTAG_STATUS_OK);
      st = p.on_reply(reply(0x52, i + 1 < c.fragments.size() ? 0x06 : 0x00, c.fragments[i]), buffer);
    }
    EXPECT_EQ(st, c.want);
    if (c.want != PLCTAG_STATUS_OK) EXPECT_EQ(buffer, Bytes{9});
  }
  // After a good read its size is the bound, whatever the type.
  auto choice = make("name=S&elem_count=1&elem_size=1");
  auto& p = *choice.protocol;
  Bytes buffer;
  Request req;
  p.begin_read();
  p.next_request(req, 500, 500);
  ASSERT_EQ(p.on_reply(reply(0x52, 0x00, Bytes{0xA0, 0x02, 1, 0, 1, 2, 3, 4}), buffer), PLCTAG_STATUS_OK);
  p.begin_read();
  p.next_request(req, 500, 500);
  ASSERT_EQ(p.on_reply(reply(0x52, 0x06, Bytes{0xA0, 0x02, 1, 0, 1, 2}), buffer), PLCTAG_STATUS_PENDING);
  p.next_request(req, 500, 500);
  EXPECT_EQ(p.on_reply(reply(0x52, 0x06, Bytes{0xA0, 0x02, 1, 0, 3, 4}), buffer), PLCTAG_ERR_BAD_REPLY);
  EXPECT_EQ(buffer.size(), 4u);
  // The structure grew in the controller: the next read may hold twice the size, and once read
  // whole its new size is the bound.
  p.begin_read();
  p.next_request(req, 500, 500);
  ASSERT_EQ(p.on_reply(reply(0x52, 0x06, Bytes{0xA0, 0x02, 1, 0, 1, 2, 3, 4}), buffer), PLCTAG_STATUS_PENDING);
  p.next_request(req, 500, 500);
  ASSERT_EQ(p.on_reply(reply(0x52, 0x00, Bytes{0xA0, 0x02, 1, 0, 5, 6}), buffer), PLCTAG_STATUS_OK);
  EXPECT_EQ(buffer, (Bytes{1, 2, 3, 4, 5, 6}));
}

TEST(LogixProtocol, OmronUsesPlainServicesAndRefusesOversizedWrites) {
  auto c = make("name=T&elem_count=2", "omron-njnx");
  ASSERT_EQ(c.status, PLCTAG_STATUS_OK);
  EXPECT_EQ(c.params.large_fo_size, 1996u);
  auto& p = *c.protocol;
  Bytes buffer;
  Request req;
  p.begin_read();
  p.next_request(req, 500, 500);
  // An Omron tag has one element whatever was asked (a bare array name reads the whole array).
  EXPECT_EQ(req.message, (Bytes{0x4C, 2, 0x91, 1, 'T', 0, 1, 0}));
  EXPECT_EQ(parse_attributes("protocol=ab-eip&gateway=h&path=18,1.2.3.4&plc=omron-njnx&name=T&elem_count=9").attrs.elem_count,
            1);
  // Read Tag has nothing to continue: the same request again, later.
  EXPECT_EQ(p.on_reply(reply(0x4C, 0x06, dint_data(0xC4, 0, 1)), buffer), kAskAgainLater);
  ASSERT_EQ(p.next_request(req, 500, 500), PLCTAG_STATUS_OK);
  EXPECT_EQ(req.message, (Bytes{0x4C, 2, 0x91, 1, 'T', 0, 1, 0}));
  p.begin_read();
  p.next_request(req, 500, 500);
  ASSERT_EQ(p.on_reply(reply(0x4C, 0, dint_data(0xC4, 0, 2)), buffer), PLCTAG_STATUS_OK);
  Bytes big(600, 1);
  p.begin_write(big);
  EXPECT_EQ(p.next_request(req, 500, 500), PLCTAG_ERR_TOO_LARGE);
}

TEST(LogixProtocol, SymbolListingPagesByInstance) {
  auto c = make("name=Program:Main.@tags");
  ASSERT_EQ(c.status, PLCTAG_STATUS_OK);
  auto& p = *c.protocol;
  EXPECT_FALSE(p.read_on_create());
  Bytes dummy;
  EXPECT_EQ(p.begin_write(dummy), PLCTAG_ERR_UNSUPPORTED);
  auto entry = [](uint32_t id, uint16_t type, std::string name) {
    Bytes b;
    ByteWriter w(b);
    w.u32(id).u16(type).u16(4).u32(0).u32(0).u32(0).u16(static_cast<uint16_t>(name.size())).text(name);
    return b;
  };
  Bytes page1 = entry(5, 0xC4, "A");
  Bytes e2 = entry(9, 0x20C4, "Arr");
  page1.insert(page1.end(), e2.begin(), e2.end());
  Bytes page2 = entry(12, 0x8123, "U");

  Bytes buffer;
  Request req;
  p.begin_read();
  p.next_request(req, 500, 500);
  Bytes expect_first{0x55, 9, 0x91, 12};
  EXPECT_EQ(Bytes(req.message.begin(), req.message.begin() + 4), expect_first);
  EXPECT_EQ(Bytes(req.message.end() - 14, req.message.end()),
            (Bytes{0x20, 0x6B, 0x24, 0, 4, 0, 2, 0, 7, 0, 8, 0, 1, 0}));
  ASSERT_EQ(p.on_reply(reply(0x55, 0x06, page1), buffer), PLCTAG_STATUS_PENDING);
  p.next_request(req, 500, 500);
  EXPECT_EQ(req.message[req.message.size() - 11], 10);  // next instance = last + 1
  ASSERT_EQ(p.on_reply(reply(0x55, 0, page2), buffer), PLCTAG_STATUS_OK);
  Bytes all = page1;
  all.insert(all.end(), page2.begin(), page2.end());
  EXPECT_EQ(buffer, all);

  // Truncated entries and ids that do not grow are refused.
  p.begin_read();
  p.next_request(req, 500, 500);
  Bytes cut(page1.begin(), page1.end() - 1);
  EXPECT_EQ(p.on_reply(reply(0x55, 0, cut), buffer), PLCTAG_ERR_BAD_REPLY);
  p.begin_read();
  p.next_request(req, 500, 500);
  Bytes back = entry(9, 0xC4, "B");
  Bytes e5 = entry(5, 0xC4, "C");
  back.insert(back.end(), e5.begin(), e5.end());
  EXPECT_EQ(p.on_reply(reply(0x55, 0x06, back), buffer), PLCTAG_ERR_BAD_REPLY);
}

TEST(LogixProtocol, TemplateReadBuildsTheHeaderThenPages) {
  auto c = make("name=@udt/300");
  ASSERT_EQ(c.status, PLCTAG_STATUS_OK);
  auto& p = *c.protocol;
  Bytes buffer;
  Request req;
  p.begin_read();
  p.next_request(req, 500, 500);
  EXPECT_EQ(req.message, (Bytes{0x03, 3, 0x20, 0x6C, 0x25, 0, 0x2C, 0x01, 4, 0, 4, 0, 5, 0, 2, 0, 1, 0}));
  Bytes attrs;
  ByteWriter w(attrs);
  // Attributes in another order than asked: matched by id.
  w.u16(4).u16(2).u16(0).u16(3).u16(1).u16(0).u16(0x1234).u16(4).u16(0).u32(10).u16(5).u16(0).u32(12);
  ASSERT_EQ(p.on_reply(reply(0x03, 0, attrs), buffer), PLCTAG_STATUS_PENDING);
  p.next_request(req, 500, 500);
  EXPECT_EQ(req.message[0], 0x4C);
  EXPECT_EQ(req.message[req.message.size() - 2], 17);  // 10 * 4 - 23
  Bytes t1(10, 0xAA), t2(7, 0xBB);
  ASSERT_EQ(p.on_reply(reply(0x4C, 0x06, t1), buffer), PLCTAG_STATUS_PENDING);
  p.next_request(req, 500, 500);
  EXPECT_EQ(req.message[req.message.size() - 6], 10);  // offset
  ASSERT_EQ(p.on_reply(reply(0x4C, 0, t2), buffer), PLCTAG_STATUS_OK);
  ASSERT_EQ(buffer.size(), 14u + 17);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 14),
            (Bytes{0x2C, 0x01, 10, 0, 0, 0, 12, 0, 0, 0, 3, 0, 0x34, 0x12}));

  // Pages beyond the definition's size, or "more" once it is complete: the read fails and the
  // buffer keeps the last good template.
  for (const std::vector<std::pair<uint8_t, Bytes>>& pages :
       {std::vector<std::pair<uint8_t, Bytes>>{{0x06, t1}, {0x06, t1}},
        std::vector<std::pair<uint8_t, Bytes>>{{0x06, t1}, {0x06, t2}}}) {
    p.begin_read();
    p.next_request(req, 500, 500);
    ASSERT_EQ(p.on_reply(reply(0x03, 0, attrs), buffer), PLCTAG_STATUS_PENDING);
    int st = PLCTAG_STATUS_PENDING;
    for (const auto& [status, page] : pages) {
      p.next_request(req, 500, 500);
      st = p.on_reply(reply(0x4C, status, page), buffer);
    }
    EXPECT_EQ(st, PLCTAG_ERR_BAD_REPLY);
    EXPECT_EQ(buffer.size(), 14u + 17);
  }

  p.begin_read();
  p.next_request(req, 500, 500);
  Bytes missing;
  ByteWriter m(missing);
  m.u16(1).u16(4).u16(0).u32(10);
  EXPECT_EQ(p.on_reply(reply(0x03, 0, missing), buffer), PLCTAG_ERR_BAD_REPLY);
}
