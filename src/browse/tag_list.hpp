#pragma once
// The tag list actor: knows the configured devices by name, answers with one device or all
// device names, has single PLC tags read through the transport, and starts device browses.
// The slow work (reads, browses) runs in tasks of its own; the actor only looks up and hands on.
//
//   auto tags = browse::spawn_tag_list(ex, transport, devices);
//   auto info = co_await browse::request_device_info(tags, "PLC1");   // nullopt: no answer
//   if (info && *info) use(**info); else if (info) reply((*info).error().to_string());
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "browse/device_browse.hpp"
#include "browse/error.hpp"
#include "browse/tag_tree.hpp"
#include "device/config.hpp"
#include "runtime/actor.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/result.hpp"
#include "tag/config.hpp"
#include "transport/transport.hpp"
#include "types/value.hpp"

namespace morvane::browse {

using AllDevicesReply = std::vector<std::string>;
using DeviceInfoReply = Result<device::SharedDevice, TagListError>;
using TagValueReply = Result<types::PlcValue, TagListError>;

struct DeviceTags {
  std::string device;
  rt::OneshotSender<DeviceTagsReply> tx;
};
struct AllDevices {
  rt::OneshotSender<AllDevicesReply> tx;
};
struct DeviceInfo {
  std::string device;
  rt::OneshotSender<DeviceInfoReply> tx;
};
struct TagValue {
  std::string device;
  tag::DataType plc_tag_type = tag::DataType::Boolean;
  std::string plc_tag_name;
  rt::OneshotSender<TagValueReply> tx;
};

using TagListMessage = std::variant<DeviceTags, AllDevices, DeviceInfo, TagValue>;
using TagListHandle = rt::ActorHandle<TagListMessage>;

// Device name to the shared device, as start-up created them; fixed for the actor's life.
using DeviceMap = std::unordered_map<std::string, device::SharedDevice>;

inline constexpr std::size_t kTagListMailbox = 10000;

// DeviceInfo { device: "PLC1", tx: Sender { complete: false } } and the like.
std::string debug_tag_list_message(const TagListMessage& m);

TagListHandle spawn_tag_list(asio::any_io_executor ex, transport::TransportHandle transport, DeviceMap devices);

// Waits for room. Once the actor has ended the message is dropped, which closes its reply channel.
asio::awaitable<void> send_tag_list_request(const TagListHandle& handle, TagListMessage message);

// Aborts the actor's task and lets go of this handle (the orderly stop).
void abort_tag_list(TagListHandle& handle);

// Passes one single-value read from the transport to the requester, the error as Transport. A
// transport channel closed without an answer is the fatal error
// "not implemented: Receiver should never cancel.".
asio::awaitable<void> relay_reply_task(rt::OneshotReceiver<transport::ReadValueReply> rx,
                                       rt::OneshotSender<TagValueReply> tx);

// The questions of the method calls: each sends its message, waiting for room, and awaits the
// answer. None when the reply channel closed unanswered (the actor has ended).
asio::awaitable<std::optional<DeviceInfoReply>> request_device_info(const TagListHandle& handle, std::string device);
asio::awaitable<std::optional<AllDevicesReply>> request_all_devices(const TagListHandle& handle);
asio::awaitable<std::optional<TagValueReply>> request_tag_value(const TagListHandle& handle, std::string device,
                                                                tag::DataType plc_tag_type, std::string plc_tag_name);
asio::awaitable<std::optional<DeviceTagsReply>> request_device_tags(const TagListHandle& handle, std::string device);

}  // namespace morvane::browse
