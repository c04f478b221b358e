#pragma once
// Module service: the configuration request, the printed form of a node's method call, the
// argument check, and the reply operations that answer a node request.
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_link/api/error.hpp"
#include "host_link/api/handle.hpp"
#include "host_link/api/messages.hpp"
#include "schema/value.hpp"

namespace morvane::host {

// {"name": name, "options": {"module": module}}
schema::Value serialize_load_config_options(const LoadConfigOptions& o);
schema::Value serialize_load_config_request(const LoadConfigRequest& r);
// The LoadConfig request for `property` of module instance `module`.
inline ModuleRequest load_config_request(std::string property, std::string module) {
  return ModuleRequest{ModuleRequest::Kind::LoadConfig,
                       serialize_load_config_request(LoadConfigRequest{std::move(property), {std::move(module)}})};
}

// path(arg1,arg2) with the arguments' JSON texts as received. Control characters (a line
// break from the node included) are escaped, so the line cannot pose as another line.
std::string call_method_request_text(const IncomingCallMethodRequest& r);
// Writes the text and a line feed to standard output (to `out` when given); a failed write
// is ignored.
void print_call_method_request(const IncomingCallMethodRequest& r, std::FILE* out = nullptr);

// CallMethodArgCount(0, n) unless the list is empty.
HostResult<void> expect_no_arguments(std::vector<JsonArgument> args);


// Reply operations: each consumes the handle and sends one answer.
void reply_with_string_list(ReplyHandle h, morvane::Result<std::vector<std::string>, std::string> r);
void reply_with_tag_tree(ReplyHandle h, morvane::Result<std::vector<nlohmann::json>, std::string> r);
void reply_with_json(ReplyHandle h, morvane::Result<nlohmann::json, std::string> r);
// The value read from the PLC, already in its Value form.
void reply_with_read_value(ReplyHandle h, morvane::Result<schema::Value, std::string> r);
void reply_with_error(ReplyHandle h, std::string text);
void reply_with_error_text(ReplyHandle h, std::string_view text);
void reply_ok(ReplyHandle h);

}  // namespace morvane::host
