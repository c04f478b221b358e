// The node stand-in against a scripted fake module on a raw socket: what it records and
// which faults of the module it reports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "host_link/api/codec.hpp"
#include "host_link/connect/handshake_codec.hpp"
#include "host_link/connect/handshake_settings.hpp"
#include "nodesim/node_sim.hpp"
#include "nodesim/wire.hpp"

namespace morvane::nodesim {
namespace {

using json = nlohmann::json;

class FakeModule {
 public:
  explicit FakeModule(const std::string& port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~FakeModule() { ::close(fd_); }

  void send(const Bytes& b) { ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
  Bytes recv_exact(std::size_t n) {
    Bytes b(n);
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, b.data() + got, n - got, 0);
      if (r <= 0) return {};
      got += static_cast<std::size_t>(r);
    }
    return b;
  }
  Bytes recv_frame() {
    Bytes len = recv_exact(4);
    if (len.empty()) return {};
    return recv_exact(Reader(len).u32().value());
  }
  // The module's half of the negotiation and handshake.
  bool handshake(std::string name, host::TimeKey key = host::current_time_key()) {
    if (!ok_) return false;
    auto hello = host::build_version_hello();
    send(Bytes(hello.begin(), hello.end()));
    if (recv_exact(4) != Bytes{0, 1, 0, 0}) return false;
    Bytes frame;
    host::encode_handshake_request(host::HandshakeRequest{42, host::build_settings::build_blob, name}, key, frame);
    send(frame);
    return !recv_frame().empty();
  }
  // Whether anything arrives within `ms`.
  bool readable_within(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  void send_event(std::uint8_t sub, const Bytes& payload) { send(nodesim::frame(event_message(ns::ModTag, sub, payload))); }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Runs node-sim without a module of its own; `module` plays the module from another thread.
NodeSimReport run_with(json script, std::function<void(FakeModule&)> module,
                       std::function<void(NodeSimOptions&)> tweak = {}) {
  NodeSimOptions o;
  o.instance = "fake";
  o.duration_s = 10;
  o.script = std::move(script);
  o.config = json::parse(R"({"config": {}, "tag_model": []})");
  std::promise<std::string> listening;
  o.on_listening = [&](const std::string& addr) { listening.set_value(addr); };
  o.keep_events = true;
  if (tweak) tweak(o);
  std::thread t([&] {
    FakeModule m(listening.get_future().get());
    module(m);
  });
  auto r = run_node_sim(o);
  t.join();
  return r;
}

Bytes add_id(std::uint32_t id, const std::string& path) { return Writer().u32(id).text(path).bytes(); }

Bytes module_request(std::uint32_t id, std::uint8_t ns, std::uint8_t sub, const Bytes& payload) {
  return frame(Writer().u8(0).u32(id).u8(ns).u8(sub).raw(payload).bytes());
}
Bytes load_config(std::uint32_t id) {
  schema::Object options{{"module", Value("fake")}};
  schema::Object req{{"name", Value("config")}, {"options", Value(std::move(options))}};
  return module_request(id, ns::ModModule, 0, Writer().value(Value(std::move(req))).bytes());
}
// SubscribeModel as the module makes it: flag present and false, Own(false).
Bytes subscribe_model(std::uint32_t id, Bytes body = {1, 0, 1, 0}) { return module_request(id, ns::ModTag, 4, body); }

std::uint64_t now_ms();

// A log record as the module forwards it, with one entry replaced.
Value log_record(const char* key = nullptr, Value v = Value{}) {
  schema::Object o{{"computedFields", Value("")}, {"date", Value(1.7e12)}, {"fields", Value{}},
                   {"fmt", Value("hello")},       {"level", Value(std::int8_t{2})}, {"name", Value("main")},
                   {"params", Value(schema::Array{})}};
  if (key) o[key] = std::move(v);
  return Value(std::move(o));
}
Bytes log_event(std::uint32_t id, schema::Array batch) {
  return frame(event_message(ns::ModLog, 0, Writer().u32(id).value(Value(std::move(batch))).bytes()));
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TEST(NodeSim, RecordsUpdatesByAnnouncedId) {
  const std::uint64_t ts = now_ms();
  auto r = run_with(json::object(), [&](FakeModule& m) {
    ASSERT_TRUE(m.handshake("fake"));
    m.send_event(3, add_id(0, "Plant/A"));
    m.send_event(0, Writer().u32(0).u8(1).u8(1).f64(1.5).u8(1).u8(192).u8(1).u48(ts).bytes());
    m.send_event(3, add_id(1, "Plant/B"));
    m.send_event(0, Writer().u32(1).u8(1).u8(2).text("on").u8(0).u8(0).bytes());
    m.send_event(0, Writer().u32(0).u8(0).u8(1).u8(24).u8(0).bytes());
    m.send_event(2, {});  // ClearIdMap: ids start again at 0
    m.send_event(3, add_id(0, "Plant/B"));
    m.send_event(0, Writer().u32(0).u8(1).u8(3).u8(1).u8(0).u8(0).bytes());
  });
  EXPECT_TRUE(r.ok()) << (r.failures.empty() ? "" : r.failures[0]);
  EXPECT_TRUE(r.handshake_ok);
  json want = json::parse(R"([
    {"path": "Plant/A", "value": 1.5, "quality": 192, "ts": 0},
    {"path": "Plant/B", "value": "on", "quality": null, "ts": null},
    {"path": "Plant/A", "value": null, "quality": 24, "ts": null},
    {"path": "Plant/B", "value": true, "quality": null, "ts": null}])");
  want[0]["ts"] = ts;
  EXPECT_EQ(json(r.events), want);
}

// As a tool it keeps no events: the checks run on counts, and every event still goes out live.
TEST(NodeSim, WithoutKeptEventsChecksStillHold) {
  constexpr int kUpdates = 2000;
  std::size_t live = 0;
  auto script = json::parse(R"({"expect": {"min_updates": 2000, "log_contains": ["hello"]}})");
  auto run = [&](int updates) {
    live = 0;
    return run_with(
        script,
        [&](FakeModule& m) {
          ASSERT_TRUE(m.handshake("fake"));
          m.send_event(3, add_id(0, "Plant/A"));
          for (int i = 0; i < updates; ++i)
            m.send_event(0, Writer().u32(0).u8(1).u8(1).f64(i).u8(1).u8(192).u8(0).bytes());
          m.send(log_event(1, {log_record()}));
        },
        [&](NodeSimOptions& o) {
          o.keep_events = false;
          o.script["handshake"] = json::parse(R"({"subscriptions": [{"id": 1, "level": 2}]})");
          o.on_event = [&](const json&) { ++live; };
        });
  };
  auto r = run(kUpdates);
  EXPECT_TRUE(r.ok()) << json(r.failures).dump();
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(live, kUpdates + 1u);
  auto short_run = run(kUpdates - 1);
  EXPECT_EQ(short_run.failures, (std::vector<std::string>{"1999 tag updates where at least 2000 were expected"}));
}

// Counting, updates are checked as before but only totals are printed.
TEST(NodeSim, CountsUpdatesInsteadOfPrintingThem) {
  const std::uint64_t ts = now_ms();
  auto r = run_with(
      json::object(),
      [&](FakeModule& m) {
        ASSERT_TRUE(m.handshake("fake"));
        m.send_event(3, add_id(0, "Plant/A"));
        m.send_event(0, Writer().u32(0).u8(1).u8(1).f64(1.5).u8(1).u8(192).u8(1).u48(ts).bytes());
        m.send_event(0, Writer().u32(0).u8(0).u8(1).u8(24).u8(0).bytes());
        m.send_event(0, Writer().u32(0).u8(0).u8(1).u8(7).u8(0).bytes());
        m.send_event(0, Writer().u32(5).u8(0).u8(0).u8(0).bytes());
      },
      [](NodeSimOptions& o) { o.count_updates = true; });
  EXPECT_EQ(r.failures, (std::vector<std::string>{"tag update for Plant/A with quality 7 (not 192, 24, 4 or 0)",
                                                  "tag update for unannounced id 5"}));
  ASSERT_FALSE(r.events.empty());
  for (const auto& e : r.events) EXPECT_FALSE(e.contains("path")) << e.dump();
  EXPECT_EQ(r.events.back(), json::parse(R"({"updates": 3, "good": 1})"));
}

TEST(NodeSim, ReportsFaultsOfTheModule) {
  struct Case {
    const char* what;
    json script;
    std::function<void(FakeModule&)> module;
    std::string failure;
  } cases[] = {
      {"ids out of order", json::object(),
       [](FakeModule& m) {
         m.handshake("fake");
         m.send_event(3, add_id(1, "A"));
       },
       "AddIdMap gave id 1 where 0 was next"},
      {"unannounced id", json::object(),
       [](FakeModule& m) {
         m.handshake("fake");
         m.send_event(0, Writer().u32(4).u8(0).u8(0).u8(0).bytes());
       },
       "tag update for unannounced id 4"},
      {"unknown reply", json::object(),
       [](FakeModule& m) {
         m.handshake("fake");
         m.send(frame(Writer().u8(1).u32(99).u8(1).bytes()));
       },
       "reply to unknown request id 99"},
      {"key two steps off", json::object(),
       [](FakeModule& m) {
         auto now = static_cast<std::uint64_t>(::time(nullptr));
         m.handshake("fake", host::build_time_key(now, 2));
       },
       "handshake tag does not verify"},
      {"quality cut short", json::object(),
       [](FakeModule& m) {
         m.handshake("fake");
         m.send_event(3, add_id(0, "A"));
         m.send_event(0, Writer().u32(0).u8(0).u8(1).bytes());
       },
       "undecodable tag update quality"},
      {"two records in one log event", json::object(),
       [](FakeModule& m) {
         m.handshake("fake");
         m.send(log_event(5, {log_record(), log_record()}));
       },
       "log event for 5 holds 2 records"},
      {"log record not an Object", json::object(),
       [](FakeModule& m) {
         m.handshake("fake");
         m.send(log_event(5, {Value("hello")}));
       },
       "log record for 5: not an Object"},
      {"log record fmt not a String", json::object(),
       [](FakeModule& m) {
         m.handshake("fake");
         m.send(log_event(5, {log_record("fmt", Value(std::int8_t{1}))}));
       },
       "log record for 5: fmt is not a String"},
      {"log record level", json::object(),
       [](FakeModule& m) {
         m.handshake("fake");
         m.send(log_event(5, {log_record("level", Value(std::int16_t{300}))}));
       },
       "log record for 5: level is not an I8 from 0 to 4"},
      {"wrong name", json::object(), [](FakeModule& m) { m.handshake("other"); },
       "handshake name \"other\" is not the instance \"fake\""},
      {"answered twice", json::parse(R"({"steps": [{"call": {"method": "m"}}]})"),
       [](FakeModule& m) {
         m.handshake("fake");
         Bytes req = m.recv_frame();
         std::uint32_t id = Reader(std::span(req).subspan(1)).u32().value();
         m.send(frame(reply_error(id, "x")));
         m.send(frame(reply_error(id, "x")));
       },
       "request 0 (call) answered twice"},
      {"never answered", json::parse(R"({"steps": [{"call": {"method": "m"}}]})"),
       [](FakeModule& m) {
         m.handshake("fake");
         m.recv_frame();
       },
       "request 0 (call) got no reply"},
      {"stray bytes after a payload", json::object(),
       [](FakeModule& m) {
         m.handshake("fake");
         Bytes body = add_id(0, "A");
         body.push_back(0xff);
         m.send_event(3, body);
       },
       "AddIdMap has 1 stray bytes after its payload"},
      {"stray bytes after an update", json::object(),
       [](FakeModule& m) {
         m.handshake("fake");
         m.send_event(3, add_id(0, "A"));
         m.send_event(0, Writer().u32(0).u8(0).u8(1).u8(24).u8(0).u8(7).u8(7).bytes());
       },
       "tag update has 2 stray bytes after its payload"},
      {"LoadConfig twice", json::object(),
       [](FakeModule& m) {
         m.handshake("fake");
         m.send(load_config(100));
         m.send(load_config(101));
       },
       "LoadConfig sent twice"},
      {"log event for no subscription", json::object(),
       [](FakeModule& m) {
         m.handshake("fake");
         m.send(log_event(5, {log_record()}));
       },
       "log event for subscription 5, which does not exist"},
      {"SubscribeModel for every tag", json::object(),
       [](FakeModule& m) {
         m.handshake("fake");
         m.send(subscribe_model(100, {1, 0, 0}));
       },
       "SubscribeModel asks for All with flag false, more than its own tags"},
      {"SubscribeModel with a flag set", json::object(),
       [](FakeModule& m) {
         m.handshake("fake");
         m.send(subscribe_model(100, {1, 1, 1, 0}));
       },
       "SubscribeModel asks for Own false with flag true"},
      {"quality outside the four", json::object(),
       [](FakeModule& m) {
         m.handshake("fake");
         m.send_event(3, add_id(0, "A"));
         m.send_event(0, Writer().u32(0).u8(0).u8(1).u8(100).u8(0).bytes());
       },
       "tag update for A with quality 100 (not 192, 24, 4 or 0)"},
      {"timestamp far from now", json::object(),
       [](FakeModule& m) {
         m.handshake("fake");
         m.send_event(3, add_id(0, "A"));
         m.send_event(0, Writer().u32(0).u8(1).u8(1).f64(1).u8(1).u8(192).u8(1).u48(now_ms() + 3'600'000).bytes());
       },
       "tag update for A with timestamp"},
      {"write reply with a value", json::parse(R"({"steps": [{"write": {"path": "A", "value": 1}}]})"),
       [](FakeModule& m) {
         m.handshake("fake");
         Bytes req = m.recv_frame();
         Value one(std::int8_t{1});
         m.send(frame(reply_ok(Reader(std::span(req).subspan(1)).u32().value(), &one)));
       },
       "write reply to request 0 carries a value"},
  };
  for (auto& c : cases) {
    auto r = run_with(c.script, c.module);
    bool found = false;
    for (const auto& f : r.failures) found = found || f.find(c.failure) != std::string::npos;
    EXPECT_TRUE(found) << c.what << ": " << json(r.failures).dump();
  }
}

// A module that keeps every rule: no failure, so the checks above do not fire on good input.
TEST(NodeSim, AcceptsAModuleThatKeepsTheRules) {
  auto r = run_with(json::parse(R"({"handshake": {"subscriptions": [{"id": 5, "level": 2}]},
                                    "steps": [{"after": "model", "write": {"path": "A", "value": 1}},
                                              {"after": "model", "log_subscribe": {"id": 6, "level": 2}}]})"),
                    [](FakeModule& m) {
                      ASSERT_TRUE(m.handshake("fake"));
                      m.send(load_config(100));
                      m.recv_frame();  // the configuration
                      m.send(subscribe_model(101));
                      m.recv_frame();  // its reply
                      m.recv_frame();  // the tag model
                      m.send_event(2, {});
                      m.send_event(3, add_id(0, "A"));
                      m.send_event(0, Writer().u32(0).u8(1).u8(1).f64(1).u8(1).u8(192).u8(1).u48(now_ms()).bytes());
                      m.send(log_event(5, {log_record()}));
                      for (int i = 0; i < 2; ++i) {
                        Bytes req = m.recv_frame();
                        m.send(frame(reply_ok(Reader(std::span(req).subspan(1)).u32().value(), nullptr)));
                      }
                      m.send(log_event(6, {log_record()}));
                    });
  EXPECT_TRUE(r.ok()) << json(r.failures).dump();
}

TEST(NodeSim, ReportsATagModelWithoutClearIdMap) {
  auto r = run_with(
      json::object(),
      [](FakeModule& m) {
        ASSERT_TRUE(m.handshake("fake"));
        m.send(subscribe_model(101));
        m.recv_frame();
        m.recv_frame();  // the tag model, and no ClearIdMap for it
      },
      [](NodeSimOptions& o) { o.clear_grace = std::chrono::milliseconds(0); });
  ASSERT_EQ(r.failures.size(), 1u) << json(r.failures).dump();
  EXPECT_NE(r.failures[0].find("no ClearIdMap after the tag model"), std::string::npos) << r.failures[0];
}

TEST(NodeSim, ReportsAMethodCallNotPrintedOnStandardOutput) {
  for (bool printed : {true, false}) {
    NodeSimOptions o;
    o.instance = "raw";
    o.duration_s = 20;
    o.module_path = RAW_MODULE_PATH;
    o.home = ::testing::TempDir();
    o.module_env = {{"RAW_MODULE_PRINT", printed ? "1" : "0"}};
    o.script = json::parse(R"({"steps": [{"call": {"method": "getTagValue", "args": ["\"dev1\"", "\"int32\"", "\"N\""]}},
                                         {"after": "replies", "close": true}],
                               "expect": {"exit_status": 0, "connected": true}})");
    auto r = run_node_sim(o);
    if (printed) {
      EXPECT_TRUE(r.ok()) << json(r.failures).dump();
    } else {
      ASSERT_EQ(r.failures.size(), 1u) << json(r.failures).dump();
      EXPECT_EQ(r.failures[0],
                "method call getTagValue(\"dev1\",\"int32\",\"N\") was not printed on the module's standard output");
    }
  }
}

