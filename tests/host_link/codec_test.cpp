#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstring>

#include "host_link/api/codec.hpp"
#include "host_link/api/log_records.hpp"
#include "host_link/api/module_service.hpp"
#include "schema/value_codec.hpp"
#include "support/bytes.hpp"
#include "support/node_codec.hpp"

using namespace morvane;
using namespace morvane::host;
using namespace morvane::test;
using schema::Value;

namespace {

std::vector<std::uint8_t> message_bytes(const OutgoingMessage& m) {
  std::vector<std::uint8_t> out;
  auto r = encode_message(m, out);
  EXPECT_TRUE(r) << r.error().to_string();
  return out;
}

ApiMessage decode_ok(const std::vector<std::uint8_t>& frame) {
  auto r = decode_message(frame);
  EXPECT_TRUE(r) << r.error().to_string();
  return std::move(*r);
}

}  // namespace

TEST(Frames, ReplyFrameAndSplitAndCoalescedArrival) {
  FrameBuffer in;
  in.append(hex("00 00 00 05"));
  auto r = decode_frame(in);
  ASSERT_TRUE(r && !*r);
  in.append(hex("01 00"));
  ASSERT_TRUE(decode_frame(in) && !*decode_frame(in));
  in.append(hex("00 00 07"));
  r = decode_frame(in);
  ASSERT_TRUE(r && *r);
  auto& reply = std::get<ReplyMessage>(**r);
  EXPECT_EQ(reply.id, 7u);
  EXPECT_TRUE(reply.payload.empty());
  EXPECT_TRUE(in.empty());

  // Two frames in one piece come out one after the other.
  in.append(cat(hex("00 00 00 05 01 00 00 00 01"), hex("00 00 00 06 01 00 00 00 02 01")));
  auto a = decode_frame(in);
  auto b = decode_frame(in);
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ(std::get<ReplyMessage>(**a).id, 1u);
  EXPECT_EQ(std::get<ReplyMessage>(**b).payload, hex("01"));
  EXPECT_TRUE(decode_frame(in) && !*decode_frame(in));
}

TEST(Frames, UndecodableMessagesAndOversizedLength) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  for (const Case& c : {Case{"kind 3", "00 00 00 01 03"}, Case{"empty message", "00 00 00 00"},
                        Case{"request without full id", "00 00 00 03 00 00 01"},
                        Case{"reply without full id", "00 00 00 02 01 00"}}) {
    FrameBuffer in;
    in.append(hex(c.bytes));
    auto r = decode_frame(in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), HostApiError::Kind::UnknownData) << c.name;
  }
  // A length above the cap is refused at once, without reserving room for it.
  FrameBuffer in(16);
  in.append(hex("04 00 00 01 00"));
  auto r = decode_frame(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HostApiError::Kind::UnknownData);
  EXPECT_LT(in.capacity(), 1024u);
  // Just at the cap it is waited for, reserving no more than 1 MiB ahead of what arrived.
  FrameBuffer ok_in(16);
  ok_in.append(hex("04 00 00 00"));
  EXPECT_TRUE(decode_frame(ok_in) && !*decode_frame(ok_in));
  EXPECT_LE(ok_in.capacity(), 1024u * 1024u + 64u);
  EXPECT_GE(ok_in.capacity(), 1024u * 1024u);
}

TEST(Frames, LargeFrameInSmallReadsGrowsTheBufferGeometrically) {
  // 4 MiB arriving 8 KiB at a time, decoded after every read as the reader does: the buffer
  // must not be reallocated (and copied) once per read.
  constexpr std::size_t kLen = 4u << 20, kChunk = 8192;
  FrameBuffer in;
  std::vector<std::uint8_t> frame = hex("00 40 00 00 01 00 00 00 07");
  frame.resize(4 + kLen, 0xAB);
  std::size_t grown = 0, capacity = in.capacity();
  for (std::size_t off = 0; off < frame.size(); off += kChunk) {
    auto n = std::min(kChunk, frame.size() - off);
    auto room = in.prepare(kChunk);
    std::memcpy(room.data(), frame.data() + off, n);
    in.commit(n);
    auto r = decode_frame(in);
    ASSERT_TRUE(r);
    if (in.capacity() != capacity) ++grown, capacity = in.capacity();
    if (*r) {
      EXPECT_EQ(off + n, frame.size());
      EXPECT_EQ(std::get<ReplyMessage>(**r).payload.size(), kLen - 5);
    }
  }
  EXPECT_TRUE(in.empty());
  EXPECT_LE(grown, 16u);
}

