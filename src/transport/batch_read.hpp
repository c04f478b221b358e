#pragma once
// Block reads in batches: every block of a batch has its libplctag read started before any is
// waited for, so the engine can pack them into few requests; one task waits for the whole
// batch and wakes once for whatever completed meanwhile.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "runtime/mailbox.hpp"
#include "runtime/oneshot.hpp"
#include "transport/error.hpp"
#include "transport/tags.hpp"
#include "transport/write.hpp"
#include "types/block.hpp"
#include "types/value.hpp"

namespace morvane::transport {

// A block read's values as one read left them; never null. The transport decodes the block's
// next read into the same storage only once no view of it is left.
using BlockValues = std::shared_ptr<const std::vector<types::PlcValue>>;
using ReadReply = Result<BlockValues, TransportError>;

// Decodes the block's buffer into `bt`'s storage (the caller holds its lock): reused when no
// earlier view of it is held, fresh otherwise, so a held view never changes.
ReadReply decode_block(const PlcTagApi& api, BlockTag& bt, const types::Block& block);

// One block of a batch; `token` comes back with its reply.
struct BlockToRead {
  types::SharedBlock block;
  std::size_t token = 0;
};
struct BlockReply {
  std::size_t token = 0;
  ReadReply reply;
};

// Where the replies of a batch go: a mailbox taking them as they come, or the one reply of a
// batch of one block.
using BatchReplies = std::variant<rt::Sender<BlockReply>, rt::OneshotSender<ReadReply>>;

// One read of one block from the table. Not in the table: NotFoundBlock at once.
struct BatchBlock {
  types::SharedBlock block;
  std::size_t token = 0;
  SharedBlockTag tag;  // null: not in the table
};

// Reads every block of the batch under its tag's lock, each bounded by its device timeout from
// the moment the lock is held (a negative timeout: no bound); a timed-out read is aborted. The
// replies go out as they come; ones not given before the task ends are lost answers.
asio::awaitable<void> batch_read_task(TransportContext ctx, std::vector<BatchBlock> blocks, BatchReplies replies);

}  // namespace morvane::transport