TEST(NodeSim, ScriptedIdsAvoidRawRequestIds) {
  auto r = run_with(json::parse(R"({"steps": [{"raw": "00 00 00 00 00 01 07"}, {"call": {"method": "m"}}]})"),
                    [](FakeModule& m) {
                      ASSERT_TRUE(m.handshake("fake"));
                      for (int i = 0; i < 2; ++i) {
                        Bytes req = m.recv_frame();
                        ASSERT_GE(req.size(), 5u);
                        m.send(frame(reply_error(Reader(std::span(req).subspan(1)).u32().value(), "x")));
                      }
                    });
  EXPECT_TRUE(r.ok()) << json(r.failures).dump();
  std::vector<std::uint32_t> ids;
  for (const auto& e : r.events) ids.push_back(e["id"].get<std::uint32_t>());
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 1}));
}

// A "replies" step waits for every request sent before it, raw ones included, and goes as
// soon as the last answer is in.
TEST(NodeSim, RepliesStepsWaitForEveryEarlierAnswer) {
  auto id_of = [](const Bytes& req) { return Reader(std::span(req).subspan(1)).u32().value(); };
  auto r = run_with(json::parse(R"({"steps": [{"raw": "00 00 00 00 07 01 07"}, {"call": {"method": "m1"}},
                                              {"after": "replies", "call": {"method": "m2"}},
                                              {"after": "replies", "call": {"method": "m3"}},
                                              {"after": "replies", "close": true}]})"),
                    [&](FakeModule& m) {
                      ASSERT_TRUE(m.handshake("fake"));
                      Bytes raw = m.recv_frame(), m1 = m.recv_frame();
                      ASSERT_EQ(id_of(raw), 7u);
                      m.send(frame(reply_error(id_of(m1), "first")));
                      EXPECT_FALSE(m.readable_within(100)) << "m2 went before the raw request's answer";
                      m.send(frame(reply_error(7, "second")));
                      for (const char* text : {"third", "fourth"}) {
                        Bytes next = m.recv_frame();
                        ASSERT_GE(next.size(), 5u);
                        EXPECT_FALSE(m.readable_within(50)) << "a request went before the previous answer";
                        m.send(frame(reply_error(id_of(next), text)));
                      }
                      EXPECT_TRUE(m.recv_frame().empty());  // closed by the last step
                    });
  EXPECT_TRUE(r.ok()) << json(r.failures).dump();
  std::vector<std::string> errors;
  for (const auto& e : r.events)
    if (e.contains("error")) errors.push_back(e["error"].get<std::string>());
  EXPECT_EQ(errors, (std::vector<std::string>{"first", "second", "third", "fourth"}));
}

