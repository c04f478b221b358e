#pragma once
// The transport actor: owns the libplctag tags of every block, reads blocks and single values,
// writes elements and starts the controller listings.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "device/config.hpp"
#include "runtime/actor.hpp"
#include "runtime/mailbox.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/result.hpp"
#include "runtime/task.hpp"
#include "tag/config.hpp"
#include "transport/batch_read.hpp"
#include "transport/error.hpp"
#include "transport/listing.hpp"
#include "plctag/plctag_api.hpp"
#include "transport/tags.hpp"
#include "transport/write.hpp"
#include "types/block.hpp"
#include "types/value.hpp"

namespace morvane::transport {

using plctag::PlcTagApi;
using plctag::PlcTagCallback;

using ReadValueReply = Result<types::PlcValue, TransportError>;

// Every block of the module; the table is rebuilt from it.
struct Set {
  types::BlockList blocks;
};
struct Read {
  types::Block block;
  rt::OneshotSender<ReadReply> tx;
};
// Every block of one read request: each block's reply (BlockReply, with its token) goes to
// `replies` as it comes; the engine gets every read before any is waited for.
struct ReadBlocks {
  std::vector<BlockToRead> blocks;
  rt::Sender<BlockReply> replies;
};
struct Write {
  types::Block block;
  uint32_t index = 0;  // the element's own index in the PLC array; 0 for a single tag
  types::PlcValue value;
  rt::OneshotSender<WriteReply> tx;
  // Fires (or its sender goes) when the requester gives the write up: one not yet started is
  // skipped, one under way is aborted; either way tx goes unanswered. None: never given up.
  std::optional<rt::OneshotReceiver<rt::Unit>> cancel;
};
struct ListTags {
  device::Device device;
  std::optional<std::string> program_name;  // "Program:X", or none for the controller scope
  rt::OneshotSender<ListTagsReply> tx;
};
struct ListUDT {
  device::Device device;
  uint16_t udt_id = 0;
  rt::OneshotSender<ListUdtReply> tx;
};
struct ReadValue {
  device::SharedDevice device;
  tag::DataType plc_tag_type = tag::DataType::Boolean;
  std::string plc_tag_name;
  rt::OneshotSender<ReadValueReply> tx;
};

using TransportMessage = std::variant<Set, Read, ReadBlocks, Write, ListTags, ListUDT, ReadValue>;

std::string debug_transport_message(const TransportMessage& m);

inline constexpr std::size_t kTransportMailbox = 10000;

using TransportHandle = rt::ActorHandle<TransportMessage>;

// Starts the transport task on `ex` over the given libplctag table.
TransportHandle spawn_transport(asio::any_io_executor ex, const PlcTagApi& api);
// The same with the clock that paces the creation retries (it must outlive the task).
TransportHandle spawn_transport(asio::any_io_executor ex, const PlcTagApi& api, const rt::Clock& clock);
// The same over the linked libplctag.
TransportHandle spawn_transport(asio::any_io_executor ex);

// Waits for room in the mailbox. When the transport task has ended the message comes back
// unsent, as the error: the caller decides what that means.
asio::awaitable<Result<void, TransportMessage>> send_transport_message(const TransportHandle& handle,
                                                                       TransportMessage message);

// Aborts the transport task; its table (and every block tag no reader holds) goes with it.
void stop_transport(TransportHandle& handle);

// The receive loop (started by spawn_transport).
asio::awaitable<void> transport_task(TransportContext ctx, rt::Receiver<TransportMessage> rx);

// Handlers of the loop, exposed for tests.
void set_blocks(const TransportContext& ctx, BlockTable& table, const types::BlockList& blocks);
void read_block(const TransportContext& ctx, const BlockTable& table, const types::Block& block,
                rt::OneshotSender<ReadReply> tx);
// The table's entries found by the address of the block a request names: the block manager
// names the same blocks every period. Each entry keeps its block alive; emptied by every Set.
using BlockMemo = std::unordered_map<const types::Block*, std::pair<types::SharedBlock, SharedBlockTag>>;
void read_blocks(const TransportContext& ctx, const BlockTable& table, BlockMemo& memo, std::vector<BlockToRead> blocks,
                 rt::Sender<BlockReply> replies);
void read_plc_value(const TransportContext& ctx, const device::SharedDevice& device, tag::DataType type,
                    const std::string& plc_tag_name, rt::OneshotSender<ReadValueReply> tx);

}  // namespace morvane::transport