TEST(Messages, RequestsFromTheNode) {
  // Unknown namespace, unknown sub-code, bad payload: a request with its id, undecodable.
  for (const char* bytes : {"00 00 00 00 09 02 00", "00 00 00 00 09 01 01", "00 00 00 00 09 03",
                            "00 00 00 00 09 03 00 00 00 00 01 41 07", "00 00 00 00 09 03 00 00 00 00 05 41",
                            "00 00 00 00 09 03 01"}) {
    auto m = decode_ok(hex(bytes));
    auto& req = std::get<RequestMessage>(m);
    EXPECT_EQ(req.id, 9u) << bytes;
    EXPECT_FALSE(req.request) << bytes;
  }
  // Tag write: path "A", Float 1.5; bytes after the record are ignored.
  auto m = decode_ok(hex("00 00 00 00 02 03 00 00 00 00 01 41 01 3F F8 00 00 00 00 00 00 FF FF"));
  auto& req = std::get<RequestMessage>(m);
  ASSERT_TRUE(req.request);
  EXPECT_EQ(std::get<IncomingTagWriteRequest>(*req.request), (IncomingTagWriteRequest{"A", TagValue(1.5)}));
  // Method call with two arguments.
  auto call = decode_ok(cat(hex("00 00 00 00 03 01 00 00 00 00 03"), cat(text_bytes("get"),
                            hex("00 00 00 02 00 00 00 03 22 61 22 00 00 00 01 35 EE"))));
  auto& c = std::get<IncomingCallMethodRequest>(*std::get<RequestMessage>(call).request);
  EXPECT_EQ(c.method, "get");
  ASSERT_EQ(c.args.size(), 2u);
  EXPECT_EQ(c.args[0].text, "\"a\"");
  EXPECT_EQ(c.args[1].text, "5");
}

TEST(Messages, EventsFromTheNode) {
  struct Case {
    std::string bytes;
    bool decodable;
  };
  for (const Case& c : {Case{"02 03 03", false}, Case{"02 00 00", false}, Case{"02 01 01", false},
                        Case{"02 05 00", false}, Case{"02 03", false}, Case{"02 01 00", true},
                        Case{"02 03 02", true}, Case{"02 03 01 00 00 00 00", true},
                        Case{"02 03 04 00 00 00 00", true}}) {
    auto m = decode_ok(hex(c.bytes));
    EXPECT_EQ(std::get<EventMessage>(m).event.has_value(), c.decodable) << c.bytes;
  }
  // TagID map of two pairs, a count of zero, and a hostile count without data.
  auto map = decode_ok(hex("02 03 01 00 00 00 02 00 00 00 00 00 00 00 01 41 FF FF FF FF 00 00 00 01 43"));
  auto& pairs = std::get<TagIdMapEvent>(*std::get<EventMessage>(map).event).pairs;
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[1], (std::pair<std::uint32_t, std::string>{0xFFFFFFFFu, "C"}));
  EXPECT_FALSE(std::get<EventMessage>(decode_ok(hex("02 03 01 FF FF FF FF"))).event);
}