// What node-sim writes must read back with the module's own decoder.
TEST(NodeSim, SpeaksTheModulesWire) {
  std::vector<host::ApiMessage> got;
  auto r = run_with(json::parse(R"({"steps": [
      {"after": "model", "write": {"path": "Plant/A", "value": 2.5}},
      {"after": "model", "call": {"method": "getTagValue", "args": ["\"dev1\"", 5]}},
      {"after": "model", "log_subscribe": {"id": 7, "level": 3, "name_filter": "Transport"}},
      {"after": "model", "log_cancel": {"id": 7}},
      {"after": "model", "new_model": true},
      {"after": "model", "stop": true}]})"),
                    [&](FakeModule& m) {
                      ASSERT_TRUE(m.handshake("fake"));
                      Bytes out;
                      host::SubscribeModelRequest sub{false, host::ModelSubscription{true, false}};
                      ASSERT_TRUE(host::encode_frame(host::OutgoingRequestMessage{0, sub}, out));
                      m.send(out);
                      host::FrameBuffer in;
                      while (got.size() < 8) {
                        Bytes f = m.recv_frame();
                        if (f.empty()) break;
                        Bytes framed = frame(f);
                        in.append(framed);
                        auto msg = host::decode_frame(in);
                        ASSERT_TRUE(msg && *msg) << f.size();
                        got.push_back(std::move(**msg));
                      }
                      // Answer the node's requests so that its checks hold.
                      for (const auto& g : got)
                        if (auto* req = std::get_if<host::RequestMessage>(&g)) m.send(frame(reply_ok(req->id, nullptr)));
                    });
  EXPECT_TRUE(r.ok()) << json(r.failures).dump();
  ASSERT_EQ(got.size(), 8u);
  // The reply to SubscribeModel, then the model (empty), then the scripted messages in order.
  EXPECT_EQ(std::get<host::ReplyMessage>(got[0]).id, 0u);
  EXPECT_EQ(std::get<host::ReplyMessage>(got[0]).payload, Bytes{1});
  auto& model = std::get<host::EventMessage>(got[1]);
  ASSERT_TRUE(model.event);
  EXPECT_TRUE(std::holds_alternative<host::TagModelEvent>(*model.event));
  auto& write = std::get<host::RequestMessage>(got[2]);
  ASSERT_TRUE(write.request);
  EXPECT_EQ(std::get<host::IncomingTagWriteRequest>(*write.request).path, "Plant/A");
  EXPECT_EQ(std::get<host::IncomingTagWriteRequest>(*write.request).value, host::TagValue(2.5));
  auto& call = std::get<host::RequestMessage>(got[3]);
  ASSERT_TRUE(call.request);
  const auto& c = std::get<host::IncomingCallMethodRequest>(*call.request);
  EXPECT_EQ(c.method, "getTagValue");
  ASSERT_EQ(c.args.size(), 2u);
  EXPECT_EQ(c.args[0].text, "\"dev1\"");
  EXPECT_EQ(c.args[1].text, "5");
  auto& sub = std::get<host::RequestMessage>(got[4]);
  ASSERT_TRUE(sub.request);
  const auto& raw = std::get<host::RawSubscribeRequest>(std::get<host::LogRequest>(*sub.request));
  EXPECT_EQ(raw.id, 7u);
  EXPECT_EQ(raw.options.level_filter, 3);
  EXPECT_EQ(raw.options.name_filter, "Transport");
  EXPECT_TRUE(raw.options.sprintf.enable);
  auto& cancel = std::get<host::RequestMessage>(got[5]);
  ASSERT_TRUE(cancel.request);
  EXPECT_EQ(std::get<host::CancelSubscribeRequest>(std::get<host::LogRequest>(*cancel.request)).id, 7u);
  auto& new_model = std::get<host::EventMessage>(got[6]);
  ASSERT_TRUE(new_model.event);
  EXPECT_TRUE(std::holds_alternative<host::NewModelEvent>(*new_model.event));
  auto& stop = std::get<host::EventMessage>(got[7]);
  ASSERT_TRUE(stop.event);
  EXPECT_TRUE(std::holds_alternative<host::ModuleStopEvent>(*stop.event));
}

