#include "block_manager/block_manager.hpp"

#include <fmt/format.h>

namespace morvane::block_manager {

std::string BlockManagerError::to_string() const {
  switch (kind) {
    case Kind::Timeout: return "Timeout error";
    case Kind::Transport: return "Codec error " + transport.to_string();
    case Kind::NotFoundBlock: return "Bad config " + text;
  }
  return {};
}

std::string BlockManagerError::debug_string() const {
  switch (kind) {
    case Kind::Timeout: return "Timeout";
    case Kind::Transport: return fmt::format("Transport({})", transport.debug_string());
    case Kind::NotFoundBlock: return fmt::format("NotFoundBlock({})", types::debug_quote(text));
  }
  return {};
}

std::string debug_tag_read(const TagRead& r) {
  const std::string value = r.value ? fmt::format("Ok({})", types::debug_plc_value(*r.value))
                                    : fmt::format("Err({})", r.value.error().debug_string());
  return fmt::format("TagRead {{ tag: {}, ts: {}, value: {} }}", tag::debug_tag(r.tag), r.ts, value);
}

std::string debug_read_response(const ReadResponse& r) {
  if (const auto* reading = std::get_if<Reading>(&r)) return fmt::format("Reading({})", debug_tag_read(reading->read));
  return fmt::format("OnFlight({})", tag::debug_tag(std::get<OnFlight>(r).tag));
}

namespace {

std::string debug_tags(const TagList& tags) {
  std::vector<std::string> parts;
  if (tags)
    for (const auto& t : *tags) parts.push_back(tag::debug_tag(t));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

}  // namespace

std::string debug_block_manager_message(const BlockManagerMessage& m) {
  return std::visit(
      [](const auto& msg) -> std::string {
        using M = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<M, Add>) {
          return fmt::format("Add({})", debug_tags(msg.tags));
        } else if constexpr (std::is_same_v<M, Remove>) {
          return fmt::format("Remove({})", debug_tags(msg.tags));
        } else if constexpr (std::is_same_v<M, Read>) {
          return fmt::format("Read({}, Sender {{ closed: {} }})", debug_tags(msg.tags), msg.results.is_closed());
        } else {
          return fmt::format("Write {{ tag: {}, value: {}, tx: Sender {{ complete: {} }} }}", tag::debug_tag(msg.tag),
                             types::debug_plc_value(msg.value), msg.tx.is_closed());
        }
      },
      m);
}

BlockManagerHandle spawn_block_manager(asio::any_io_executor ex, transport::TransportHandle transport,
                                       const rt::Clock& clock) {
  const rt::Clock* c = &clock;
  return rt::spawn_actor<BlockManagerMessage>(
      ex, kBlockManagerMailbox,
      [transport = std::move(transport), c](rt::Receiver<BlockManagerMessage> rx) -> asio::awaitable<void> {
        (void)c;
        (void)transport;
        while (auto msg = co_await rx.recv()) {
        }
      });
}

asio::awaitable<Result<void, BlockManagerMessage>> send_block_manager_message(const BlockManagerHandle& handle,
                                                                              BlockManagerMessage message) {
  co_return co_await handle.send(std::move(message));
}

}  // namespace morvane::block_manager
