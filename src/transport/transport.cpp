#include "transport/transport.hpp"

#include <fmt/format.h>

#include "transport/decode.hpp"
#include "runtime/debug.hpp"
#include "runtime/time.hpp"

namespace morvane::transport {

namespace {

asio::awaitable<void> value_reader_task(TransportContext ctx, std::chrono::nanoseconds timeout, PlcTag tag,
                                        tag::DataType type, TextLayout layout, rt::OneshotSender<ReadValueReply> tx) {
  auto r = co_await read_tag_within(tag, timeout);
  ReadValueReply reply = Err{TransportError::timeout()};
  if (r.outcome == OpOutcome::Failed) reply = Err{TransportError::codec(tag_error_text(*ctx.api, r.status))};
  else if (r.outcome == OpOutcome::Done) reply = decode_single_value(*ctx.api, tag->id(), type, layout);
  tx.send(std::move(reply));
  tag.reset();
}

// A write with the table entry it needs, looked up when the transport took it.
struct WriteJob {
  BlockTable table;
  Write write;
};

// Element writes one at a time, in arrival order, off the receive loop: a silent PLC holds up
// only the writes queued behind it.
asio::awaitable<void> element_writer_task(TransportContext ctx, rt::Receiver<WriteJob> rx) {
  while (auto job = co_await rx.recv()) {
    auto& w = job->write;
    auto run = write_block_element(ctx, job->table, std::move(w.block), w.index, std::move(w.value), std::move(w.tx));
    if (!w.cancel) {
      co_await std::move(run);
    } else if (w.cancel->is_pending()) {
      (void)co_await rt::unless(std::move(run), w.cancel->recv());
    }
  }
}

}  // namespace

std::string debug_transport_message(const TransportMessage& m) {
  return std::visit(
      [](const auto& msg) -> std::string {
        using M = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<M, Set>) {
          std::vector<std::string> blocks;
          if (msg.blocks)
            for (const auto& b : *msg.blocks) blocks.push_back(types::debug_block(b));
          return fmt::format("Set([{}])", fmt::join(blocks, ", "));
        } else if constexpr (std::is_same_v<M, Read>) {
          return fmt::format("Read {{ block: {}, tx: {} }}", types::debug_block(msg.block), rt::debug_sender(msg.tx));
        } else if constexpr (std::is_same_v<M, ReadBlocks>) {
          std::vector<std::string> blocks;
          for (const auto& b : msg.blocks)
            blocks.push_back(b.block ? types::debug_block(*b.block) : std::string("None"));
          return fmt::format("ReadBlocks {{ blocks: [{}], replies: Sender {{ closed: {} }} }}", fmt::join(blocks, ", "),
                             msg.replies.is_closed());
        } else if constexpr (std::is_same_v<M, Write>) {
          return fmt::format("Write {{ block: {}, index: {}, value: {}, tx: {} }}", types::debug_block(msg.block),
                             msg.index, types::debug_plc_value(msg.value), rt::debug_sender(msg.tx));
        } else if constexpr (std::is_same_v<M, ListTags>) {
          return fmt::format("ListTags {{ device: {}, program_name: {}, tx: {} }}", device::debug_device(msg.device),
                             rt::debug_optional(msg.program_name, types::debug_quote), rt::debug_sender(msg.tx));
        } else if constexpr (std::is_same_v<M, ListUDT>) {
          return fmt::format("ListUDT {{ device: {}, udt_id: {}, tx: {} }}", device::debug_device(msg.device),
                             msg.udt_id, rt::debug_sender(msg.tx));
        } else {
          return fmt::format("ReadValue {{ device: {}, plc_tag_type: {}, plc_tag_name: {}, tx: {} }}",
                             msg.device ? device::debug_device(*msg.device) : std::string("None"),
                             tag::debug_data_type(msg.plc_tag_type), types::debug_quote(msg.plc_tag_name),
                             rt::debug_sender(msg.tx));
        }
      },
      m);
}

void set_blocks(const TransportContext& ctx, BlockTable& table, const types::BlockList& blocks) {
  // Tags still held by running reads live on until those reads let go.
  table.clear();
  if (!blocks) return;
  for (const auto& b : *blocks) {
    if (table.contains(b)) continue;
    auto tag = create_block_tag(ctx, b);
    if (!tag) continue;
    auto bt = std::make_shared<BlockTag>(std::move(*tag));
    bt->retry = first_creation_retry(ctx, b);
    table.emplace(b, std::move(bt));
  }
}

void read_block(const TransportContext& ctx, const BlockTable& table, const types::Block& block,
                rt::OneshotSender<ReadReply> tx) {
  auto it = table.find(block);
  if (it == table.end()) {
    tx.send(Err{TransportError::not_found_block(block.plc_tag_name)});
    return;
  }
  std::vector<BatchBlock> batch;
  batch.push_back(BatchBlock{std::make_shared<const types::Block>(block), 0, it->second});
  rt::spawn(ctx.ex, batch_read_task(ctx, std::move(batch), BatchReplies(std::move(tx))));
}

