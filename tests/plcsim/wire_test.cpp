// Byte-level exchanges with the simulator over 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "eip_client.hpp"
#include "testkit/plcsim/plcsim.hpp"

using namespace plcsim_test;
using morvane::testkit::PlcKind;
using morvane::testkit::PlcSim;
using morvane::testkit::PlcSimConfig;
using morvane::testkit::ProgramSpec;
using morvane::testkit::ReplyFault;
using morvane::testkit::TagSpec;
using morvane::testkit::UdtSpec;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

const Bytes kRoute{0x01, 0x00};

Bytes le32(uint32_t v) {
  Bytes b;
  put32(b, v);
  return b;
}

PlcSimConfig logix() {
  PlcSimConfig c;
  c.kind = PlcKind::ControlLogix;
  c.path = "1,0";
  c.tags.push_back(TagSpec{"Counter", "DINT", {}, {}, le32(0x11223344)});
  c.tags.push_back(TagSpec{"Big", "DINT", {1000}, {}, {}});
  c.tags.push_back(TagSpec{"Grid", "INT", {2, 3}, {}, {}});
  c.tags.push_back(TagSpec{"Flag", "BOOL", {}, {}, {}});
  c.tags.push_back(TagSpec{"Text", "STRING", {}, {}, {}});
  c.tags.push_back(TagSpec{"Motor1", "Motor", {}, {}, {}});
  c.udts.push_back(UdtSpec{"Motor", 0x123, std::nullopt, std::nullopt,
                           {{"Speed", "REAL", 0, {}, {}}, {"Run", "BOOL", 0, {}, {}}, {"Fault", "BOOL", 0, {}, {}},
                            {"Hist", "DINT", 4, {}, {}}}});
  c.programs.push_back({"Main", {TagSpec{"Local", "SINT", {4}, {}, {}}}});
  return c;
}

struct Running {
  explicit Running(PlcSimConfig c) : sim(std::move(c)) { sim.start(); }
  EipClient client() {
    EipClient cl(sim.port());
    cl.register_session();
    return cl;
  }
  PlcSim sim;
};

uint8_t status(const Bytes& reply) { return reply.at(2); }

uint16_t ext0(const Bytes& reply) { return reply.at(3) ? get16(reply, 4) : 0; }

}  // namespace

TEST(PlcSimSession, RegisterAndRefusals) {
  Running r(logix());
  EipClient c(r.sim.port());

  // Data before a session: invalid session handle.
  Bytes body(16, 0);
  c.send_frame(0x6F, 0, body);
  auto f = c.recv_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 0x64u);

  uint32_t session = c.register_session();
  EXPECT_NE(session, 0u);

  // Unknown command: status 1, connection kept.
  c.send_frame(0x0099, session, {});
  f = c.recv_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 0x01u);

  // Wrong session handle.
  c.send_frame(0x6F, session + 1, body);
  f = c.recv_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 0x64u);

  // Unsupported protocol version.
  EipClient c2(r.sim.port());
  Bytes reg;
  put16(reg, 2);
  put16(reg, 0);
  c2.send_frame(0x65, 0, reg);
  f = c2.recv_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 0x69u);

  // ListIdentity: one identity item naming the simulated kind.
  c.send_frame(0x63, 0, {});
  f = c.recv_frame();
  ASSERT_TRUE(f);
  ASSERT_GE(f->body.size(), 6u);
  EXPECT_EQ(get16(f->body, 0), 1);
  EXPECT_EQ(get16(f->body, 2), 0x0C);
  std::string ident(f->body.begin(), f->body.end());
  EXPECT_NE(ident.find("controllogix"), std::string::npos);

  // Unregister closes the connection.
  c.send_frame(0x66, session, {});
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_EQ(r.sim.stats().sessions, 1u);
}

TEST(PlcSimRead, ExactReplyBytesThroughUnconnectedSend) {
  Running r(logix());
  auto c = r.client();
  auto reply = c.rr(unconnected_send(read_tag("Counter"), kRoute));
  EXPECT_THAT(reply, ElementsAre(0xCC, 0x00, 0x00, 0x00, 0xC4, 0x00, 0x44, 0x33, 0x22, 0x11));

  // A structure travels with its handle; a STRING with the Logix one.
  reply = c.rr(unconnected_send(read_tag("Text"), kRoute));
  ASSERT_EQ(reply.size(), 4u + 4 + 88);
  EXPECT_THAT(Bytes(reply.begin() + 4, reply.begin() + 8), ElementsAre(0xA0, 0x02, 0xCE, 0x0F));

  // The wrong route is refused by the communication module.
  reply = c.rr(unconnected_send(read_tag("Counter"), Bytes{0x01, 0x03}));
  EXPECT_EQ(reply[0], 0xD2);
  EXPECT_EQ(status(reply), 0x01);
  EXPECT_EQ(ext0(reply), 0x0312);

  // The identity object answers wherever the request lands.
  reply = c.rr(cip(0x01, Bytes{0x20, 0x01, 0x24, 0x01}));
  ASSERT_EQ(status(reply), 0x00);
  EXPECT_EQ(get16(reply, 4), 1);  // vendor

  // Without a route the request reaches the module, which has no tags.
  reply = c.rr(read_tag("Counter"));
  EXPECT_EQ(status(reply), 0x08);
}

