// The engine's PCCC requests against the simulator's command processor, without sockets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pccc/pccc_codec.hpp"
#include "plctag/libplctag_api.h"
#include "proto/protocol.hpp"
#include "testkit/plcsim/plcsim.hpp"

using namespace morvane::plctag::pccc;
using morvane::testkit::PcccContext;
using morvane::testkit::PcccDataFile;
using morvane::testkit::PlcKind;
using morvane::testkit::PlcSimConfig;
using Bytes = std::vector<uint8_t>;

namespace {

struct Controller {
  PlcKind kind;
  Family family;
  std::vector<PcccDataFile> files;
  std::unique_ptr<morvane::testkit::PcccHandler> handler;
  uint16_t tns = 1;

  Controller(PlcKind k, Family f) : kind(k), family(f) {
    add("N", 7, 2, 300);
    add("F", 8, 4, 10);
    add("B", 3, 2, 4);
    add("ST", 9, 84, 3);
    add("T", 4, 6, 2);
    add("L", 10, 4, 4);
    PlcSimConfig cfg;
    cfg.kind = k;
    handler = morvane::testkit::make_pccc_handler(cfg);
  }
  void add(const char* type, uint16_t number, uint16_t esize, uint32_t elements) {
    files.push_back(PcccDataFile{type, number, esize, elements, Bytes(size_t(esize) * elements, 0)});
  }
  Bytes& data(uint16_t number) {
    for (auto& f : files)
      if (f.number == number) return f.data;
    throw std::runtime_error("no file");
  }
  // Sends one CIP request to the processor and returns the CIP reply.
  Bytes exchange(const Bytes& request) {
    EXPECT_EQ(Bytes(request.begin(), request.begin() + 6), (Bytes{0x4B, 0x02, 0x20, 0x67, 0x24, 0x01}));
    PcccContext ctx{kind, files};
    auto out = handler->execute(std::span(request).subspan(6), ctx);
    if (!out) return Bytes{0xCB, 0x00, 0x13, 0x00};
    Bytes reply{0xCB, 0x00, 0x00, 0x00};
    reply.insert(reply.end(), out->begin(), out->end());
    return reply;
  }
  int read(const char* name, int count, Bytes& buffer) {
    auto c = TagCodec::create(family, name, count);
    if (!c.codec) return c.status;
    buffer.assign(c.codec->buffer_size(), 0);
    for (size_t i = 0; i < c.codec->read_chunks().size(); ++i) {
      const uint16_t t = tns++;
      int st = c.codec->apply_read_reply(i, t, exchange(c.codec->read_request(i, t)), buffer);
      if (st != PLCTAG_STATUS_OK) return st;
    }
    return PLCTAG_STATUS_OK;
  }
  int write(const char* name, int count, const Bytes& buffer) {
    auto c = TagCodec::create(family, name, count);
    if (!c.codec) return c.status;
    for (size_t i = 0; i < c.codec->write_chunks().size(); ++i) {
      const uint16_t t = tns++;
      int st = c.codec->check_write_reply(i, t, exchange(c.codec->write_request(i, t, buffer)));
      if (st != PLCTAG_STATUS_OK) return st;
    }
    return PLCTAG_STATUS_OK;
  }
};

struct Kind {
  PlcKind kind;
  Family family;
};
const Kind kKinds[] = {{PlcKind::Plc5, Family::Plc5},
                       {PlcKind::Slc500, Family::Slc500},
                       {PlcKind::MicroLogix, Family::MicroLogix},
                       {PlcKind::LogixPccc, Family::LogixPccc}};

template <class T>
T at(const Bytes& b, size_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}
template <class T>
void put(Bytes& b, size_t off, T v) {
  std::memcpy(b.data() + off, &v, sizeof v);
}

TEST(PcccSim, ValuesRoundTripForEveryFamily) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(static_cast<int>(k.family));
    Controller plc(k.kind, k.family);
    put<int16_t>(plc.data(7), 2 * 5, -1234);
    put<float>(plc.data(8), 4 * 3, 2.75f);
    Bytes b;
    ASSERT_EQ(plc.read("N7:5", 1, b), PLCTAG_STATUS_OK);
    EXPECT_EQ(at<int16_t>(b, 0), -1234);
    // The engine's buffer holds a PLC-5 float as it travels, high word first.
    auto wire_order = [&](Bytes f) {
      if (k.family == Family::Plc5) {
        std::swap(f[0], f[2]);
        std::swap(f[1], f[3]);
      }
      return f;
    };
    ASSERT_EQ(plc.read("F8:3", 1, b), PLCTAG_STATUS_OK);
    EXPECT_EQ(at<float>(wire_order(b), 0), 2.75f);