TEST(Messages, WhatTheModuleWrites) {
  struct Case {
    const char* name;
    OutgoingMessage msg;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"method call reply Null", OutgoingReplyMessage{3, ApiResult(ApiResponse(CallMethodResponse{Value()}))},
                   hex("01 00 00 00 03 01 0D")});
  cases.push_back({"tag write reply", OutgoingReplyMessage{3, ApiResult(ApiResponse(TagWriteResponse{}))},
                   hex("01 00 00 00 03 01")});
  cases.push_back({"log reply", OutgoingReplyMessage{3, ApiResult(ApiResponse(LogResponse{}))}, hex("01 00 00 00 03 01")});
  cases.push_back({"error reply", OutgoingReplyMessage{3, ApiResult(Err{std::string("abc")})},
                   hex("01 00 00 00 03 00 00 00 00 03 61 62 63")});
  cases.push_back({"log event", OutgoingEventMessage{LogRecordsEvent{5, Value(schema::Array{})}},
                   hex("02 06 00 00 00 00 05 09 0A")});
  cases.push_back({"subscribe model", OutgoingRequestMessage{1, SubscribeModelRequest{false, ModelSubscription{true, false}}},
                   hex("00 00 00 00 01 0B 04 01 00 01 00")});
  cases.push_back({"stop", OutgoingRequestMessage{2, ModuleRequest{ModuleRequest::Kind::Stop, Value()}},
                   hex("00 00 00 00 02 07 03 0D")});
  cases.push_back({"clear id map", OutgoingEventMessage{ClearIdMapEvent{}}, hex("02 0B 02")});
  cases.push_back({"add id map", OutgoingEventMessage{AddIdMapEvent{0, "A"}}, hex("02 0B 03 00 00 00 00 00 00 00 01 41")});
  cases.push_back({"quality-only update",
                   OutgoingEventMessage{TagUpdateEvent{4, TagUpdateData{std::nullopt, TagQuality{24}, std::nullopt}}},
                   hex("02 0B 00 00 00 00 04 00 01 18 00")});
  cases.push_back({"full update",
                   OutgoingEventMessage{TagUpdateEvent{0, TagUpdateData{TagValue(1.5), std::nullopt, TagTimestamp::from_millis(1000)}}},
                   hex("02 0B 00 00 00 00 00 01 01 3F F8 00 00 00 00 00 00 00 01 00 00 00 00 03 E8")});
  cases.push_back({"tag write to node",
                   OutgoingRequestMessage{0, OutgoingTagWriteRequest{"P", TagValue(true), "me"}},
                   hex("00 00 00 00 00 0B 08 00 00 00 01 50 03 01 00 00 00 02 6D 65")});
  for (const auto& c : cases) EXPECT_EQ(message_bytes(c.msg), c.bytes) << c.name;

  // A frame is the length and the message; a failed encoding leaves the buffer as it was.
  std::vector<std::uint8_t> out{0xAA};
  ASSERT_TRUE(encode_frame(OutgoingEventMessage{ClearIdMapEvent{}}, out));
  EXPECT_EQ(out, hex("AA 00 00 00 03 02 0B 02"));
  auto bad = encode_frame(
      OutgoingEventMessage{TagUpdateEvent{0, TagUpdateData{std::nullopt, std::nullopt, TagTimestamp{-1, 0}}}}, out);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), HostApiError::Kind::SchemaError);
  EXPECT_EQ(bad.error().schema_cause()->kind(), schema::SchemaCodecError::Kind::IntegerTooBig);
  EXPECT_EQ(out, hex("AA 00 00 00 03 02 0B 02"));
}

// An extension nested too deep makes its entry unreadable, not the model: the entries after it
// still decode.
TEST(Messages, ATooDeepExtensionIsMarkedAndSkipped) {
  Value deep(std::int8_t{1});
  for (int i = 0; i < 200; ++i) deep = Value(schema::Array{std::move(deep)});
  auto model_entry = [](std::string path, std::optional<Value> ext) {
    TagModelEntry e;
    e.full_path = std::move(path);
    e.extension = std::move(ext);
    return e;
  };
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(encode_node_frame(NodeOutEventMessage{TagModelEvent{{model_entry("a", Value(std::int8_t{1})),
                                                                   model_entry("deep", deep),
                                                                   model_entry("c", Value("x"))}}},
                                out));
  FrameBuffer in;
  in.append(out);
  auto r = decode_frame(in);
  ASSERT_TRUE(r && *r);
  const auto& event = std::get<EventMessage>(**r).event;
  ASSERT_TRUE(event);
  const auto& entries = std::get<TagModelEvent>(*event).entries;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_FALSE(entries[1].extension);
  EXPECT_EQ(entries[1].unreadable_extension, "Deserialization error: nesting deeper than 128 levels");
  EXPECT_FALSE(entries[0].unreadable_extension);
  EXPECT_EQ(entries[2].full_path, "c");
  EXPECT_EQ(entries[2].extension, Value("x"));
}