TEST(PlcSimRead, NameErrors) {
  Running r(logix());
  auto c = r.client();
  struct Case {
    Bytes request;
    uint8_t status;
    uint16_t ext;
  } cases[] = {
      {read_tag("Nope"), 0x04, 0},
      {read_tag("Counter.Member"), 0x04, 0},
      {read_tag("Counter[0]"), 0x04, 0},
      {read_tag("Big[1000]"), 0xFF, 0x2105},
      {read_tag("Big[990]", 11), 0xFF, 0x2105},
      {read_tag("Grid[1,3]"), 0xFF, 0x2105},
      {read_tag("Grid[1]"), 0x04, 0},
      {read_tag("Motor1.Nope"), 0x04, 0},
      {read_tag("Program:Other.Local"), 0x04, 0},
      {read_tag("Program:Main.Local[4]"), 0xFF, 0x2105},
  };
  for (const auto& k : cases) {
    auto reply = c.rr(unconnected_send(k.request, kRoute));
    EXPECT_EQ(status(reply), k.status) << ::testing::PrintToString(k.request);
    EXPECT_EQ(ext0(reply), k.ext) << ::testing::PrintToString(k.request);
  }
}

TEST(PlcSimConnection, ForwardOpenReadWriteClose) {
  Running r(logix());
  auto c = r.client();
  auto open = c.forward_open(true, 4002, kRoute);
  ASSERT_EQ(status(open.reply), 0x00);
  EXPECT_EQ(open.reply[0], 0xDB);
  EXPECT_EQ(get32(open.reply, 8), c.to_id());  // T->O id echoed
  EXPECT_EQ(get16(open.reply, 12), 0x1234);     // connection serial
  EXPECT_NE(open.ot_id, 0u);

  // Same triple again: duplicate.
  auto dup = c.forward_open(true, 4002, kRoute);
  EXPECT_EQ(status(dup.reply), 0x01);
  EXPECT_EQ(ext0(dup.reply), 0x0100);
  // Re-point the client at the first connection.
  c.forward_close();
  open = c.forward_open(true, 4002, kRoute);
  ASSERT_EQ(status(open.reply), 0x00);

  // Element reads and writes, then fragmented reassembly of 4000 bytes.
  Bytes vals;
  for (uint32_t i = 0; i < 1000; ++i) put32(vals, i * 7);
  ASSERT_TRUE(r.sim.set_tag("Big", vals));
  auto reply = c.unit(read_tag("Big[3]"));
  EXPECT_THAT(reply, ElementsAre(0xCC, 0, 0, 0, 0xC4, 0, 21, 0, 0, 0));

  Bytes whole;
  uint32_t offset = 0;
  for (int guard = 0; guard < 10; ++guard) {
    reply = c.unit(read_frag("Big", 1000, offset));
    ASSERT_TRUE(status(reply) == 0x06 || status(reply) == 0x00);
    ASSERT_LE(reply.size() + 2, 4002u);  // with the sequence count
    whole.insert(whole.end(), reply.begin() + 6, reply.end());
    offset = uint32_t(whole.size());
    if (status(reply) == 0x00) break;
  }
  EXPECT_EQ(whole, vals);

  reply = c.unit(write_tag("Grid[1,2]", 0xC3, 1, Bytes{0x34, 0x12}));
  EXPECT_EQ(status(reply), 0x00);
  EXPECT_THAT(*r.sim.get_tag("Grid[1,2]"), ElementsAre(0x34, 0x12));
  EXPECT_THAT(*r.sim.get_tag("Grid"), ElementsAre(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x34, 0x12));

  // Type mismatch and short data.
  EXPECT_EQ(ext0(c.unit(write_tag("Counter", 0xCA, 1, le32(0)))), 0x2107);
  EXPECT_EQ(status(c.unit(write_tag("Counter", 0xC4, 1, Bytes{1, 2}))), 0x13);

  // Bit members of a structure.
  EXPECT_EQ(status(c.unit(write_tag("Motor1.Fault", 0xC1, 1, Bytes{1, 0}))), 0x00);
  EXPECT_THAT(*r.sim.get_tag("Motor1.Fault"), ElementsAre(1));
  EXPECT_THAT(*r.sim.get_tag("Motor1.Run"), ElementsAre(0));
  EXPECT_THAT(c.unit(read_tag("Motor1.Fault")), ElementsAre(0xCC, 0, 0, 0, 0xC1, 0, 1));

  // Read-modify-write: set bit 0, clear bit 4 of the low byte.
  ASSERT_TRUE(r.sim.set_tag("Counter", le32(0x000000F0)));
  Bytes rmw;
  put16(rmw, 4);
  append(rmw, le32(0x00000001));
  append(rmw, le32(0xFFFFFFEF));
  EXPECT_EQ(status(c.unit(cip(0x4E, symbolic("Counter"), rmw))), 0x00);
  EXPECT_THAT(*r.sim.get_tag("Counter"), ElementsAre(0xE1, 0, 0, 0));

  // A repeated sequence count is a retransmission: the same reply, not a second write.
  ASSERT_TRUE(r.sim.set_tag("Counter", le32(5)));
  auto first = c.unit(write_tag("Counter", 0xC4, 1, le32(6)), uint16_t(500));
  ASSERT_TRUE(r.sim.set_tag("Counter", le32(7)));
  auto again = c.unit(write_tag("Counter", 0xC4, 1, le32(6)), uint16_t(500));
  EXPECT_EQ(first, again);
  EXPECT_THAT(*r.sim.get_tag("Counter"), ElementsAre(7, 0, 0, 0));

  auto close = c.forward_close();
  EXPECT_EQ(status(close), 0x00);
  EXPECT_EQ(status(c.forward_close()), 0x01);
  auto st = r.sim.stats();
  EXPECT_EQ(st.forward_opens, 2u);
  EXPECT_EQ(st.connections_open, 0u);
  EXPECT_GE(st.requests["read_tag_fragmented"], 2u);
}

