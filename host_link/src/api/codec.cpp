#include "host_link/api/codec.hpp"

#include <algorithm>
#include <cstring>

#include "../detail/try.hpp"
#include "../detail/wire.hpp"
#include "host_link/api/log_records.hpp"
#include "host_link/value/tag_wire.hpp"
#include "schema/value_codec.hpp"

namespace morvane::host {

using schema::ByteCursor;
using schema::SchemaReader;
using schema::SchemaResult;
using schema::SchemaWriter;

// ---- FrameBuffer ----------------------------------------------------------------------------

void FrameBuffer::append(std::span<const std::uint8_t> bytes) {
  auto room = prepare(bytes.size());
  if (!bytes.empty()) std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

std::span<std::uint8_t> FrameBuffer::prepare(std::size_t n) {
  compact();
  pending_ = buf_.size();
  if (buf_.capacity() < pending_ + n) buf_.reserve(std::max(pending_ + n, buf_.capacity() * 2));
  buf_.resize(pending_ + n);
  return {buf_.data() + pending_, n};
}

void FrameBuffer::commit(std::size_t n) { buf_.resize(pending_ + std::min(n, buf_.size() - pending_)); }

void FrameBuffer::consume(std::size_t n) {
  start_ += std::min(n, size());
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
}

void FrameBuffer::reserve_total(std::size_t total) {
  compact();
  if (buf_.capacity() < total) buf_.reserve(total);
}

void FrameBuffer::compact() {
  if (start_ == 0) return;
  std::size_t n = size();
  if (n) std::memmove(buf_.data(), buf_.data() + start_, n);
  buf_.resize(n);
  start_ = 0;
}

// ---- Helpers --------------------------------------------------------------------------------

namespace {

HostApiError schema_err(schema::SchemaCodecError e) { return HostApiError::schema(std::move(e)); }

using detail::lift;
using detail::read_code;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// ---- Payload readers and writers ------------------------------------------------------------

SchemaResult<IncomingCallMethodRequest> read_call_method(SchemaReader& r) {
  MV_TRY_ASSIGN(method, r.read_str());
  MV_TRY_ASSIGN(args, r.read_seq([](SchemaReader& r) -> SchemaResult<JsonArgument> {
    MV_TRY_ASSIGN(bytes, r.read_str());
    return JsonArgument{std::move(bytes)};
  }));
  return IncomingCallMethodRequest{std::move(method), std::move(args)};
}

SchemaResult<TagModelEntry> read_tag_model_entry(SchemaReader& r) {
  TagModelEntry e;
  MV_TRY_ASSIGN(path, r.read_str());
  MV_TRY_ASSIGN(remote, r.read_option([](SchemaReader& r) { return r.read_str(); }));
  MV_TRY_ASSIGN(type, read_tag_type(r));
  MV_TRY_ASSIGN(data, read_tag_data(r));
  MV_TRY_ASSIGN(status, read_tag_status(r));
  MV_TRY_ASSIGN(has_ext, r.read_option_marker());
  if (has_ext) {
    const ByteCursor start = r.cursor();
    auto ext = r.read_value();
    if (ext) {
      e.extension = std::move(*ext);
    } else if (schema::is_too_deep(ext.error())) {
      // The entry is unreadable, not the model: step over its value and keep the reason.
      r.cursor() = start;
      MV_TRY(schema::skip_value(r.cursor()));
      e.unreadable_extension = ext.error().to_string();
    } else {
      return Err{std::move(ext).error()};
    }
  }
  e.full_path = std::move(path);
  e.remote = std::move(remote);
  e.tag_type = type;
  e.data = std::move(data);
  e.status = status;
  return e;
}

// ---- Module side: requests and events from the node -----------------------------------------

HostResult<IncomingRequest> decode_log_request(ByteCursor& in) {
  MV_TRY_ASSIGN(sub, read_code(in));
  if (sub > 1) return Err{HostApiError::unknown_data()};
  SchemaReader r(in);
  MV_TRY_ASSIGN(v, lift(r.read_value()));
  if (sub == 0) {
    MV_TRY_ASSIGN(req, lift(raw_subscribe_request_from_value(std::move(v))));
    return IncomingRequest(LogRequest(std::move(req)));
  }
  MV_TRY_ASSIGN(req, lift(cancel_subscribe_request_from_value(std::move(v))));
  return IncomingRequest(LogRequest(req));
}

HostResult<IncomingRequest> decode_module_request(ByteCursor& in) {
  MV_TRY_ASSIGN(sub, read_code(in));
  if (sub != 0) return Err{HostApiError::unknown_data()};
  SchemaReader r(in);
  MV_TRY_ASSIGN(call, lift(read_call_method(r)));
  return IncomingRequest(std::move(call));
}

HostResult<IncomingRequest> decode_tag_request(ByteCursor& in) {
  MV_TRY_ASSIGN(sub, read_code(in));
  if (sub != 0) return Err{HostApiError::unknown_data()};
  SchemaReader r(in);
  MV_TRY_ASSIGN(path, lift(r.read_str()));
  MV_TRY_ASSIGN(value, lift(read_tag_value(r)));
  return IncomingRequest(IncomingTagWriteRequest{std::move(path), std::move(value)});
}

HostResult<IncomingEvent> decode_tag_event(ByteCursor& in) {
  MV_TRY_ASSIGN(sub, read_code(in));
  SchemaReader r(in);
  switch (sub) {
    case 0: {
      MV_TRY_ASSIGN(entries, lift(r.read_seq([](SchemaReader& r) -> SchemaResult<TagUpdateEntry> {
        MV_TRY_ASSIGN(id, r.read_u32());
        MV_TRY_ASSIGN(data, read_tag_data(r));
        MV_TRY_ASSIGN(status, r.read_option([](SchemaReader& r) { return read_tag_status(r); }));
        return TagUpdateEntry{id, std::move(data), status};
      })));
      return IncomingEvent(TagUpdatesEvent{std::move(entries)});
    }
    case 1: {
      MV_TRY_ASSIGN(pairs, lift(r.read_pairs([](SchemaReader& r) { return r.read_u32(); },
                                             [](SchemaReader& r) { return r.read_str(); })));
      return IncomingEvent(TagIdMapEvent{std::move(pairs)});
    }
    case 2: return IncomingEvent(NewModelEvent{});
    case 4: {
      MV_TRY_ASSIGN(entries, lift(r.read_seq([](SchemaReader& r) { return read_tag_model_entry(r); })));
      return IncomingEvent(TagModelEvent{std::move(entries)});
    }
    default: return Err{HostApiError::unknown_data()};
  }
}

}  // namespace

std::uint8_t module_request_subcode(ModuleRequest::Kind k) noexcept {
  switch (k) {
    case ModuleRequest::Kind::LoadConfig: return 0;
    case ModuleRequest::Kind::Stop: return 3;
    case ModuleRequest::Kind::GetConfigData: return 12;
    case ModuleRequest::Kind::SetConfigData: return 13;
  }
  return 0;
}

HostResult<IncomingRequest> decode_incoming_request(ByteCursor& in) {
  MV_TRY_ASSIGN(nsb, read_code(in));
  switch (nsb) {
    case ns::kLogFromNode: return decode_log_request(in);
    case ns::kModuleFromNode: return decode_module_request(in);
    case ns::kTagFromNode: return decode_tag_request(in);
    default: return Err{HostApiError::unknown_data()};
  }
}

HostResult<IncomingEvent> decode_incoming_event(ByteCursor& in) {
  MV_TRY_ASSIGN(nsb, read_code(in));
  switch (nsb) {
    case ns::kModuleFromNode: {
      MV_TRY_ASSIGN(sub, read_code(in));
      if (sub != 0) return Err{HostApiError::unknown_data()};
      return IncomingEvent(ModuleStopEvent{});
    }
    case ns::kTagFromNode: return decode_tag_event(in);
    default: return Err{HostApiError::unknown_data()};  // the Log namespace defines no event
  }
}

// ---- Encoders -------------------------------------------------------------------------------

HostResult<void> encode_outgoing_request(const OutgoingRequest& req, SchemaWriter& w) {
  return lift(w.write_all([&](SchemaWriter& w) -> SchemaResult<void> {
    return std::visit(
        [&](const auto& r) -> SchemaResult<void> {
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, ModuleRequest>) {
            w.write_u8(ns::kModuleToNode);
            w.write_u8(module_request_subcode(r.kind));
            return w.write_value(r.value);
          } else if constexpr (std::is_same_v<T, SubscribeModelRequest>) {
            w.write_u8(ns::kTagToNode);
            w.write_u8(4);
            if (r.flag) {
              w.write_some();
              w.write_bool(*r.flag);
            } else {
              w.write_none();
            }
            if (r.subscription.own) {
              w.write_u8(1);
              w.write_bool(r.subscription.flag);
            } else {
              w.write_u8(0);
            }
            return ok();
          } else if constexpr (std::is_same_v<T, TagReadRequest>) {
            w.write_u8(ns::kTagToNode);
            w.write_u8(5);
            return w.write_value(r.value);
          } else {
            w.write_u8(ns::kTagToNode);
            w.write_u8(8);
            MV_TRY(w.write_str(r.path));
            MV_TRY(write_tag_value(w, r.value));
            return w.write_str(r.actor);
          }
        },
        req);
  }));
}

HostResult<void> encode_outgoing_event(const OutgoingEvent& ev, SchemaWriter& w) {
  return lift(w.write_all([&](SchemaWriter& w) -> SchemaResult<void> {
    return std::visit(
        [&](const auto& e) -> SchemaResult<void> {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, LogRecordsEvent>) {
            w.write_u8(ns::kLogToNode);
            w.write_u8(0);
            w.write_u32(e.subscription);
            return w.write_value(e.batch);
          } else if constexpr (std::is_same_v<T, TagUpdateEvent>) {
            w.write_u8(ns::kTagToNode);
            w.write_u8(0);
            w.write_u32(e.id);
            return write_tag_update_data(w, e.data);
          } else if constexpr (std::is_same_v<T, ClearIdMapEvent>) {
            w.write_u8(ns::kTagToNode);
            w.write_u8(2);
            return ok();
          } else {
            w.write_u8(ns::kTagToNode);
            w.write_u8(3);
            w.write_u32(e.id);
            return w.write_str(e.path);
          }
        },
        ev);
  }));
}

