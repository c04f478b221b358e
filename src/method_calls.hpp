#pragma once
// The node's method calls: getDeviceInfo, getAllDevices, getTagValue and getTagsTree. The
// first three are answered here once the tag list has answered; getTagsTree gets a task.
#include <array>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "browse/tag_list.hpp"
#include "device/config.hpp"
#include "host_link/api/error.hpp"
#include "host_link/api/handle.hpp"
#include "host_link/api/messages.hpp"
#include "runtime/task_set.hpp"

namespace morvane::method_calls {

// Exactly one argument, a JSON string: its text. CallMethodArgCount(1, n) or
// CallMethodArgParse(0, reader's message).
host::HostResult<std::string> parse_one_string_argument(std::vector<host::JsonArgument> args);
// Exactly three JSON strings, checked in order; the first bad one is named by its index.
host::HostResult<std::array<std::string, 3>> parse_three_string_arguments(std::vector<host::JsonArgument> args);

// {blockSize, enabled, name, retries, timeout (ms), transport: {ip, plc, port (text)}}.
nlohmann::json device_info_json(const device::Device& dev);

// Answers one call through its handle. getTagsTree starts its browse on `ex` and returns at once.
asio::awaitable<void> handle_method_call(const browse::TagListHandle& tag_list, host::ReplyHandle reply,
                                         host::IncomingCallMethodRequest call, asio::any_io_executor ex,
                                         rt::TaskSet& tasks);

}  // namespace morvane::method_calls