TEST(PlcSimConnection, ForwardOpenRefusals) {
  auto cfg = logix();
  cfg.large_forward_open = false;
  cfg.faults.reject_forward_open = 1;
  Running r(cfg);
  auto c = r.client();
  EXPECT_EQ(status(c.forward_open(true, 4002, kRoute).reply), 0x08);   // not supported
  auto refused = c.forward_open(false, 504, kRoute);                    // injected refusal
  EXPECT_EQ(status(refused.reply), 0x01);
  EXPECT_EQ(ext0(refused.reply), 0x0113);
  EXPECT_EQ(ext0(c.forward_open(false, 504, Bytes{0x01, 0x02}).reply), 0x0312);  // wrong slot
  auto ok = c.forward_open(false, 504, kRoute);
  ASSERT_EQ(status(ok.reply), 0x00);
  EXPECT_EQ(ok.reply[0], 0xD4);

  // A small connection bounds the reply: the data comes in pieces.
  auto reply = c.unit(read_frag("Big", 1000, 0));
  EXPECT_EQ(status(reply), 0x06);
  EXPECT_EQ(reply.size() + 2, 504u);  // filled to the connection size, sequence count included
  EXPECT_EQ(r.sim.stats().forward_opens_rejected, 3u);
}

TEST(PlcSimPacking, MultipleServicePacket) {
  Running r(logix());
  auto c = r.client();
  ASSERT_EQ(status(c.forward_open(true, 4002, kRoute).reply), 0);
  ASSERT_TRUE(r.sim.set_tag("Big[1]", le32(9)));
  auto reply = c.unit(msp({read_tag("Counter"), read_tag("Nope"), read_tag("Big[1]")}));
  ASSERT_EQ(reply[0], 0x8A);
  EXPECT_EQ(status(reply), 0x1E);  // an embedded service failed
  ASSERT_EQ(get16(reply, 4), 3);
  auto part = [&](int i) {
    size_t start = 4 + get16(reply, 6 + 2 * i);
    size_t end = i == 2 ? reply.size() : 4 + get16(reply, 6 + 2 * (i + 1));
    return Bytes(reply.begin() + start, reply.begin() + end);
  };
  EXPECT_THAT(part(0), ElementsAre(0xCC, 0, 0, 0, 0xC4, 0, 0x44, 0x33, 0x22, 0x11));
  EXPECT_EQ(status(part(1)), 0x04);
  EXPECT_THAT(part(2), ElementsAre(0xCC, 0, 0, 0, 0xC4, 0, 9, 0, 0, 0));

  // Replies that outgrow the connection are cut and marked partial.
  std::vector<Bytes> many(3, read_tag("Big", 1000));
  reply = c.unit(msp(many));
  EXPECT_LE(reply.size() + 2, 4002u);
  EXPECT_EQ(status(reply), 0x1E);

  auto st = r.sim.stats();
  EXPECT_EQ(st.packed_requests, 6u);
  EXPECT_EQ(st.requests["multiple_service_packet"], 2u);

  // Template attribute lists beyond the connection: those without room come back bare and partial.
  Bytes tpath{0x20, 0x6C, 0x25, 0x00, 0x23, 0x01};
  Bytes tdata{4, 0, 4, 0, 5, 0, 2, 0, 1, 0};
  reply = c.unit(msp(std::vector<Bytes>(150, cip(0x03, tpath, tdata))));
  EXPECT_LE(reply.size() + 2, 4002u);
  EXPECT_EQ(status(reply), 0x1E);
  ASSERT_EQ(get16(reply, 4), 150);
  EXPECT_EQ(status(part(0)), 0x00);
  const Bytes last(reply.begin() + 4 + get16(reply, 6 + 2 * 149), reply.end());
  EXPECT_THAT(last, ElementsAre(0x83, 0, 0x06, 0));

  // A Micro800 takes no packets.
  PlcSimConfig m;
  m.kind = PlcKind::Micro800;
  m.tags.push_back(TagSpec{"X", "DINT", {}, {}, {}});
  Running micro(m);
  auto mc = micro.client();
  ASSERT_EQ(status(mc.forward_open(true, 4002, {}).reply), 0);
  EXPECT_EQ(status(mc.unit(msp({read_tag("X")}))), 0x08);
  EXPECT_EQ(status(mc.unit(read_tag("X"))), 0x00);
}