TEST(Messages, NodeSideRoundTrip) {
  std::vector<NodeOutboundMessage> sent;
  sent.push_back(NodeOutRequestMessage{4, IncomingRequest(IncomingTagWriteRequest{"X", TagValue(std::string("v"))})});
  sent.push_back(NodeOutRequestMessage{5, IncomingRequest(IncomingCallMethodRequest{"m", {{"1"}, {"[2]"}}})});
  sent.push_back(NodeOutRequestMessage{
      6, IncomingRequest(LogRequest(RawSubscribeRequest{7, SubscribeOptions{{true, "x"}, 2, "y"}}))});
  sent.push_back(NodeOutEventMessage{TagModelEvent{{TagModelEntry{
      "a/b", std::string("r"), TagType{TagType::Kind::Number, NumberType::U16},
      TagData{TagValue(2.0), TagQuality{192}, TagTimestamp::from_millis(5)},
      TagStatus{RemoteStatus::Offline, TagTimestamp::from_millis(6)}, Value(std::int8_t{1})}}}});
  sent.push_back(NodeOutEventMessage{TagUpdatesEvent{{TagUpdateEntry{2, TagData{}, TagStatus{}}}}});
  FrameBuffer in;
  for (const auto& m : sent) {
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(encode_node_frame(m, out));
    in.append(out);
  }
  std::vector<ApiMessage> got;
  while (true) {
    auto r = decode_frame(in);
    ASSERT_TRUE(r);
    if (!*r) break;
    got.push_back(std::move(**r));
  }
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_EQ(std::get<IncomingTagWriteRequest>(*std::get<RequestMessage>(got[0]).request).path, "X");
  EXPECT_EQ(std::get<IncomingCallMethodRequest>(*std::get<RequestMessage>(got[1]).request).args.size(), 2u);
  auto& sub = std::get<RawSubscribeRequest>(std::get<LogRequest>(*std::get<RequestMessage>(got[2]).request));
  EXPECT_EQ(sub, (RawSubscribeRequest{7, SubscribeOptions{{true, "x"}, 2, "y"}}));
  EXPECT_EQ(std::get<TagModelEvent>(*std::get<EventMessage>(got[3]).event),
            std::get<TagModelEvent>(std::get<NodeOutEventMessage>(sent[3]).event));
  EXPECT_EQ(std::get<TagUpdatesEvent>(*std::get<EventMessage>(got[4]).event).entries.size(), 1u);

  // The node reads what the module writes.
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(encode_frame(OutgoingRequestMessage{9, load_config_request("config", "plc1")}, out));
  FrameBuffer node_in;
  node_in.append(out);
  auto r = decode_node_frame(node_in);
  ASSERT_TRUE(r && *r);
  auto& req = std::get<NodeRequestMessage>(**r);
  EXPECT_EQ(req.id, 9u);
  auto& mr = std::get<ModuleRequest>(*req.request);
  EXPECT_EQ(mr.kind, ModuleRequest::Kind::LoadConfig);
  EXPECT_EQ(mr.value, Value(schema::Object{{"name", Value("config")},
                                           {"options", Value(schema::Object{{"module", Value("plc1")}})}}));
}

TEST(Replies, Decoders) {
  auto v = decode_value_reply(hex("01 0D"));
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, Value());
  auto e = decode_value_reply(hex("00 00 00 00 02 6F 6B"));
  ASSERT_TRUE(e && !*e);
  EXPECT_EQ(e->error(), "ok");
  EXPECT_EQ(into_outcome(decode_value_reply(hex("00 00 00 00 02 6F 6B"))).error().to_string(), "api error: ok");
  EXPECT_TRUE(decode_empty_reply(hex("01")) && *decode_empty_reply(hex("01")));
  for (const char* bad : {"02", "", "00 00 00", "00 00 00 00 05 61"}) {
    auto r = decode_value_reply(hex(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), HostApiError::Kind::UnknownData) << bad;
    EXPECT_FALSE(decode_empty_reply(hex(bad))) << bad;
  }
  auto schema_bad = decode_value_reply(hex("01 0E"));
  ASSERT_FALSE(schema_bad);
  EXPECT_EQ(schema_bad.error().kind(), HostApiError::Kind::SchemaError);
}