HostResult<void> encode_reply(const ApiResult& answer, SchemaWriter& w) {
  return lift(w.write_all([&](SchemaWriter& w) -> SchemaResult<void> {
    if (!answer) {
      w.write_u8(0);
      return w.write_str(answer.error());
    }
    w.write_u8(1);
    if (auto m = std::get_if<CallMethodResponse>(&*answer)) return w.write_value(m->value);
    return ok();
  }));
}

// ---- Messages -------------------------------------------------------------------------------

namespace {

template <class F>
HostResult<void> with_frame(std::vector<std::uint8_t>& out, F&& body) {
  const std::size_t mark = out.size();
  out.insert(out.end(), 4, 0);
  auto r = body();
  if (!r) {
    out.resize(mark);
    return r;
  }
  std::size_t len = out.size() - mark - 4;
  if (len > 0xFFFFFFFFu) {
    out.resize(mark);
    return Err{schema_err(schema::SchemaCodecError::slice_too_long())};
  }
  out[mark] = static_cast<std::uint8_t>(len >> 24);
  out[mark + 1] = static_cast<std::uint8_t>(len >> 16);
  out[mark + 2] = static_cast<std::uint8_t>(len >> 8);
  out[mark + 3] = static_cast<std::uint8_t>(len);
  return ok();
}

HostResult<void> encode_reply_message(const OutgoingReplyMessage& r, SchemaWriter& w) {
  w.write_u8(1);
  w.write_u32(r.id);
  return encode_reply(r.answer, w);
}

template <class T>
std::optional<T> decodable(HostResult<T> r) {
  if (!r) return std::nullopt;  // the cause is dropped: the message stays, marked undecodable
  return std::move(*r);
}

constexpr std::size_t kMaxReserveAhead = 1024 * 1024;

template <class Msg, class Decode>
HostResult<std::optional<Msg>> take_frame(FrameBuffer& in, Decode&& decode) {
  auto data = in.data();
  if (data.size() < 4) return std::optional<Msg>{};
  std::uint32_t len = be32(data.data());
  // A peer's length is not trusted with memory: refuse before reserving anything.
  if (len > kMaxFrameLength) return Err{HostApiError::unknown_data()};
  if (data.size() - 4 < len) {
    // Room for the whole frame, but never more than 1 MiB ahead of the bytes that arrived:
    // four bytes from the peer must not buy a 64 MiB allocation. Growth doubles, so a large
    // frame read in small pieces is not copied over once per piece.
    const std::size_t frame = std::size_t{4} + len;
    const std::size_t want = std::min(frame, data.size() + kMaxReserveAhead);
    if (in.capacity() < want) in.reserve_total(std::min(frame, std::max(want, in.capacity() * 2)));
    return std::optional<Msg>{};
  }
  auto r = decode(data.subspan(4, len));
  in.consume(std::size_t{4} + len);
  if (!r) return Err{std::move(r).error()};
  return std::optional<Msg>{std::move(*r)};
}

}  // namespace