namespace {

struct Entry {
  uint32_t id;
  uint16_t type;
  uint16_t size;
  uint32_t d0, d1, d2;
  std::string name;
};

// Pages through a symbol listing the way a client does; returns the concatenated data.
Bytes list_symbols(EipClient& c, const std::string& program, int* pages) {
  Bytes all;
  uint32_t start = 0;
  *pages = 0;
  for (int guard = 0; guard < 100; ++guard) {
    Bytes path;
    if (!program.empty()) path = symbolic(program);
    path.insert(path.end(), {0x20, 0x6B, 0x25, 0x00});
    put16(path, uint16_t(start));
    Bytes data;
    put16(data, 4);
    for (uint16_t a : {2, 7, 8, 1}) put16(data, a);
    auto reply = c.rr(unconnected_send(cip(0x55, path, data), kRoute));
    ++*pages;
    EXPECT_TRUE(status(reply) == 0x00 || status(reply) == 0x06);
    Bytes page(reply.begin() + 4, reply.end());
    uint32_t last = 0;
    for (size_t o = 0; o + 22 <= page.size(); o += 22 + get16(page, o + 20)) last = get32(page, o);
    all.insert(all.end(), page.begin(), page.end());
    if (status(reply) != 0x06) break;
    start = last + 1;
  }
  return all;
}

std::vector<Entry> entries(const Bytes& b) {
  std::vector<Entry> out;
  for (size_t o = 0; o < b.size();) {
    Entry e{get32(b, o), get16(b, o + 4), get16(b, o + 6), get32(b, o + 8), get32(b, o + 12), get32(b, o + 16), {}};
    size_t n = get16(b, o + 20);
    e.name.assign(b.begin() + o + 22, b.begin() + o + 22 + n);
    out.push_back(e);
    o += 22 + n;
  }
  return out;
}

}  // namespace

TEST(PlcSimListing, SymbolsOfControllerAndProgram) {
  auto cfg = logix();
  for (int i = 0; i < 40; ++i) cfg.tags.push_back(TagSpec{"Filler_With_A_Long_Name_" + std::to_string(i), "REAL", {}, {}, {}});
  Running r(cfg);
  auto c = r.client();
  int pages = 0;
  auto list = entries(list_symbols(c, "", &pages));
  EXPECT_GT(pages, 1);  // 508-byte replies: more than one page
  ASSERT_EQ(list.size(), cfg.tags.size() + 1);
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.name);
  EXPECT_EQ(names.front(), "Counter");
  EXPECT_EQ(names.back(), "Program:Main");
  auto find = [&](const std::string& n) {
    for (const auto& e : list)
      if (e.name == n) return e;
    return Entry{};
  };
  auto big = find("Big");
  EXPECT_EQ(big.type, 0x20C4);
  EXPECT_EQ(big.size, 4);
  EXPECT_EQ(big.d0, 1000u);
  auto grid = find("Grid");
  EXPECT_EQ(grid.type, 0x40C3);
  EXPECT_EQ(grid.d0, 2u);
  EXPECT_EQ(grid.d1, 3u);
  EXPECT_EQ(find("Text").type, 0x8FCE);
  EXPECT_EQ(find("Text").size, 88);
  EXPECT_EQ(find("Motor1").type, 0x8123);
  EXPECT_EQ(find("Flag").type, 0x00C1);
  EXPECT_EQ(find("Program:Main").type & 0x1000, 0x1000);

  auto local = entries(list_symbols(c, "Program:Main", &pages));
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].name, "Local");
  EXPECT_EQ(local[0].type, 0x20C2);
  EXPECT_EQ(local[0].d0, 4u);

  // An unknown program is a path error.
  Bytes path = symbolic("Program:Nope");
  path.insert(path.end(), {0x20, 0x6B, 0x25, 0x00, 0x00, 0x00});
  Bytes data;
  put16(data, 1);
  put16(data, 1);
  EXPECT_EQ(status(c.rr(unconnected_send(cip(0x55, path, data), kRoute))), 0x04);
}

