#include "support/node_codec.hpp"

#include <type_traits>
#include <utility>

#include "detail/try.hpp"  // the host link's own codec helpers
#include "detail/wire.hpp"
#include "host_link/value/tag_wire.hpp"
#include "schema/convert.hpp"
#include "schema/value_codec.hpp"

namespace morvane::test {

using namespace morvane::host;
using schema::ByteCursor;
using schema::SchemaReader;
using schema::SchemaResult;
using schema::SchemaWriter;
using schema::Value;

namespace {

using host::detail::lift;
using host::detail::read_code;

template <class T>
std::optional<T> decodable(HostResult<T> r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}

SchemaResult<void> write_call_method(SchemaWriter& w, const IncomingCallMethodRequest& c) {
  MV_TRY(w.write_str(c.method));
  return w.write_seq(c.args, [](SchemaWriter& w, const JsonArgument& a) { return w.write_str(a.text); });
}

SchemaResult<void> write_tag_model_entry(SchemaWriter& w, const TagModelEntry& e) {
  MV_TRY(w.write_str(e.full_path));
  if (e.remote) {
    w.write_some();
    MV_TRY(w.write_str(*e.remote));
  } else {
    w.write_none();
  }
  write_tag_type(w, e.tag_type);
  MV_TRY(write_tag_data(w, e.data));
  MV_TRY(write_tag_status(w, e.status));
  if (e.extension) {
    w.write_some();
    MV_TRY(w.write_value(*e.extension));
  } else {
    w.write_none();
  }
  return ok();
}

HostResult<OutgoingRequest> decode_module_request_to_node(ByteCursor& in) {
  MV_TRY_ASSIGN(sub, read_code(in));
  ModuleRequest m;
  switch (sub) {
    case 0: m.kind = ModuleRequest::Kind::LoadConfig; break;
    case 3: m.kind = ModuleRequest::Kind::Stop; break;
    case 12: m.kind = ModuleRequest::Kind::GetConfigData; break;
    case 13: m.kind = ModuleRequest::Kind::SetConfigData; break;
    default: return Err{HostApiError::unknown_data()};
  }
  SchemaReader r(in);
  MV_TRY_ASSIGN(v, lift(r.read_value()));
  m.value = std::move(v);
  return OutgoingRequest(std::move(m));
}

HostResult<OutgoingRequest> decode_tag_request_to_node(ByteCursor& in) {
  MV_TRY_ASSIGN(sub, read_code(in));
  SchemaReader r(in);
  switch (sub) {
    case 4: {
      MV_TRY_ASSIGN(flag, lift(r.read_option([](SchemaReader& r) { return r.read_bool(); })));
      MV_TRY_ASSIGN(idx, lift(r.read_variant_index(2)));
      ModelSubscription sub_kind;
      if (idx == 1) {
        MV_TRY_ASSIGN(f, lift(r.read_bool()));
        sub_kind = ModelSubscription{true, f};
      }
      return OutgoingRequest(SubscribeModelRequest{flag, sub_kind});
    }
    case 5: {
      MV_TRY_ASSIGN(v, lift(r.read_value()));
      return OutgoingRequest(TagReadRequest{std::move(v)});
    }
    case 8: {
      MV_TRY_ASSIGN(path, lift(r.read_str()));
      MV_TRY_ASSIGN(value, lift(read_tag_value(r)));
      MV_TRY_ASSIGN(actor, lift(r.read_str()));
      return OutgoingRequest(OutgoingTagWriteRequest{std::move(path), std::move(value), std::move(actor)});
    }
    default: return Err{HostApiError::unknown_data()};
  }
}

}  // namespace

Value subscribe_options_to_value(const SubscribeOptions& o) {
  schema::Object sp{{"enable", Value(o.sprintf.enable)}, {"messageFilter", Value(o.sprintf.message_filter)}};
  return Value(schema::Object{{"sprintf", Value(std::move(sp))},
                              {"filterLevel", schema::value_from_u64(o.level_filter)},
                              {"nameFilter", Value(o.name_filter)}});
}
Value raw_subscribe_request_to_value(const RawSubscribeRequest& r) {
  return Value(
      schema::Object{{"id", schema::value_from_u64(r.id)}, {"options", subscribe_options_to_value(r.options)}});
}
Value cancel_subscribe_request_to_value(const CancelSubscribeRequest& r) {
  return Value(schema::Object{{"id", schema::value_from_u64(r.id)}});
}

HostResult<OutgoingRequest> decode_outgoing_request(ByteCursor& in) {
  MV_TRY_ASSIGN(nsb, read_code(in));
  switch (nsb) {
    case ns::kModuleToNode: return decode_module_request_to_node(in);
    case ns::kTagToNode: return decode_tag_request_to_node(in);
    default: return Err{HostApiError::unknown_data()};
  }
}

HostResult<OutgoingEvent> decode_outgoing_event(ByteCursor& in) {
  MV_TRY_ASSIGN(nsb, read_code(in));
  MV_TRY_ASSIGN(sub, read_code(in));
  SchemaReader r(in);
  if (nsb == ns::kLogToNode && sub == 0) {
    MV_TRY_ASSIGN(id, lift(r.read_u32()));
    MV_TRY_ASSIGN(v, lift(r.read_value()));
    return OutgoingEvent(LogRecordsEvent{id, std::move(v)});
  }
  if (nsb == ns::kTagToNode) {
    switch (sub) {
      case 0: {
        MV_TRY_ASSIGN(id, lift(r.read_u32()));
        MV_TRY_ASSIGN(d, lift(read_tag_update_data(r)));
        return OutgoingEvent(TagUpdateEvent{id, std::move(d)});
      }
      case 2: return OutgoingEvent(ClearIdMapEvent{});
      case 3: {
        MV_TRY_ASSIGN(id, lift(r.read_u32()));
        MV_TRY_ASSIGN(path, lift(r.read_str()));
        return OutgoingEvent(AddIdMapEvent{id, std::move(path)});
      }
      default: break;
    }
  }
  return Err{HostApiError::unknown_data()};
}

HostResult<void> encode_incoming_request(const IncomingRequest& req, SchemaWriter& w) {
  return lift(w.write_all([&](SchemaWriter& w) -> SchemaResult<void> {
    return std::visit(
        [&](const auto& r) -> SchemaResult<void> {
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, LogRequest>) {
            w.write_u8(ns::kLogFromNode);
            if (auto s = std::get_if<RawSubscribeRequest>(&r)) {
              w.write_u8(0);
              return w.write_value(raw_subscribe_request_to_value(*s));
            }
            w.write_u8(1);
            return w.write_value(cancel_subscribe_request_to_value(std::get<CancelSubscribeRequest>(r)));
          } else if constexpr (std::is_same_v<T, IncomingCallMethodRequest>) {
            w.write_u8(ns::kModuleFromNode);
            w.write_u8(0);
            return write_call_method(w, r);
          } else {
            w.write_u8(ns::kTagFromNode);
            w.write_u8(0);
            MV_TRY(w.write_str(r.path));
            return write_tag_value(w, r.value);
          }
        },
        req);
  }));
}