void read_blocks(const TransportContext& ctx, const BlockTable& table, BlockMemo& memo, std::vector<BlockToRead> blocks,
                 rt::Sender<BlockReply> replies) {
  std::vector<BatchBlock> batch;
  batch.reserve(blocks.size());
  for (auto& b : blocks) {
    if (!b.block) continue;
    auto m = memo.find(b.block.get());
    if (m == memo.end()) {
      SharedBlockTag tag;
      if (auto it = table.find(*b.block); it != table.end()) tag = it->second;
      m = memo.emplace(b.block.get(), std::pair{b.block, std::move(tag)}).first;
    }
    batch.push_back(BatchBlock{std::move(b.block), b.token, m->second.second});
  }
  if (batch.empty()) return;
  rt::spawn(ctx.ex, batch_read_task(ctx, std::move(batch), BatchReplies(std::move(replies))));
}

void read_plc_value(const TransportContext& ctx, const device::SharedDevice& device, tag::DataType type,
                    const std::string& plc_tag_name, rt::OneshotSender<ReadValueReply> tx) {
  if (!device) {
    tx.send(Err{TransportError::codec("no device")});
    return;
  }
  auto tag = create_value_tag(ctx, *device, plc_tag_name);
  if (!tag) {
    tx.send(Err{std::move(tag).error()});
    return;
  }
  rt::spawn(ctx.ex, value_reader_task(ctx, device->timeout.to_chrono(), std::move(*tag), type,
                                      text_layout(device->plc.family), std::move(tx)));
}

asio::awaitable<void> transport_task(TransportContext ctx, rt::Receiver<TransportMessage> rx) {
  ctx.span = MV_INFO_SPAN("Morvane::transport", log::no_span, "Transport");
  BlockTable table;
  BlockMemo memo;
  auto [write_tx, write_rx] = rt::unbounded_channel<WriteJob>();
  std::optional<rt::Sender<WriteJob>> writes(std::move(write_tx));
  rt::AbortOnDrop<void> writer(rt::spawn(ctx.ex, element_writer_task(ctx, std::move(write_rx))));
  while (auto msg = co_await rx.recv()) {
    if (MV_ENABLED("Morvane::transport", log::Level::Trace))
      MV_TRACE("Morvane::transport", ctx.span, debug_transport_message(*msg));
    if (auto* m = std::get_if<Set>(&*msg)) {
      set_blocks(ctx, table, m->blocks);
      memo.clear();
    } else if (auto* m = std::get_if<Read>(&*msg)) {
      read_block(ctx, table, m->block, std::move(m->tx));
    } else if (auto* m = std::get_if<ReadBlocks>(&*msg)) {
      read_blocks(ctx, table, memo, std::move(m->blocks), std::move(m->replies));
    } else if (auto* m = std::get_if<Write>(&*msg)) {
      WriteJob job{BlockTable{}, std::move(*m)};
      if (auto it = table.find(job.write.block); it != table.end()) job.table.emplace(it->first, it->second);
      writes->try_send(std::move(job));
    } else if (auto* m = std::get_if<ListTags>(&*msg)) {
      rt::spawn(ctx.ex, list_tags_task(ctx, std::move(m->device), std::move(m->program_name), std::move(m->tx)));
    } else if (auto* m = std::get_if<ListUDT>(&*msg)) {
      rt::spawn(ctx.ex, read_udt_task(ctx, std::move(m->device), m->udt_id, std::move(m->tx)));
    } else if (auto* m = std::get_if<ReadValue>(&*msg)) {
      read_plc_value(ctx, m->device, m->plc_tag_type, m->plc_tag_name, std::move(m->tx));
      m->device.reset();
    }
  }
  // Writes already taken are carried out and answered before the transport ends.
  writes.reset();
  (void)co_await writer.handle().join();
}

TransportHandle spawn_transport(asio::any_io_executor ex, const PlcTagApi& api) {
  return spawn_transport(std::move(ex), api, rt::SystemClock::instance());
}

TransportHandle spawn_transport(asio::any_io_executor ex, const PlcTagApi& api, const rt::Clock& clock) {
  TransportContext ctx{&api, ex, log::no_span, &clock};
  return rt::spawn_actor<TransportMessage>(ex, kTransportMailbox, [ctx](rt::Receiver<TransportMessage> rx) {
    return transport_task(ctx, std::move(rx));
  });
}

asio::awaitable<Result<void, TransportMessage>> send_transport_message(const TransportHandle& handle,
                                                                       TransportMessage message) {
  co_return co_await handle.send(std::move(message));
}

void stop_transport(TransportHandle& handle) {
  handle.abort();
  handle.release();
}

}  // namespace morvane::transport