TEST(NodeSim, TagModelEntriesReadBack) {
  Writer w;
  write_tag_model_entry(w, json::parse(R"({"fullPath": "Plant/A", "remote": "r1", "type": "i16",
                                           "extension": {"device": "dev1", "rate": 500}})"));
  write_tag_model_entry(w, json::parse(R"({"fullPath": "Plant/B", "type": "bool"})"));
  Bytes body = Writer().u32(2).raw(w.bytes()).bytes();
  host::FrameBuffer in;
  in.append(frame(event_message(ns::NodeTag, 4, body)));
  auto msg = host::decode_frame(in);
  ASSERT_TRUE(msg && *msg);
  auto& ev = std::get<host::EventMessage>(**msg);
  ASSERT_TRUE(ev.event);
  const auto& entries = std::get<host::TagModelEvent>(*ev.event).entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].full_path, "Plant/A");
  EXPECT_EQ(entries[0].remote, "r1");
  ASSERT_TRUE(entries[0].extension);
  EXPECT_EQ(*entries[0].extension, json_to_value(json::parse(R"({"device": "dev1", "rate": 500})")));
  EXPECT_EQ(entries[1].full_path, "Plant/B");
  EXPECT_FALSE(entries[1].remote);
  EXPECT_FALSE(entries[1].extension);
}

}  // namespace
}  // namespace morvane::nodesim