HostResult<void> encode_incoming_event(const IncomingEvent& ev, SchemaWriter& w) {
  return lift(w.write_all([&](SchemaWriter& w) -> SchemaResult<void> {
    return std::visit(
        [&](const auto& e) -> SchemaResult<void> {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, ModuleStopEvent>) {
            w.write_u8(ns::kModuleFromNode);
            w.write_u8(0);
            return ok();
          } else if constexpr (std::is_same_v<T, TagUpdatesEvent>) {
            w.write_u8(ns::kTagFromNode);
            w.write_u8(0);
            return w.write_seq(e.entries, [](SchemaWriter& w, const TagUpdateEntry& u) -> SchemaResult<void> {
              w.write_u32(u.id);
              MV_TRY(write_tag_data(w, u.data));
              if (!u.status) {
                w.write_none();
                return ok();
              }
              w.write_some();
              return write_tag_status(w, *u.status);
            });
          } else if constexpr (std::is_same_v<T, TagIdMapEvent>) {
            w.write_u8(ns::kTagFromNode);
            w.write_u8(1);
            return w.write_seq(e.pairs, [](SchemaWriter& w, const std::pair<std::uint32_t, std::string>& p) {
              w.write_u32(p.first);
              return w.write_str(p.second);
            });
          } else if constexpr (std::is_same_v<T, NewModelEvent>) {
            w.write_u8(ns::kTagFromNode);
            w.write_u8(2);
            return ok();
          } else {
            w.write_u8(ns::kTagFromNode);
            w.write_u8(4);
            return w.write_seq(e.entries, [](SchemaWriter& w, const TagModelEntry& m) {
              return write_tag_model_entry(w, m);
            });
          }
        },
        ev);
  }));
}

HostResult<void> encode_node_message(const NodeOutboundMessage& m, std::vector<std::uint8_t>& out) {
  // A reply has the same form whoever sends it.
  if (auto reply = std::get_if<OutgoingReplyMessage>(&m)) return host::encode_message(*reply, out);
  SchemaWriter w(out);
  const std::size_t mark = out.size();
  HostResult<void> r = std::visit(
      [&](const auto& msg) -> HostResult<void> {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, NodeOutRequestMessage>) {
          w.write_u8(0);
          w.write_u32(msg.id);
          return encode_incoming_request(msg.request, w);
        } else if constexpr (std::is_same_v<T, NodeOutEventMessage>) {
          w.write_u8(2);
          return encode_incoming_event(msg.event, w);
        } else {
          return ok();
        }
      },
      m);
  if (!r) out.resize(mark);
  return r;
}

HostResult<void> encode_node_frame(const NodeOutboundMessage& m, std::vector<std::uint8_t>& out) {
  return host::write_frame(out, [&] { return encode_node_message(m, out); });
}

HostResult<NodeInboundMessage> decode_node_message(std::span<const std::uint8_t> message) {
  MV_TRY_ASSIGN(h, host::read_message_header(message));
  switch (h.kind) {
    case 0: return NodeInboundMessage(NodeRequestMessage{h.id, decodable(decode_outgoing_request(h.rest))});
    case 1: return NodeInboundMessage(ReplyMessage{h.id, std::vector<std::uint8_t>(h.rest.begin(), h.rest.end())});
    default: return NodeInboundMessage(NodeEventMessage{decodable(decode_outgoing_event(h.rest))});
  }
}

HostResult<std::optional<NodeInboundMessage>> decode_node_frame(FrameBuffer& in) {
  MV_TRY_ASSIGN(message, host::take_frame_message(in));
  if (!message) return std::optional<NodeInboundMessage>{};
  MV_TRY_ASSIGN(decoded, decode_node_message(*message));
  return std::optional<NodeInboundMessage>{std::move(decoded)};
}

}  // namespace morvane::test