HostResult<void> write_frame(std::vector<std::uint8_t>& out, const std::function<HostResult<void>()>& write_message) {
  return with_frame(out, write_message);
}

HostResult<std::optional<std::vector<std::uint8_t>>> take_frame_message(FrameBuffer& in) {
  using Message = std::vector<std::uint8_t>;
  return take_frame<Message>(in, [](std::span<const std::uint8_t> f) -> HostResult<Message> {
    return Message(f.begin(), f.end());
  });
}

HostResult<MessageHeader> read_message_header(std::span<const std::uint8_t> message) {
  if (message.empty()) return Err{HostApiError::unknown_data()};
  MessageHeader h{message[0], 0, message.subspan(1)};
  if (h.kind > 2) return Err{HostApiError::unknown_data()};
  if (h.kind != 2) {
    if (h.rest.size() < 4) return Err{HostApiError::unknown_data()};
    h.id = be32(h.rest.data());
    h.rest = h.rest.subspan(4);
  }
  return h;
}

HostResult<void> encode_message(const OutgoingMessage& m, std::vector<std::uint8_t>& out) {
  SchemaWriter w(out);
  const std::size_t mark = out.size();
  HostResult<void> r = std::visit(
      [&](const auto& msg) -> HostResult<void> {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, OutgoingRequestMessage>) {
          w.write_u8(0);
          w.write_u32(msg.id);
          return encode_outgoing_request(msg.request, w);
        } else if constexpr (std::is_same_v<T, OutgoingReplyMessage>) {
          return encode_reply_message(msg, w);
        } else {
          w.write_u8(2);
          return encode_outgoing_event(msg.event, w);
        }
      },
      m);
  if (!r) out.resize(mark);
  return r;
}

