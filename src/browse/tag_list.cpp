#include "browse/tag_list.hpp"

#include <fmt/format.h>

#include "runtime/fatal.hpp"
#include "runtime/ask.hpp"
#include "runtime/task.hpp"
#include "runtime/debug.hpp"

namespace morvane::browse {

namespace {

constexpr const char* kTarget = "Morvane::transport::tag_listing";

struct TagListState {
  asio::any_io_executor ex;
  transport::TransportHandle transport;
  DeviceMap devices;
  log::Span span;

  const device::SharedDevice* find(const std::string& name) const {
    auto it = devices.find(name);
    return it == devices.end() ? nullptr : &it->second;
  }
};

asio::awaitable<void> handle(TagListState& st, TagListMessage msg) {
  if (auto* m = std::get_if<AllDevices>(&msg)) {
    AllDevicesReply names;
    names.reserve(st.devices.size());
    for (const auto& [name, _] : st.devices) names.push_back(name);
    m->tx.send(std::move(names));
  } else if (auto* m = std::get_if<DeviceInfo>(&msg)) {
    if (const auto* dev = st.find(m->device)) {
      m->tx.send(*dev);
    } else {
      MV_WARN(kTarget, st.span, "Device not found", log::field("device", m->device));
      m->tx.send(Err{TagListError::bad_config(m->device)});
    }
  } else if (auto* m = std::get_if<TagValue>(&msg)) {
    const auto* dev = st.find(m->device);
    if (!dev) {
      m->tx.send(Err{TagListError::bad_config(m->device)});
      co_return;
    }
    auto [tx, rx] = rt::oneshot<transport::ReadValueReply>();
    // An ended transport drops the message; the relay then sees the channel close.
    (void)co_await transport::send_transport_message(
        st.transport, transport::ReadValue{*dev, m->plc_tag_type, m->plc_tag_name, std::move(tx)});
    rt::spawn(st.ex, relay_reply_task(std::move(rx), std::move(m->tx)));
  } else if (auto* m = std::get_if<DeviceTags>(&msg)) {
    const auto* dev = st.find(m->device);
    if (!dev) {
      m->tx.send(Err{TagListError::bad_config(m->device)});
      co_return;
    }
    rt::spawn(st.ex, device_tags_task(*dev, st.transport, std::move(m->tx), st.span));
  }
}

asio::awaitable<void> tag_list_task(TagListState st, rt::Receiver<TagListMessage> rx) {
  st.span = MV_INFO_SPAN(kTarget, log::no_span, "TagList");
  // The reads and browses it hands on are not tracked: one still running when the actor ends
  // finishes on its own.
  while (auto msg = co_await rx.recv()) {
    if (MV_ENABLED(kTarget, log::Level::Trace)) MV_TRACE(kTarget, st.span, debug_tag_list_message(*msg));
    co_await handle(st, std::move(*msg));
  }
}

// A message the tag list has not answered (it had ended, or let the reply go) is no answer.
template <class Reply, class Make>
asio::awaitable<std::optional<Reply>> ask(const TagListHandle& handle, Make make) {
  auto r = co_await rt::ask<Reply>(handle, [&](rt::OneshotSender<Reply> tx) { return TagListMessage{make(std::move(tx))}; });
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

}  // namespace

std::string debug_tag_list_message(const TagListMessage& m) {
  return std::visit(
      [](const auto& msg) -> std::string {
        using M = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<M, DeviceTags>) {
          return fmt::format("DeviceTags {{ device: {}, tx: {} }}", types::debug_quote(msg.device), rt::debug_sender(msg.tx));
        } else if constexpr (std::is_same_v<M, AllDevices>) {
          return fmt::format("AllDevices {{ tx: {} }}", rt::debug_sender(msg.tx));
        } else if constexpr (std::is_same_v<M, DeviceInfo>) {
          return fmt::format("DeviceInfo {{ device: {}, tx: {} }}", types::debug_quote(msg.device), rt::debug_sender(msg.tx));
        } else {
          return fmt::format("TagValue {{ device: {}, plc_tag_type: {}, plc_tag_name: {}, tx: {} }}",
                             types::debug_quote(msg.device), tag::debug_data_type(msg.plc_tag_type),
                             types::debug_quote(msg.plc_tag_name), rt::debug_sender(msg.tx));
        }
      },
      m);
}

TagListHandle spawn_tag_list(asio::any_io_executor ex, transport::TransportHandle transport, DeviceMap devices) {
  TagListState st{ex, std::move(transport), std::move(devices), log::no_span};
  return rt::spawn_actor<TagListMessage>(ex, kTagListMailbox, [st = std::move(st)](rt::Receiver<TagListMessage> rx) {
    return tag_list_task(st, std::move(rx));
  });
}

asio::awaitable<void> send_tag_list_request(const TagListHandle& handle, TagListMessage message) {
  // A message given back is dropped here, closing its reply channel unanswered.
  (void)co_await handle.send(std::move(message));
}

void abort_tag_list(TagListHandle& handle) {
  handle.abort();
  handle.release();
}

asio::awaitable<void> relay_reply_task(rt::OneshotReceiver<transport::ReadValueReply> rx,
                                       rt::OneshotSender<TagValueReply> tx) {
  auto reply = co_await rx.recv();
  if (!reply) rt::fatal("not implemented: Receiver should never cancel.");
  if (*reply) tx.send(std::move(**reply));
  else tx.send(Err{TagListError::from_transport(std::move(*reply).error())});
}

asio::awaitable<std::optional<DeviceInfoReply>> request_device_info(const TagListHandle& handle, std::string device) {
  co_return co_await ask<DeviceInfoReply>(handle, [&](auto tx) { return DeviceInfo{std::move(device), std::move(tx)}; });
}

asio::awaitable<std::optional<AllDevicesReply>> request_all_devices(const TagListHandle& handle) {
  co_return co_await ask<AllDevicesReply>(handle, [](auto tx) { return AllDevices{std::move(tx)}; });
}

asio::awaitable<std::optional<TagValueReply>> request_tag_value(const TagListHandle& handle, std::string device,
                                                                tag::DataType plc_tag_type, std::string plc_tag_name) {
  co_return co_await ask<TagValueReply>(handle, [&](auto tx) {
    return TagValue{std::move(device), plc_tag_type, std::move(plc_tag_name), std::move(tx)};
  });
}

asio::awaitable<std::optional<DeviceTagsReply>> request_device_tags(const TagListHandle& handle, std::string device) {
  co_return co_await ask<DeviceTagsReply>(handle, [&](auto tx) { return DeviceTags{std::move(device), std::move(tx)}; });
}

}  // namespace morvane::browse
