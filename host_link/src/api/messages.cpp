#include "host_link/api/messages.hpp"

#include <re2/re2.h>

#include <fmt/format.h>

#include "runtime/debug.hpp"

namespace morvane::host {


namespace {

template <class T, class F>
std::string list_debug(const std::vector<T>& v, F&& f) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += f(v[i]);
  }
  return out + "]";
}

std::string entry_debug(const TagUpdateEntry& e) {
  return fmt::format("({}, {}, {})", e.id, debug_string(e.data),
                     rt::debug_optional(e.status, [](const TagStatus& s) { return debug_string(s); }));
}

}  // namespace

std::string debug_string(const RawSubscribeRequest& r) {
  const auto& o = r.options;
  return fmt::format(
      "RawSubscribeRequest {{ id: {}, options: SubscribeOptions {{ sprintf: SprintfOptions {{ enable: {}, "
      "message_filter: {} }}, level_filter: {}, name_filter: {} }} }}",
      r.id, o.sprintf.enable, debug_quoted(o.sprintf.message_filter), o.level_filter, debug_quoted(o.name_filter));
}

std::string debug_string(const IncomingCallMethodRequest& r) {
  return fmt::format("IncomingCallMethodRequest({}, {})", debug_quoted(r.method),
                     list_debug(r.args, [](const JsonArgument& a) { return "JsonArgument(" + debug_quoted(a.text) + ")"; }));
}

std::string debug_string(const IncomingTagWriteRequest& r) {
  return fmt::format("IncomingTagWriteRequest({}, {})", debug_quoted(r.path), debug_string(r.value));
}

std::string debug_string(const TagModelEntry& e) {
  return fmt::format(
      "TagModelEntry {{ full_path: {}, remote: {}, tag_type: {}, data: {}, status: {}, extension: {} }}",
      debug_quoted(e.full_path), rt::debug_optional(e.remote, [](const std::string& s) { return debug_quoted(s); }),
      debug_string(e.tag_type), debug_string(e.data), debug_string(e.status),
      rt::debug_optional(e.extension, [](const schema::Value& v) { return schema::debug_string(v); }));
}

std::string debug_string(const SubscribeRequest& r) {
  auto re = [](const std::shared_ptr<const re2::RE2>& p) {
    return rt::debug_optional(p, [](const re2::RE2& re) { return "Regex(" + debug_quoted(re.pattern()) + ")"; });
  };
  return fmt::format("SubscribeRequest {{ id: {}, level_filter: {}, message_filter: {}, name_filter: {} }}", r.id,
                     r.level_filter, re(r.message_filter), re(r.name_filter));
}

std::string debug_string(const IncomingRequest& req) {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, LogRequest>) {
          if (auto s = std::get_if<RawSubscribeRequest>(&r)) return "Log(Subscribe(" + debug_string(*s) + "))";
          return fmt::format("Log(CancelSubscribe(CancelSubscribeRequest {{ id: {} }}))",
                             std::get<CancelSubscribeRequest>(r).id);
        } else if constexpr (std::is_same_v<T, IncomingCallMethodRequest>) {
          return "Module(CallMethod(" + debug_string(r) + "))";
        } else {
          return "Tag(Write(" + debug_string(r) + "))";
        }
      },
      req);
}

std::string debug_string(const IncomingEvent& ev) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ModuleStopEvent>) {
          return "Module(Stop)";
        } else if constexpr (std::is_same_v<T, TagUpdatesEvent>) {
          return "Tag(TagUpdates(" + list_debug(e.entries, entry_debug) + "))";
        } else if constexpr (std::is_same_v<T, TagIdMapEvent>) {
          return "Tag(TagIdMap(" + list_debug(e.pairs, [](const std::pair<std::uint32_t, std::string>& p) {
                   return fmt::format("({}, {})", p.first, debug_quoted(p.second));
                 }) + "))";
        } else if constexpr (std::is_same_v<T, NewModelEvent>) {
          return "Tag(NewModel)";
        } else {
          return "Tag(TagModel(" + list_debug(e.entries, [](const TagModelEntry& m) { return debug_string(m); }) +
                 "))";
        }
      },
      ev);
}

std::string debug_string(const OutgoingRequest& req) {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, ModuleRequest>) {
          static constexpr const char* kNames[] = {"LoadConfig", "Stop", "GetConfigData", "SetConfigData"};
          return fmt::format("Module({}({}))", kNames[static_cast<int>(r.kind) & 3], schema::debug_string(r.value));
        } else if constexpr (std::is_same_v<T, SubscribeModelRequest>) {
          std::string flag = rt::debug_optional(r.flag);
          std::string sub = r.subscription.own ? fmt::format("Own({})", r.subscription.flag) : std::string("All");
          return fmt::format("Tag(SubscribeModel(SubscribeModelRequest({}, {})))", flag, sub);
        } else if constexpr (std::is_same_v<T, TagReadRequest>) {
          return fmt::format("Tag(Read({}))", schema::debug_string(r.value));
        } else {
          return fmt::format("Tag(Write(OutgoingTagWriteRequest {{ path: {}, value: {}, actor: {} }}))", debug_quoted(r.path),
                             debug_string(r.value), debug_quoted(r.actor));
        }
      },
      req);
}

std::string debug_string(const OutgoingEvent& ev) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, LogRecordsEvent>) {
          return fmt::format("Log({}, {})", e.subscription, schema::debug_string(e.batch));
        } else if constexpr (std::is_same_v<T, TagUpdateEvent>) {
          return fmt::format("Tag(Update(OutgoingTagUpdateEvent({}, {})))", e.id, debug_string(e.data));
        } else if constexpr (std::is_same_v<T, ClearIdMapEvent>) {
          return "Tag(ClearIdMap)";
        } else {
          return fmt::format("Tag(AddIdMap({}, {}))", e.id, debug_quoted(e.path));
        }
      },
      ev);
}

std::string debug_string(const ApiResult& r) {
  if (!r) return "Error(" + debug_quoted(r.error()) + ")";
  return std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, LogResponse>) {
          return a.kind == LogResponse::Kind::Subscribe ? "Ok(Log(Subscribe))" : "Ok(Log(CancelSubscribe))";
        } else if constexpr (std::is_same_v<T, CallMethodResponse>) {
          return "Ok(Module(CallMethod(" + schema::debug_string(a.value) + ")))";
        } else {
          return "Ok(Tag(Write))";
        }
      },
      *r);
}

}  // namespace morvane::host
