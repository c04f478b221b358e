#include "host_link/api/module_service.hpp"

#include <fmt/format.h>

#include "schema/convert.hpp"

namespace morvane::host {

using schema::Value;

Value serialize_load_config_options(const LoadConfigOptions& o) {
  return Value(schema::Object{{"module", Value(o.module)}});
}

Value serialize_load_config_request(const LoadConfigRequest& r) {
  return Value(schema::Object{{"name", Value(r.name)}, {"options", serialize_load_config_options(r.options)}});
}

namespace {
void append_escaped(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\x{:02x}", c);
    }
  }
}
}  // namespace

std::string call_method_request_text(const IncomingCallMethodRequest& r) {
  std::string out;
  append_escaped(out, r.method);
  out += '(';
  for (std::size_t i = 0; i < r.args.size(); ++i) {
    if (i) out += ',';
    append_escaped(out, r.args[i].text);
  }
  out += ')';
  return out;
}

void print_call_method_request(const IncomingCallMethodRequest& r, std::FILE* out) {
  std::string line = call_method_request_text(r);
  line += '\n';
  std::FILE* f = out ? out : stdout;
  // One write call, so the line is not interleaved with console log lines.
  if (std::fwrite(line.data(), 1, line.size(), f) == line.size()) std::fflush(f);
}

std::string tag_read_response_text(const TagReadResponse& r) {
  std::string out = fmt::format("{{path: {}, data: {}", r.path, tag_data_text(r.data));
  if (r.status) out += fmt::format(", status: {}", tag_status_text(*r.status));
  return out + "}";
}

HostResult<void> expect_no_arguments(std::vector<JsonArgument> args) {
  if (args.empty()) return ok();
  return Err{HostApiError::call_method_arg_count(0, args.size())};
}

namespace {
void answer_value(ReplyHandle& h, Value v) { h.send(ApiResult(ApiResponse(CallMethodResponse{std::move(v)}))); }
void answer_error(ReplyHandle& h, std::string text) { h.send(ApiResult(Err{std::move(text)})); }
}  // namespace

void reply_with_string_list(ReplyHandle h, morvane::Result<std::vector<std::string>, std::string> r) {
  if (!r) return answer_error(h, std::move(r).error());
  answer_value(h, schema::string_list_to_value(*r));
}

void reply_with_tag_tree(ReplyHandle h, morvane::Result<std::vector<nlohmann::json>, std::string> r) {
  if (!r) return answer_error(h, std::move(r).error());
  answer_value(h, schema::tag_tree_to_value(*r));
}

void reply_with_json(ReplyHandle h, morvane::Result<nlohmann::json, std::string> r) {
  if (!r) return answer_error(h, std::move(r).error());
  answer_value(h, schema::json_to_value(*r));
}

void reply_with_read_value(ReplyHandle h, morvane::Result<Value, std::string> r) {
  if (!r) return answer_error(h, std::move(r).error());
  answer_value(h, std::move(*r));
}

void reply_with_error(ReplyHandle h, std::string text) { answer_error(h, std::move(text)); }
void reply_with_error_text(ReplyHandle h, std::string_view text) { answer_error(h, std::string(text)); }
void reply_ok(ReplyHandle h) { h.send(ApiResult(ApiResponse(TagWriteResponse{}))); }

}  // namespace morvane::host