    // A float and a string written by the engine land in the file in reading order.
    Bytes fb(4);
    put<float>(fb, 0, -0.5f);
    ASSERT_EQ(plc.write("F8:1", 1, wire_order(fb)), PLCTAG_STATUS_OK);
    EXPECT_EQ(at<float>(plc.data(8), 4), -0.5f);
    Bytes sb(84, 0);  // as the buffer holds it: the characters in swapped pairs
    sb[0] = 7;
    for (size_t i = 0; i < 7; ++i) sb[2 + (i ^ 1)] = static_cast<uint8_t>("Morvane"[i]);
    ASSERT_EQ(plc.write("ST9:2", 1, sb), PLCTAG_STATUS_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(plc.data(9).data() + 168 + 2), 7), "Morvane");
    ASSERT_EQ(plc.read("ST9:2", 1, b), PLCTAG_STATUS_OK);
    EXPECT_EQ(b, sb);

    // 300 integers take several packets each way.
    Bytes ints(600);
    for (int i = 0; i < 300; ++i) put<int16_t>(ints, 2 * i, static_cast<int16_t>(i * 7 - 1000));
    ASSERT_EQ(plc.write("N7:0", 300, ints), PLCTAG_STATUS_OK);
    EXPECT_EQ(plc.data(7), ints);
    ASSERT_EQ(plc.read("N7:0", 300, b), PLCTAG_STATUS_OK);
    EXPECT_EQ(b, ints);

    // Bits: set, read, clear, leaving the other bits alone (the buffer holds the whole word,
    // and a write sends only the addressed bit).
    put<uint16_t>(plc.data(3), 2, 0x8001);
    ASSERT_EQ(plc.write("B3:1/5", 1, Bytes{0x20, 0}), PLCTAG_STATUS_OK);
    EXPECT_EQ(at<uint16_t>(plc.data(3), 2), 0x8021);
    ASSERT_EQ(plc.read("B3/21", 1, b), PLCTAG_STATUS_OK);
    EXPECT_EQ(b, (Bytes{0x21, 0x80}));
    ASSERT_EQ(plc.write("B3:1/15", 1, Bytes{0xFF, 0x7F}), PLCTAG_STATUS_OK);
    EXPECT_EQ(at<uint16_t>(plc.data(3), 2), 0x0021);

    // A word of a structured element.
    put<int16_t>(plc.data(4), 6 + 4, 99);
    ASSERT_EQ(plc.read("T4:1.ACC", 1, b), PLCTAG_STATUS_OK);
    EXPECT_EQ(at<int16_t>(b, 0), 99);
    ASSERT_EQ(plc.write("T4:1.PRE", 1, Bytes{0x10, 0x27}), PLCTAG_STATUS_OK);
    EXPECT_EQ(at<int16_t>(plc.data(4), 6 + 2), 10000);

    {
      put<int32_t>(plc.data(10), 4, -70000);
      ASSERT_EQ(plc.read("L10:1", 1, b), PLCTAG_STATUS_OK);
      EXPECT_EQ(at<int32_t>(b, 0), -70000);
    }
  }
}

TEST(PcccSim, Plc5KeepsFloatsHighWordFirstOnTheWire) {
  Controller plc(PlcKind::Plc5, Family::Plc5);
  put<float>(plc.data(8), 0, 1.5f);  // 0x3FC00000
  auto c = TagCodec::create(Family::Plc5, "F8:0", 1);
  const Bytes reply = plc.exchange(c.codec->read_request(0, 9));
  EXPECT_EQ(Bytes(reply.end() - 4, reply.end()), (Bytes{0xC0, 0x3F, 0x00, 0x00}));
}

TEST(PcccSim, ErrorsCarryTheControllersStatus) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(static_cast<int>(k.family));
    Controller plc(k.kind, k.family);
    Bytes b;
    EXPECT_EQ(plc.read("N17:0", 1, b), PLCTAG_ERR_REMOTE_ERR);  // no such file
    EXPECT_EQ(plc.read("N7:300", 1, b), PLCTAG_ERR_REMOTE_ERR);  // beyond the end
    EXPECT_EQ(plc.read("N7:290", 20, b), PLCTAG_ERR_REMOTE_ERR);
    EXPECT_EQ(plc.write("N7:299", 2, Bytes(4)), PLCTAG_ERR_REMOTE_ERR);
    auto c = TagCodec::create(k.family, "N17:0", 1);
    const Bytes reply = plc.exchange(c.codec->read_request(0, 5));
    auto r = parse_execute_pccc_reply(reply, 5);
    EXPECT_EQ(r.pccc_status, 0xF0);
    EXPECT_EQ(r.pccc_extended, 0x06);
  }
  // A PLC-5 does not take the SLC commands, nor an SLC the PLC-5 ones.
  Controller p5(PlcKind::Plc5, Family::Plc5);
  auto slc = TagCodec::create(Family::Slc500, "N7:0", 1);
  EXPECT_EQ(parse_execute_pccc_reply(p5.exchange(slc.codec->read_request(0, 1)), 1).pccc_status, 0x10);
  Controller s(PlcKind::Slc500, Family::Slc500);
  auto plc5 = TagCodec::create(Family::Plc5, "N7:0", 1);
  EXPECT_EQ(parse_execute_pccc_reply(s.exchange(plc5.codec->read_request(0, 1)), 1).pccc_status, 0x10);
}