HostResult<void> encode_frame(const OutgoingMessage& m, std::vector<std::uint8_t>& out) {
  return with_frame(out, [&] { return encode_message(m, out); });
}

HostResult<ApiMessage> decode_message(std::span<const std::uint8_t> frame) {
  MV_TRY_ASSIGN(h, read_message_header(frame));
  switch (h.kind) {
    case 0: return ApiMessage(RequestMessage{h.id, decodable(decode_incoming_request(h.rest))});
    case 1: return ApiMessage(ReplyMessage{h.id, std::vector<std::uint8_t>(h.rest.begin(), h.rest.end())});
    default: return ApiMessage(EventMessage{decodable(decode_incoming_event(h.rest))});
  }
}

HostResult<std::optional<ApiMessage>> decode_frame(FrameBuffer& in) {
  return take_frame<ApiMessage>(in, [](std::span<const std::uint8_t> f) { return decode_message(f); });
}

// ---- Reply decoders -------------------------------------------------------------------------

namespace {
// 00 + u32 length + text: the error side.
HostResult<std::string> read_error_text(ByteCursor& in) {
  SchemaReader r(in);
  auto s = r.read_str();
  if (!s) return Err{HostApiError::unknown_data()};  // a payload cut short
  return std::move(*s);
}
}  // namespace

HostResult<morvane::Result<schema::Value, std::string>> decode_value_reply(std::span<const std::uint8_t> payload) {
  using Answer = morvane::Result<schema::Value, std::string>;
  if (payload.empty()) return Err{HostApiError::unknown_data()};
  ByteCursor in = payload.subspan(1);
  if (payload[0] == 1) {
    auto v = schema::read_value(in);
    if (!v) return Err{schema_err(std::move(v).error())};
    return Answer(std::move(*v));
  }
  if (payload[0] == 0) {
    MV_TRY_ASSIGN(text, read_error_text(in));
    return Answer(Err{std::move(text)});
  }
  return Err{HostApiError::unknown_data()};
}

HostResult<morvane::Result<void, std::string>> decode_empty_reply(std::span<const std::uint8_t> payload) {
  using Answer = morvane::Result<void, std::string>;
  if (payload.empty()) return Err{HostApiError::unknown_data()};
  if (payload[0] == 1) return Answer(ok());
  if (payload[0] == 0) {
    ByteCursor in = payload.subspan(1);
    MV_TRY_ASSIGN(text, read_error_text(in));
    return Answer(Err{std::move(text)});
  }
  return Err{HostApiError::unknown_data()};
}

HostResult<schema::Value> into_outcome(HostResult<morvane::Result<schema::Value, std::string>> r) {
  if (!r) return Err{std::move(r).error()};
  if (!*r) return Err{HostApiError::api(std::move(*r).error())};
  return std::move(**r);
}
HostResult<void> into_outcome(HostResult<morvane::Result<void, std::string>> r) {
  if (!r) return Err{std::move(r).error()};
  if (!*r) return Err{HostApiError::api(std::move(*r).error())};
  return ok();
}

}  // namespace morvane::host
