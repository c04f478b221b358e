#include "method_calls.hpp"

#include "browse/render.hpp"
#include "host_link/api/module_service.hpp"
#include "runtime/task.hpp"
#include "tag/config.hpp"
#include "types/value.hpp"

namespace morvane::method_calls {

namespace {

// The text of a JSON string argument; blanks around it are allowed, nothing else.
Result<std::string, std::string> json_string(const std::string& text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // Not only syntax errors: a number beyond double's range is reported as out_of_range.
    return Err(std::string(e.what()));
  }
  if (!j.is_string()) return Err(std::string("invalid type: ") + j.type_name() + ", expected a string");
  return j.get<std::string>();
}

}  // namespace

host::HostResult<std::string> parse_one_string_argument(std::vector<host::JsonArgument> args) {
  if (args.size() != 1) return Err(host::HostApiError::call_method_arg_count(1, args.size()));
  auto s = json_string(args[0].text);
  if (!s) return Err(host::HostApiError::call_method_arg_parse(0, s.error()));
  return std::move(*s);
}

host::HostResult<std::array<std::string, 3>> parse_three_string_arguments(std::vector<host::JsonArgument> args) {
  if (args.size() != 3) return Err(host::HostApiError::call_method_arg_count(3, args.size()));
  std::array<std::string, 3> out;
  for (std::size_t i = 0; i < 3; ++i) {
    auto s = json_string(args[i].text);
    if (!s) return Err(host::HostApiError::call_method_arg_parse(i, s.error()));
    out[i] = std::move(*s);
  }
  return out;
}

nlohmann::json device_info_json(const device::Device& dev) {
  auto ms = dev.timeout.to_chrono();
  return nlohmann::json{
      {"blockSize", dev.block_size},
      {"enabled", dev.enabled},
      {"name", dev.name},
      {"retries", dev.retries},
      {"timeout", std::chrono::duration_cast<std::chrono::milliseconds>(ms).count()},
      {"transport",
       {{"ip", dev.addr.ip_text()}, {"plc", device::plc_kind_name(dev.plc)}, {"port", std::to_string(dev.addr.port)}}},
  };
}

asio::awaitable<void> handle_method_call(const browse::TagListHandle& tag_list, host::ReplyHandle reply,
                                         host::IncomingCallMethodRequest call, asio::any_io_executor ex,
                                         rt::TaskSet& tasks) {
  const std::string& method = call.method;
  if (method == "getDeviceInfo") {
    auto name = parse_one_string_argument(std::move(call.args));
    if (!name) co_return host::reply_with_error(std::move(reply), name.error().to_string());
    auto answer = co_await browse::request_device_info(tag_list, std::move(*name));
    if (!answer) co_return;  // no answer: the handle goes unanswered and the link says so
    if (!*answer) co_return host::reply_with_error(std::move(reply), answer->error().to_string());
    co_return host::reply_with_json(std::move(reply), device_info_json(***answer));
  }
  if (method == "getAllDevices") {
    auto none = host::expect_no_arguments(std::move(call.args));
    if (!none) co_return host::reply_with_error(std::move(reply), none.error().to_string());
    auto names = co_await browse::request_all_devices(tag_list);
    if (!names) co_return;
    co_return host::reply_with_string_list(std::move(reply), std::move(*names));
  }
  if (method == "getTagValue") {
    auto args = parse_three_string_arguments(std::move(call.args));
    if (!args) co_return host::reply_with_error(std::move(reply), args.error().to_string());
    auto& [device_name, type_name, tag_name] = *args;
    auto type = tag::parse_data_type(type_name);
    if (!type) co_return host::reply_with_error(std::move(reply), "Invalid type");
    auto value = co_await browse::request_tag_value(tag_list, std::move(device_name), *type, std::move(tag_name));
    if (!value) co_return;
    if (!*value) co_return host::reply_with_error(std::move(reply), value->error().to_string());
    co_return host::reply_with_read_value(std::move(reply), types::schema_value_from_plc_value(**value));
  }
  if (method == "getTagsTree") {
    auto name = parse_one_string_argument(std::move(call.args));
    if (!name) co_return host::reply_with_error(std::move(reply), name.error().to_string());
    tasks.spawn(ex, browse::tags_tree_task(std::move(*name), std::move(reply), tag_list));
    co_return;
  }
  host::reply_with_error(std::move(reply), "Unknown method: " + method);
}

}  // namespace morvane::method_calls