TEST(PlcSimListing, TemplateAttributesAndPagedRead) {
  auto cfg = logix();
  // Enough members that the definition needs several unconnected pages.
  UdtSpec wide{"Wide", std::nullopt, std::nullopt, std::nullopt, {}};
  for (int i = 0; i < 80; ++i) wide.members.push_back({"Member_" + std::to_string(i), "DINT", 0, {}, {}});
  cfg.udts.push_back(wide);
  Running r(cfg);
  auto c = r.client();

  auto attrs = [&](uint16_t id) {
    Bytes path{0x20, 0x6C, 0x25, 0x00};
    put16(path, id);
    Bytes data;
    put16(data, 4);
    for (uint16_t a : {4, 5, 2, 1}) put16(data, a);
    return c.rr(unconnected_send(cip(0x03, path, data), kRoute));
  };
  auto read_all = [&](uint16_t id, uint32_t bytes, int* pages) {
    Bytes all;
    *pages = 0;
    while (all.size() < bytes && *pages < 100) {
      Bytes path{0x20, 0x6C, 0x25, 0x00};
      put16(path, id);
      Bytes data;
      put32(data, uint32_t(all.size()));
      put16(data, uint16_t(bytes - all.size()));
      auto reply = c.rr(unconnected_send(cip(0x4C, path, data), kRoute));
      ++*pages;
      EXPECT_TRUE(status(reply) == 0x00 || status(reply) == 0x06);
      all.insert(all.end(), reply.begin() + 4, reply.end());
      if (status(reply) == 0x00) break;
    }
    return all;
  };

  auto a = attrs(0x123);
  ASSERT_EQ(status(a), 0x00);
  ASSERT_EQ(get16(a, 4), 4);
  // attr 4 (words), 5 (bytes), 2 (members), 1 (handle), each: id, status, value
  EXPECT_EQ(get16(a, 6), 4);
  uint32_t words = get32(a, 10);
  EXPECT_EQ(get16(a, 14), 5);
  EXPECT_EQ(get32(a, 18), 24u);  // REAL, 2 BOOLs in one byte, DINT[4] aligned at 8
  EXPECT_EQ(get16(a, 22), 2);
  EXPECT_EQ(get16(a, 26), 4);
  EXPECT_EQ(get16(a, 28), 1);
  uint16_t handle = get16(a, 32);

  int pages = 0;
  auto t = read_all(0x123, words * 4 - 23, &pages);
  ASSERT_EQ(t.size(), words * 4 - 23);
  // Member records: info, type, offset.
  EXPECT_EQ(get16(t, 0), 0);
  EXPECT_EQ(get16(t, 2), 0xCA);
  EXPECT_EQ(get32(t, 4), 0u);
  EXPECT_EQ(get16(t, 8), 0);  // Run: bit 0
  EXPECT_EQ(get16(t, 10), 0xC1);
  EXPECT_EQ(get32(t, 12), 4u);
  EXPECT_EQ(get16(t, 16), 1);  // Fault: bit 1 of the same byte
  EXPECT_EQ(get32(t, 20), 4u);
  EXPECT_EQ(get16(t, 24), 4);  // Hist: DINT[4]
  EXPECT_EQ(get16(t, 26), 0x20C4);
  EXPECT_EQ(get32(t, 28), 8u);
  std::string names(t.begin() + 32, t.end());
  EXPECT_EQ(names.substr(0, names.find('\0')), "Motor;n");
  EXPECT_NE(names.find(std::string("Speed\0Run\0Fault\0Hist\0", 21)), std::string::npos);

  // The structure handle is what a read of an instance carries.
  auto reply = c.rr(unconnected_send(read_tag("Motor1"), kRoute));
  EXPECT_EQ(get16(reply, 6), handle);

  // The built-in STRING template exists on a Logix controller.
  EXPECT_EQ(status(attrs(0x0FCE)), 0x00);
  EXPECT_EQ(status(attrs(0x0777)), 0x05);

  // A large definition arrives in pages.
  auto wa = attrs(0x100);
  ASSERT_EQ(status(wa), 0x00);
  auto wt = read_all(0x100, get32(wa, 10) * 4 - 23, &pages);
  EXPECT_GT(pages, 1);
  EXPECT_EQ(get16(wt, 79 * 8 + 2), 0xC4);
  EXPECT_EQ(get32(wt, 79 * 8 + 4), 79u * 4);
}

TEST(PlcSimRobustness, MalformedRequestsDoNotHurtIt) {
  Running r(logix());
  std::vector<Bytes> bad_cip = {
      {},                                   // nothing
      {0x4C},                               // no path size
      {0x4C, 0x05, 0x91},                   // path longer than the request
      {0x4C, 0x02, 0x91, 0x09, 'C', 'o'},   // symbol longer than the path
      {0x4C, 0x01, 0x77, 0x00},             // unknown segment
      {0x4C, 0x04, 0x91, 0x07, 'C', 'o', 'u', 'n', 't', 'e', 'r', 0x00},  // no element count
      {0x52, 0x02, 0x20, 0x06, 0x24, 0x01, 0x0A},  // truncated unconnected send
      {0x0A, 0x02, 0x20, 0x02, 0x24, 0x01, 0x05, 0x00, 0x02, 0x00},  // MSP with missing offsets
      {0x54, 0x02, 0x20, 0x06, 0x24, 0x01, 0x0A, 0x0E},  // truncated forward open
      {0x55, 0x03, 0x20, 0x6B, 0x25, 0x00, 0x00, 0x00, 0x07},  // listing with half an attribute list
  };
  auto c = r.client();
  for (const auto& b : bad_cip) {
    auto reply = c.rr(unconnected_send(b, kRoute));
    ASSERT_GE(reply.size(), 4u);
    EXPECT_NE(status(reply), 0x00) << ::testing::PrintToString(b);
  }
  // Unconnected Sends wrapped in each other thousands of times deep are refused, not recursed.
  {
    Bytes deep = read_tag("Counter");
    for (int i = 0; i < 4000 && deep.size() < 60000; ++i) deep = unconnected_send(deep, kRoute);
    auto reply = c.rr(deep);
    ASSERT_GE(reply.size(), 4u);
    EXPECT_EQ(status(reply), 0x08);
  }
  // Broken encapsulation bodies.
  c.send_frame(0x6F, c.session(), Bytes{0, 0, 0, 0, 0, 0, 1, 0});
  auto f = c.recv_frame();
  ASSERT_TRUE(f);
  EXPECT_NE(f->status, 0u);
  c.send_frame(0x6F, c.session(), Bytes{0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0xB2, 0, 0xFF, 0x7F});
  f = c.recv_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 0x03u);
  // A header that promises more than it sends, then a hang-up.
  {
    EipClient half(r.sim.port());
    half.send_raw(Bytes{0x6F, 0x00, 0xFF, 0xFF, 0, 0, 0, 0});
  }
  // Connected data on a connection that was never opened closes the link.
  {
    auto d = r.client();
    EXPECT_THROW(d.unit(read_tag("Counter")), std::runtime_error);
  }
  // Still serving.
  auto fresh = r.client();
  EXPECT_EQ(status(fresh.rr(unconnected_send(read_tag("Counter"), kRoute))), 0x00);
  EXPECT_GE(r.sim.stats().malformed, 5u);
}

