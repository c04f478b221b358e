#include "block_manager/block_manager.hpp"

#include <optional>
#include <unordered_map>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "block_manager/block_read.hpp"
#include "block_manager/block_write.hpp"
#include "logger/log.hpp"
#include "runtime/debug.hpp"
#include "runtime/task.hpp"
#include "types/block.hpp"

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
          return fmt::format("Write {{ tag: {}, value: {}, tx: {} }}", tag::debug_tag(msg.tag),
                             types::debug_plc_value(msg.value), rt::debug_sender(msg.tx));
        }
      },
      m);
}

namespace {

namespace mlog = morvane::log;

struct WriteJob {
  types::SharedBlock block;
  tag::Tag tag;
  types::PlcValue value;
  rt::OneshotSender<WriteResult> tx;
};

// Writes one at a time, in arrival order, beside the manager's loop so reads go on meanwhile.
asio::awaitable<void> writer_task(transport::TransportHandle transport, const rt::Clock* clock, mlog::Span span,
                                  rt::Receiver<WriteJob> rx) {
  while (auto job = co_await rx.recv()) {
    const mlog::Span writer = MV_INFO_SPAN("Morvane::block_manager", span, "Writer");
    auto result = co_await write_tag_with_retries(*job->block, job->tag, job->value, transport, *clock);
    job->tx.send(std::move(result));
  }
}

struct Manager {
  transport::TransportHandle transport;
  const rt::Clock* clock = nullptr;
  mlog::Span span;
  std::unordered_map<tag::Tag, types::SharedBlock, tag::TagHash> tag_blocks;
  SharedInFlightTags in_flight = std::make_shared<InFlightTags>();

  asio::awaitable<void> replace_blocks(std::vector<tag::Tag> tags) {
    auto set = types::create_blocks(tags);
    tag_blocks = std::move(set.tag_blocks);
    // A waiting send: the transport never waits on the manager, so room comes soon.
    auto back = co_await transport::send_transport_message(transport, transport::Set{std::move(set.blocks)});
    if (!back) MV_WARN("Morvane::block_manager", span, "Block list not handed to the transport: the transport has ended");
  }

  asio::awaitable<void> add(const TagList& tags) {
    std::vector<tag::Tag> all;
    all.reserve(tag_blocks.size() + (tags ? tags->size() : 0));
    if (tags) all.insert(all.end(), tags->begin(), tags->end());
    for (const auto& [t, b] : tag_blocks) all.push_back(t);
    co_await replace_blocks(std::move(all));
  }

  asio::awaitable<void> remove(const TagList& tags) {
    if (tags)
      for (const auto& t : *tags) tag_blocks.erase(t);
    std::vector<tag::Tag> rest;
    rest.reserve(tag_blocks.size());
    for (const auto& [t, b] : tag_blocks) rest.push_back(t);
    co_await replace_blocks(std::move(rest));
  }

  asio::awaitable<void> read(const asio::any_io_executor& ex, const TagList& tags, ReadResults results) {
    if (!tags) co_return;
    auto state = new_block_read_state();
    for (const auto& t : *tags) {
      auto it = tag_blocks.find(t);
      if (it == tag_blocks.end()) {
        (void)co_await results.send(
            ReadResponse{Reading{TagRead{t, unix_millis(*clock), Err{BlockManagerError::not_found_block(t.id)}}}});
        continue;
      }
      // Only this task inserts, so a tag absent here is still absent at the insert.
      if (in_flight->contains(t)) {
        (void)co_await results.send(ReadResponse{OnFlight{t}});
        continue;
      }
      in_flight->insert(t);
      (void)rt::spawn(ex, tags_read_task(t, it->second, state, ReaderContext{transport, in_flight, clock, span}, results));
    }
  }
};

asio::awaitable<void> block_manager_task(Manager m, rt::Receiver<BlockManagerMessage> rx) {
  m.span = MV_INFO_SPAN("Morvane::block_manager", mlog::no_span, "BlockManager");
  const auto ex = co_await asio::this_coro::executor;
  auto [write_tx, write_rx] = rt::unbounded_channel<WriteJob>();
  std::optional<rt::Sender<WriteJob>> writes(std::move(write_tx));
  rt::AbortOnDrop<void> writer(rt::spawn(ex, writer_task(m.transport, m.clock, m.span, std::move(write_rx))));

  while (auto msg = co_await rx.recv()) {
    if (MV_ENABLED("Morvane::block_manager", mlog::Level::Trace))
      MV_TRACE("Morvane::block_manager", m.span, debug_block_manager_message(*msg));
    if (auto* add = std::get_if<Add>(&*msg)) {
      co_await m.add(add->tags);
    } else if (auto* remove = std::get_if<Remove>(&*msg)) {
      co_await m.remove(remove->tags);
    } else if (auto* read = std::get_if<Read>(&*msg)) {
      co_await m.read(ex, read->tags, std::move(read->results));
    } else if (auto* write = std::get_if<Write>(&*msg)) {
      auto it = m.tag_blocks.find(write->tag);
      if (it == m.tag_blocks.end()) {
        write->tx.send(Err{BlockManagerError::not_found_block(write->tag.id)});
      } else {
        writes->try_send(WriteJob{it->second, std::move(write->tag), std::move(write->value), std::move(write->tx)});
      }
    }
  }
  // Writes already taken are carried out and answered before the manager ends.
  writes.reset();
  (void)co_await writer.handle().join();
}

}  // namespace

BlockManagerHandle spawn_block_manager(asio::any_io_executor ex, transport::TransportHandle transport,
                                       const rt::Clock& clock) {
  Manager m;
  m.transport = std::move(transport);
  m.clock = &clock;
  return rt::spawn_actor<BlockManagerMessage>(ex, kBlockManagerMailbox,
                                              [m = std::move(m)](rt::Receiver<BlockManagerMessage> rx) mutable {
                                                return block_manager_task(std::move(m), std::move(rx));
                                              });
}

asio::awaitable<Result<void, BlockManagerMessage>> send_block_manager_message(const BlockManagerHandle& handle,
                                                                              BlockManagerMessage message) {
  co_return co_await handle.send(std::move(message));
}

}  // namespace morvane::block_manager