TEST(LogRecords, SubscribeRequestForms) {
  auto sprintf_obj = Value(schema::Object{{"enable", Value(true)}, {"messageFilter", Value("")}});
  auto opts_obj = Value(schema::Object{{"sprintf", sprintf_obj}, {"filterLevel", Value(std::int8_t{2})},
                                       {"nameFilter", Value("")}, {"extra", Value(std::int8_t{1})}});
  auto obj = Value(schema::Object{{"id", Value(std::int8_t{7})}, {"options", opts_obj}});
  auto arr = Value(schema::Array{Value(std::int8_t{7}),
                                 Value(schema::Array{Value(schema::Array{Value(true), Value(""), Value(1)}),
                                                     Value(std::int8_t{2}), Value("")}),
                                 Value(std::int8_t{9})});
  RawSubscribeRequest want{7, SubscribeOptions{{true, ""}, 2, ""}};
  EXPECT_EQ(*raw_subscribe_request_from_value(obj), want);
  EXPECT_EQ(*raw_subscribe_request_from_value(arr), want);

  auto with = [&](const char* key, Value v) {
    auto o = opts_obj.get<schema::Object>();
    if (v.is_null() && std::string(key) == "filterLevel") o.erase(key); else o[key] = std::move(v);
    return Value(schema::Object{{"id", Value(std::int8_t{7})}, {"options", Value(std::move(o))}});
  };
  EXPECT_FALSE(raw_subscribe_request_from_value(with("filterLevel", Value())));
  EXPECT_EQ(raw_subscribe_request_from_value(with("filterLevel", Value(2.0)))->options.level_filter, 2);
  EXPECT_FALSE(raw_subscribe_request_from_value(with("filterLevel", Value(2.5))));
  EXPECT_FALSE(raw_subscribe_request_from_value(Value(schema::Object{{"id", Value(std::int8_t{-1})}, {"options", opts_obj}})));
  EXPECT_FALSE(raw_subscribe_request_from_value(Value(schema::Object{{"id", Value("7")}, {"options", opts_obj}})));
  EXPECT_FALSE(raw_subscribe_request_from_value(Value(schema::Array{})));

  // Validation.
  auto sub = build_log_filter(want);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->level_filter, 2);
  EXPECT_FALSE(sub->message_filter);
  RawSubscribeRequest disabled = want;
  disabled.options.sprintf.enable = false;
  EXPECT_EQ(build_log_filter(disabled).error(), "Native modules only support log subscription with sprintf: true");
  RawSubscribeRequest bad_re = want;
  bad_re.options.sprintf.message_filter = "(";
  EXPECT_FALSE(build_log_filter(bad_re).error().empty());
  RawSubscribeRequest level5 = want;
  level5.options.level_filter = 5;
  EXPECT_FALSE(build_log_filter(level5));

  // Handshake entries: the invalid one is dropped silently.
  std::vector<std::pair<std::uint32_t, Value>> entries;
  entries.emplace_back(1, opts_obj);
  entries.emplace_back(2, Value());
  auto initial = initial_log_subscriptions(std::move(entries));
  ASSERT_EQ(initial.size(), 1u);
  EXPECT_EQ(initial[0].id, 1u);
}

TEST(LogRecords, RecordValueForm) {
  auto date = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123456789));
  auto v = serialize_log_event("hello", "main", date, 3);
  const auto& o = v.get<schema::Object>();
  EXPECT_EQ(o.size(), 7u);
  EXPECT_EQ(o.at("date"), Value(1700000000123.0));
  EXPECT_EQ(o.at("level"), Value(std::int8_t{3}));
  EXPECT_EQ(o.at("fmt"), Value("hello"));
  EXPECT_EQ(o.at("computedFields"), Value(""));
  EXPECT_EQ(o.at("fields"), Value());
  EXPECT_EQ(o.at("params"), Value(schema::Array{}));
  auto batch = log_event_batch(std::move(v));
  EXPECT_EQ(batch.get<schema::Array>().size(), 1u);
}

TEST(ModuleService, PrintedLineAndArguments) {
  EXPECT_EQ(call_method_request_text({"getAllDevices", {}}), "getAllDevices()");
  EXPECT_EQ(call_method_request_text({"m", {{"\"a,b\""}, {"5"}}}), "m(\"a,b\",5)");
  // A line break from the node cannot start a line of its own.
  EXPECT_EQ(call_method_request_text({"m\n2026 | INFO | forged", {{"\"x\r\x1b\""}}}),
            "m\\n2026 | INFO | forged(\"x\\r\\x1b\")");
  // Unicode line breaks too (NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR); other text is kept.
  EXPECT_EQ(call_method_request_text({"a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d", {{"\"\xC3\xA9\xE2\x82\xAC\""}}}),
            "a\\u{85}b\\u{2028}c\\u{2029}d(\"\xC3\xA9\xE2\x82\xAC\")");
  std::FILE* f = std::tmpfile();
  print_call_method_request({"getAllDevices", {}}, f);
  std::rewind(f);
  char buf[64] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n), "getAllDevices()\n");

  EXPECT_TRUE(expect_no_arguments({}));
  auto e = expect_no_arguments({{"1"}, {"2"}});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "invalid argument count for call method: expected 0, found 2");
}