TEST(PlcSimFaults, DropSilenceTagErrorsTruncation) {
  auto cfg = logix();
  cfg.faults.drop_after = 2;
  cfg.faults.tag_errors.push_back({"Big", 0xFF, {0x2107}});
  Running r(cfg);
  auto c = r.client();
  EXPECT_EQ(status(c.rr(unconnected_send(read_tag("Counter"), kRoute))), 0x00);
  auto faulted = c.rr(unconnected_send(read_tag("Big[2]"), kRoute));
  EXPECT_EQ(status(faulted), 0xFF);
  EXPECT_EQ(ext0(faulted), 0x2107);
  EXPECT_TRUE(c.closed_by_peer());  // after the second answer

  r.sim.clear_tag_error("Big");
  r.sim.set_tag_error("Program:Main.Local", 0x05);
  auto d = r.client();
  EXPECT_EQ(status(d.rr(unconnected_send(read_tag("Big[2]"), kRoute))), 0x00);
  EXPECT_EQ(status(d.rr(unconnected_send(read_tag("Program:Main.Local[1]"), kRoute))), 0x05);

  PlcSimConfig t = logix();
  t.faults.truncate_replies = 1;
  t.faults.truncate_keep = 5;
  Running tr(t);
  auto e = tr.client();
  EXPECT_EQ(e.rr(unconnected_send(read_tag("Counter"), kRoute)).size(), 5u);
  EXPECT_EQ(e.rr(unconnected_send(read_tag("Counter"), kRoute)).size(), 10u);

  auto s = tr.client();
  tr.sim.set_silent(true);
  Bytes req = unconnected_send(read_tag("Counter"), kRoute);
  Bytes body;
  put32(body, 0);
  put16(body, 0);
  put16(body, 2);
  put32(body, 0);
  put16(body, 0xB2);
  put16(body, uint16_t(req.size()));
  append(body, req);
  auto before = tr.sim.stats().encap_requests;
  s.send_frame(0x6F, s.session(), body);
  for (int i = 0; i < 500 && tr.sim.stats().encap_requests == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(tr.sim.stats().encap_requests, before + 1);
  {
    // Not even a session is answered meanwhile.
    EipClient other(tr.sim.port());
    Bytes reg;
    put16(reg, 1);
    put16(reg, 0);
    other.send_frame(0x65, 0, reg);
    for (int i = 0; i < 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(tr.sim.stats().sessions, 2u);  // e and s only
  }
  tr.sim.set_silent(false);
  // The silenced request got no answer; the next one is answered.
  EXPECT_EQ(s.rr(req).size(), 10u);
}

TEST(PlcSimFaults, BadRepliesSpoilTheFirstRequestsOfTheirKindOnly) {
  auto cfg = logix();
  cfg.faults.bad_replies = {{ReplyFault::ForwardOpenZeroIds, "any", 1},
                            {ReplyFault::NoData, "read_tag", 2},
                            {ReplyFault::WrongService, "read_tag_fragmented", 1}};
  Running r(cfg);
  auto c = r.client();
  const Bytes read = unconnected_send(read_tag("Counter"), kRoute);
  const Bytes frag = unconnected_send(read_frag("Counter", 1, 0), kRoute);
  // A fault that does not fit a reply (ids of a read) leaves it alone and stays for later.
  EXPECT_EQ(c.rr(read), (Bytes{0xCC, 0, 0, 0}));
  EXPECT_EQ(c.rr(frag).at(0), 0xD3);
  EXPECT_EQ(c.rr(read), (Bytes{0xCC, 0, 0, 0}));
  EXPECT_EQ(c.rr(read).size(), 10u);
  EXPECT_EQ(c.rr(frag).at(0), 0xD2);
  auto open = c.forward_open(true, 4002, kRoute);
  EXPECT_EQ(status(open.reply), 0x00);
  EXPECT_EQ(get32(open.reply, 4), 0u);
  EXPECT_EQ(get32(open.reply, 8), 0u);
  EXPECT_NE(get32(c.forward_open(true, 4002, kRoute, 0x99).reply, 4), 0u);
}

namespace {

struct EchoPccc : morvane::testkit::PcccHandler {
  std::optional<std::vector<uint8_t>> execute(std::span<const uint8_t> request,
                                              morvane::testkit::PcccContext& ctx) override {
    seen.assign(request.begin(), request.end());
    files = ctx.files.size();
    return std::vector<uint8_t>{0x07, 0xAA, 0xBB};
  }
  std::vector<uint8_t> seen;
  size_t files = 0;
};

}  // namespace

// The quirks of servers that clients put up with: no sender context echoed (every reply carries
// the RegisterSession's), and SendUnitData replies in the short layout.
TEST(PlcSimQuirks, NoContextEchoAndShortUnitData) {
  PlcSimConfig cfg = logix();
  cfg.quirks.no_context_echo = true;
  cfg.quirks.short_cpf = true;
  Running r(std::move(cfg));
  EipClient c(r.sim.port());
  c.set_context(Bytes(8, 0x00));
  c.register_session();
  c.set_context(Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  auto open = c.forward_open(true, 4002, kRoute);
  ASSERT_EQ(status(open.reply), 0x00);

  const Bytes request = read_tag("Counter");
  auto f = c.unit_frame(request, 0x1234);
  EXPECT_EQ(f.context, Bytes(8, 0x00));
  const Bytes& b = f.body;
  ASSERT_EQ(b.size(), 22u + 10u);
  EXPECT_EQ(get16(b, 0), 2);       // item count first
  EXPECT_EQ(get16(b, 2), 0xA1);    // address item
  EXPECT_EQ(get16(b, 4), 4);
  EXPECT_EQ(get32(b, 6), c.to_id());
  EXPECT_EQ(get16(b, 10), 0xB1);   // data item: sequence count 0, then 6 stale request bytes
  EXPECT_EQ(get16(b, 12), 2 + 6 + 10);
  EXPECT_EQ(get16(b, 14), 0);
  EXPECT_EQ(Bytes(b.begin() + 16, b.begin() + 22), (Bytes{0x34, 0x12, request[0], request[1], request[2], request[3]}));
  EXPECT_THAT(Bytes(b.begin() + 22, b.end()), ElementsAre(0xCC, 0, 0, 0, 0xC4, 0, 0x44, 0x33, 0x22, 0x11));

  // Unconnected replies keep their layout.
  EXPECT_THAT(c.rr(unconnected_send(read_tag("Counter"), kRoute)), ElementsAre(0xCC, 0, 0, 0, 0xC4, 0, 0x44, 0x33, 0x22, 0x11));
}

// Bad replies spoil quirky ones too; the short layout has no sequence count to spoil.
TEST(PlcSimQuirks, BadRepliesSpoilShortUnitData) {
  PlcSimConfig cfg = logix();
  cfg.quirks.no_context_echo = true;
  cfg.quirks.short_cpf = true;
  cfg.faults.bad_replies = {{ReplyFault::WrongSequence, "any", 1}, {ReplyFault::NoData, "read_tag", 1}};
  Running r(std::move(cfg));
  EipClient c(r.sim.port());
  c.set_context(Bytes(8, 0x00));
  c.register_session();
  c.set_context(Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_EQ(status(c.forward_open(true, 4002, kRoute).reply), 0x00);

  auto spoilt = c.unit_frame(read_tag("Counter"), 1);
  EXPECT_EQ(spoilt.context, Bytes(8, 0x00));
  ASSERT_EQ(spoilt.body.size(), 22u + 4u);
  EXPECT_EQ(get16(spoilt.body, 0), 2);
  EXPECT_EQ(get16(spoilt.body, 14), 0);
  EXPECT_THAT(Bytes(spoilt.body.begin() + 22, spoilt.body.end()), ElementsAre(0xCC, 0, 0, 0));
  auto good = c.unit_frame(read_tag("Counter"), 2);
  ASSERT_EQ(good.body.size(), 22u + 10u);
  EXPECT_EQ(get16(good.body, 14), 0);
  EXPECT_EQ(get16(good.body, 22), 0xCC);
}

// The more-data fault: every read answers 0x06, with the tag's bytes at any offset over and
// over, or with nothing at all.
TEST(PlcSimFaults, MoreDataForEveryRead) {
  PlcSimConfig cfg = logix();
  cfg.faults.more_data = morvane::testkit::MoreDataFault::Endless;
  Running r(std::move(cfg));
  auto c = r.client();
  ASSERT_TRUE(r.sim.set_tag("Counter", le32(0x04030201)));
  auto rr = [&](EipClient& cl, const Bytes& request) { return cl.rr(unconnected_send(request, kRoute)); };
  EXPECT_THAT(rr(c, read_tag("Counter")), ElementsAre(0xCC, 0, 0x06, 0, 0xC4, 0, 1, 2, 3, 4));
  EXPECT_THAT(rr(c, read_frag("Counter", 1, 2)), ElementsAre(0xD2, 0, 0x06, 0, 0xC4, 0, 3, 4, 1, 2));
  EXPECT_THAT(rr(c, read_frag("Counter", 1, 400)), ElementsAre(0xD2, 0, 0x06, 0, 0xC4, 0, 1, 2, 3, 4));

  PlcSimConfig bare = logix();
  bare.faults.more_data = morvane::testkit::MoreDataFault::Bare;
  Running rb(std::move(bare));
  auto cb = rb.client();
  EXPECT_THAT(rr(cb, read_frag("Counter", 1, 0)), ElementsAre(0xD2, 0, 0x06, 0));
}

TEST(PlcSimPccc, ExecutePcccGoesToTheHandler) {
  Bytes pccc{0x07, 0x01, 0x00, 0x44, 0x33, 0x22, 0x11, 0x0F, 0x00, 0x01, 0x00, 0xA2};
  Bytes path{0x20, 0x67, 0x24, 0x01};

  // A controller kind that has no PCCC handler.
  PlcSimConfig none;
  none.kind = PlcKind::Micro800;
  Running plain(none);
  auto c = plain.client();
  EXPECT_EQ(status(c.rr(cip(0x4B, path, pccc))), 0x08);

  auto handler = std::make_shared<EchoPccc>();
  PlcSimConfig cfg;
  cfg.kind = PlcKind::LogixPccc;
  cfg.path = "1,0";
  cfg.pccc_files.push_back({"N", 7, 10, {}});
  cfg.pccc_handler = handler;
  Running r(cfg);
  auto d = r.client();
  auto reply = d.rr(unconnected_send(cip(0x4B, path, pccc), kRoute));
  EXPECT_THAT(reply, ElementsAre(0xCB, 0, 0, 0, 0x07, 0xAA, 0xBB));
  EXPECT_EQ(handler->seen, pccc);
  EXPECT_EQ(handler->files, 1u);
  EXPECT_EQ(r.sim.get_pccc_file("n7")->size(), 20u);
  EXPECT_TRUE(r.sim.set_pccc_file("N7", Bytes{1, 2}));
  EXPECT_EQ((*r.sim.get_pccc_file("N7"))[1], 2);
  EXPECT_FALSE(r.sim.set_pccc_file("N7", Bytes(21, 0)));
  EXPECT_FALSE(r.sim.get_pccc_file("F8"));
  EXPECT_EQ(r.sim.stats().requests["execute_pccc"], 1u);
}

TEST(PlcSimLifecycle, StopIsIdempotentAndClosesClients) {
  Running r(logix());
  auto c = r.client();
  ASSERT_EQ(status(c.forward_open(true, 4002, kRoute).reply), 0);
  r.sim.stop();
  r.sim.stop();
  EXPECT_TRUE(c.closed_by_peer());

  // Several clients at once, each on its own connection.
  auto cfg = logix();
  cfg.reply_delay = std::chrono::milliseconds(5);
  Running d(cfg);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      auto cl = d.client();
      cl.forward_open(true, 4002, kRoute);
      for (int k = 0; k < 20; ++k)
        if (status(cl.unit(read_tag("Counter"))) == 0) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 80);
  EXPECT_EQ(d.sim.stats().sessions, 4u);
}

TEST(PlcSimOmron, IpRouteCountedStringsNoFragments) {
  PlcSimConfig cfg;
  cfg.kind = PlcKind::OmronNjnx;
  cfg.path = "18,127.0.0.1";
  cfg.large_forward_open = false;
  cfg.tags.push_back(TagSpec{"Name", "STRING", {}, {}, {}});
  cfg.tags.push_back(TagSpec{"Vals", "DINT", {600}, {}, {}});
  cfg.tags.push_back(TagSpec{"Small", "DINT", {3}, {}, Bytes{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}});
  cfg.programs.push_back(ProgramSpec{"Main", {TagSpec{"Local", "INT", {2}, {}, Bytes{4, 0, 5, 0}}}});
  Running r(cfg);
  auto c = r.client();
  Bytes route{0x12, 9, '1', '2', '7', '.', '0', '.', '0', '.', '1', 0};
  EXPECT_EQ(status(c.forward_open(true, 1996, route).reply), 0x08);
  ASSERT_EQ(status(c.forward_open(false, 504, route).reply), 0x00);

  Bytes data;
  put16(data, 0xD0);
  put16(data, 1);
  put16(data, 3);
  append(data, Bytes{'a', 'b', 'c'});
  EXPECT_EQ(status(c.unit(cip(0x4D, symbolic("Name"), data))), 0x00);
  // Read back at its length: type, count, characters.
  EXPECT_THAT(c.unit(read_tag("Name")), ElementsAre(0xCC, 0, 0, 0, 0xD0, 0, 3, 0, 'a', 'b', 'c'));

  EXPECT_EQ(status(c.unit(read_frag("Vals", 600, 0))), 0x08);
  // A bare array name with a count of 1 is the whole array; any other count is refused.
  auto whole = c.unit(read_tag("Small"));
  EXPECT_THAT(whole, ElementsAre(0xCC, 0, 0, 0, 0xC4, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0));
  auto refused = c.unit(read_tag("Small", 3));
  EXPECT_EQ(status(refused), 0x20);
  EXPECT_EQ(ext0(refused), 0x8017);
  auto program = c.unit(cip(0x4C, [] {
    Bytes path = symbolic("Program:Main");
    append(path, symbolic("Local"));
    return path;
  }(), Bytes{1, 0}));
  EXPECT_THAT(program, ElementsAre(0xCC, 0, 0, 0, 0xC3, 0, 4, 0, 5, 0));
  // What does not fit the connection is refused, never sent in part.
  EXPECT_EQ(status(c.unit(read_tag("Vals"))), 0x11);
  EXPECT_EQ(status(c.unit(read_tag("Vals", 600))), 0x20);
}