// Through Unconnected Send the library counts a pad byte in the embedded request's size: every
// command still stands with one trailing byte more than its fields.
TEST(PcccSim, ACommandWithTheLibrarysPadByteStands) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(static_cast<int>(k.family));
    Controller plc(k.kind, k.family);
    put<int16_t>(plc.data(7), 2, 1234);
    auto c = TagCodec::create(k.family, "N7:1", 2);
    Bytes read = c.codec->read_request(0, 7);
    read.push_back(0);
    const Bytes reply = plc.exchange(read);
    auto r = parse_execute_pccc_reply(reply, 7);
    ASSERT_EQ(r.status, PLCTAG_STATUS_OK);
    EXPECT_EQ(at<int16_t>(Bytes(r.data.end() - 4, r.data.end()), 0), 1234);
    Bytes write = c.codec->write_request(0, 8, Bytes{0x39, 0x30, 0x07, 0x00});
    write.push_back(0);
    EXPECT_EQ(parse_execute_pccc_reply(plc.exchange(write), 8).status, PLCTAG_STATUS_OK);
    EXPECT_EQ(at<int16_t>(plc.data(7), 2), 12345);
    EXPECT_EQ(at<int16_t>(plc.data(7), 4), 7);
    EXPECT_EQ(at<int16_t>(plc.data(7), 6), 0);  // the pad byte is no data
  }
}

TEST(PcccSim, MalformedRequestsAreAnsweredOrRefused) {
  for (const auto& k : kKinds) {
    Controller plc(k.kind, k.family);
    auto c = TagCodec::create(k.family, "N7:0", 100);
    const Bytes good = c.codec->write_request(0, 3, Bytes(200, 0x55));
    // Every truncation: no crash, and either a refusal or an error status (a PLC-5 word range
    // write cut at a word boundary is a shorter write, and stands).
    for (size_t n = 6; n < good.size(); ++n) {
      Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
      PcccContext ctx{plc.kind, plc.files};
      auto out = plc.handler->execute(std::span(cut).subspan(6), ctx);
      if (out && out->size() >= 8 && k.family != Family::Plc5) {
        EXPECT_NE((*out)[8], 0) << n;
      }
    }
  }
}

namespace proto = morvane::plctag;

// Runs one read or write of the engine's tag protocol against the processor.
int run(Controller& plc, proto::TagProtocol& p, Bytes& buffer, size_t& requests) {
  for (;;) {
    proto::Request req;
    int st = p.next_request(req, 508, 508);
    if (st != PLCTAG_STATUS_OK) return st;
    ++requests;
    st = p.on_reply(plc.exchange(req.message), buffer);
    if (st != PLCTAG_STATUS_PENDING) return st;
  }
}

proto::ProtocolChoice choose(proto::PlcKind kind, const char* name, int count = 1, const char* path = nullptr) {
  proto::Attributes a;
  a.kind = kind;
  a.name = name;
  a.elem_count = count;
  if (path) {
    a.path = path;
    a.has_path = true;
  }
  return proto::make_tag_protocol(a);
}