TEST(ModuleServiceDeathTest, ClosedStandardOutputCostsTheLineNotTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_DFL);
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(2);
        ::close(fds[0]);  // nobody reads standard output any more
        std::FILE* f = ::fdopen(fds[1], "w");
        print_call_method_request({"getAllDevices", {}}, f);
        print_call_method_request({"getTagValue", {{"\"a\""}}}, f);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Errors, DisplayAndCause) {
  EXPECT_EQ(HostApiError::unsupported_api_version(2, 0).to_string(), "unsupported api version: 2.0");
  auto hs = HostApiError::handshake("Unable to read major version from API", IoError::eof());
  EXPECT_EQ(hs.to_string(), "Unable to read major version from API: unexpected end of file");
  EXPECT_FALSE(hs.has_cause());
  auto se = HostApiError::schema(schema::SchemaCodecError::unknown_opcode(14));
  EXPECT_EQ(se.to_string(), "error during ser/de of tarvik-schema");
  ASSERT_NE(se.schema_cause(), nullptr);
  EXPECT_EQ(se.schema_cause()->opcode(), 14);
  EXPECT_EQ(HostApiError::channel_closed("API actor").to_string(), "API actor channel has been closed");
  EXPECT_EQ(HostApiError::channel_closed("API actor").debug_string(), "ChannelClosed(\"API actor\")");
  EXPECT_EQ(HostApiError::connection(IoError::custom("bytes remaining on stream")).to_string(),
            "api connection error: bytes remaining on stream");
  EXPECT_EQ(HostApiError::connection_closed().debug_string(), "ConnectionClosed");
  EXPECT_EQ(HostApiError::call_method_arg_parse(1, "bad").to_string(), "argument parsing error for arg 1: bad");
}

TEST(Messages, RequestBodyErrorKinds) {
  struct Case {
    std::string body;
    HostApiError::Kind kind;
  };
  for (const auto& c : {Case{"03 01", HostApiError::Kind::UnknownData}, Case{"03", HostApiError::Kind::UnknownData},
                        Case{"02 00", HostApiError::Kind::UnknownData},
                        Case{"03 00 00 00 00 01 41 07", HostApiError::Kind::SchemaError},
                        Case{"03 00 00 00 00 05 41", HostApiError::Kind::SchemaError},
                        Case{"01 01", HostApiError::Kind::UnknownData},
                        Case{"00 00 09 0A", HostApiError::Kind::SchemaError}}) {
    auto bytes = hex(c.body);
    schema::ByteCursor cur(bytes);
    auto r = decode_incoming_request(cur);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind(), c.kind) << c.body;
  }
}

TEST(ModuleService, ReplyOperationsSendTheseBytes) {
  auto [tx, rx] = rt::unbounded_channel<ActorCommand>();
  auto reply_bytes = [&, &rx = rx]() {
    auto c = rx.try_recv();
    EXPECT_TRUE(c);
    std::vector<std::uint8_t> out;
    if (!c) return out;
    auto& rc = std::get<ReplyCommand>(c->v);
    EXPECT_EQ(rc.id, 5u);
    EXPECT_TRUE(rc.answer);
    schema::SchemaWriter w(out);
    EXPECT_TRUE(encode_reply(*rc.answer, w));
    return out;
  };
  reply_with_string_list(ReplyHandle(5, tx.weak()), std::vector<std::string>{"a", "b"});
  EXPECT_EQ(reply_bytes(), hex("01 09 06 01 61 06 01 62 0A"));
  reply_with_string_list(ReplyHandle(5, tx.weak()), std::vector<std::string>{});
  EXPECT_EQ(reply_bytes(), hex("01 09 0A"));
  reply_with_error_text(ReplyHandle(5, tx.weak()), "x");
  EXPECT_EQ(reply_bytes(), hex("00 00 00 00 01 78"));
  reply_ok(ReplyHandle(5, tx.weak()));
  EXPECT_EQ(reply_bytes(), hex("01"));
  reply_with_json(ReplyHandle(5, tx.weak()), nlohmann::json{{"a", 1}});
  EXPECT_EQ(reply_bytes(), hex("01 0B 06 01 61 03 01 0C"));
  reply_with_tag_tree(ReplyHandle(5, tx.weak()), Err{std::string("no")});
  EXPECT_EQ(reply_bytes(), hex("00 00 00 00 02 6E 6F"));
  {
    ReplyHandle dropped(5, tx.weak());
  }
  auto c = rx.try_recv();
  ASSERT_TRUE(c);
  EXPECT_FALSE(std::get<ReplyCommand>(c->v).answer);  // answered "Request handle has been dropped" by the actor
}