TEST(PcccProtocol, ReadsAndWritesThroughTheEngineInterface) {
  Controller plc(PlcKind::Slc500, Family::Slc500);
  for (int i = 0; i < 300; ++i) put<int16_t>(plc.data(7), 2 * i, static_cast<int16_t>(i));
  auto c = choose(proto::PlcKind::Slc500, "N7:0", 300);
  ASSERT_EQ(c.status, PLCTAG_STATUS_OK);
  EXPECT_FALSE(c.params.connected);
  EXPECT_FALSE(c.params.packing);
  EXPECT_TRUE(c.params.route.empty());
  Bytes buffer;
  size_t requests = 0;
  // More than one read of the family carries: refused before anything is sent.
  EXPECT_EQ(c.protocol->begin_read(), PLCTAG_ERR_TOO_LARGE);
  auto fits = choose(proto::PlcKind::Slc500, "N7:0", 116);
  ASSERT_EQ(fits.protocol->begin_read(), PLCTAG_STATUS_OK);
  ASSERT_EQ(run(plc, *fits.protocol, buffer, requests), PLCTAG_STATUS_OK);
  EXPECT_EQ(requests, 1u);
  EXPECT_EQ(buffer, Bytes(plc.data(7).begin(), plc.data(7).begin() + 232));

  // A write needs the whole buffer; a failed packet ends it with the controller's status.
  ASSERT_EQ(c.protocol->begin_write(Bytes(10)), PLCTAG_ERR_TOO_SMALL);
  plc.data(7).resize(400);  // the controller's file is now shorter than the tag
  for (auto& f : plc.files)
    if (f.number == 7) f.elements = 200;
  ASSERT_EQ(c.protocol->begin_write(Bytes(600, 1)), PLCTAG_STATUS_OK);
  requests = 0;
  EXPECT_EQ(run(plc, *c.protocol, buffer, requests), PLCTAG_ERR_REMOTE_ERR);
  EXPECT_EQ(requests, 2u);
}

TEST(PcccProtocol, StringWritesArePaddedAndTheirLengthKeptInBounds) {
  Controller plc(PlcKind::Slc500, Family::Slc500);
  auto c = choose(proto::PlcKind::Slc500, "ST9:0");
  ASSERT_EQ(c.status, PLCTAG_STATUS_OK);
  EXPECT_EQ(c.protocol->string_layout().total_length, 84);
  Bytes buffer;
  size_t requests = 0;
  // A buffer cut to the count and the text (in swapped pairs, as the buffer holds them).
  ASSERT_EQ(c.protocol->begin_write(Bytes{3, 0, 'b', 'a', 0, 'c'}), PLCTAG_STATUS_OK);
  ASSERT_EQ(run(plc, *c.protocol, buffer, requests), PLCTAG_STATUS_OK);
  EXPECT_EQ(plc.data(9)[0], 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(plc.data(9).data() + 2), 4), std::string("abc\0", 4));
  // A buffer shrunk below its element makes every later read of an SLC fail, as the library
  // checks the reply against it.
  Bytes shrunk(6, 0);
  ASSERT_EQ(c.protocol->begin_read(), PLCTAG_STATUS_OK);
  EXPECT_EQ(run(plc, *c.protocol, shrunk, requests), PLCTAG_ERR_TOO_LARGE);
  Bytes whole(84, 0);
  ASSERT_EQ(c.protocol->begin_read(), PLCTAG_STATUS_OK);
  ASSERT_EQ(run(plc, *c.protocol, whole, requests), PLCTAG_STATUS_OK);
  EXPECT_EQ(Bytes(whole.begin(), whole.begin() + 6), (Bytes{3, 0, 'b', 'a', 0, 'c'}));
  // A count beyond the 82 characters an element holds is cut to 82.
  Bytes big(84, 'x');
  big[0] = 200;
  big[1] = 0;
  ASSERT_EQ(c.protocol->begin_write(big), PLCTAG_STATUS_OK);
  ASSERT_EQ(run(plc, *c.protocol, buffer, requests), PLCTAG_STATUS_OK);
  EXPECT_EQ(at<uint16_t>(plc.data(9), 0), 82);
  EXPECT_EQ(c.protocol->begin_write(Bytes(85, 'x')), PLCTAG_ERR_TOO_LARGE);
  // Several strings: a short buffer would blank the others, so it is refused.
  auto two = choose(proto::PlcKind::Slc500, "ST9:0", 2);
  EXPECT_EQ(two.protocol->begin_write(Bytes{3, 0, 'a', 'b', 'c'}), PLCTAG_ERR_TOO_SMALL);
}

TEST(PcccProtocol, RoutesAndRefusals) {
  auto routed = choose(proto::PlcKind::LogixPccc, "N7:0", 1, "1,0");
  ASSERT_EQ(routed.status, PLCTAG_STATUS_OK);
  EXPECT_EQ(routed.params.route, (Bytes{0x01, 0x00}));
  EXPECT_FALSE(routed.params.connected);
  EXPECT_NE(choose(proto::PlcKind::Plc5, "N7:0", 1, "1,x").status, PLCTAG_STATUS_OK);
  EXPECT_EQ(choose(proto::PlcKind::MicroLogix, "N7:0/99").status, PLCTAG_ERR_BAD_PARAM);
  EXPECT_EQ(choose(proto::PlcKind::Slc500, "L9:0").status, PLCTAG_STATUS_OK);
  EXPECT_EQ(choose(proto::PlcKind::Slc500, "N7[10]").status, PLCTAG_ERR_BAD_PARAM);
}

}  // namespace
