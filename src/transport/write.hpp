#pragma once
// Element writes: one value into one element of a block, read-modify-write through libplctag.
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/oneshot.hpp"
#include "runtime/result.hpp"
#include "transport/decode.hpp"
#include "transport/error.hpp"
#include "transport/plc_tag.hpp"
#include "transport/tags.hpp"
#include "types/block.hpp"
#include "types/value.hpp"

namespace morvane::transport {

// A block's libplctag tag behind its lock; shared by the table and the readers and writers at work.
struct BlockTag {
  explicit BlockTag(PlcTag t) : tag(std::move(t)) {}
  // One holder at a time, waiters in the order they asked.
  rt::AsyncMutex lock;
  PlcTag tag;
  CreationRetry retry;  // under the lock, as the tag
  // The last read's values, under the lock; readers get them as BlockValues.
  std::shared_ptr<std::vector<types::PlcValue>> values;
};
using SharedBlockTag = std::shared_ptr<BlockTag>;
using BlockTable = std::unordered_map<types::Block, SharedBlockTag, types::BlockHash>;

using WriteReply = Result<void, TransportError>;

// The element's PLC tag name: the block's name with its last bracket pair (the one the block
// appended) holding `index`; on a PCCC family the element number after the last ':' replaced
// (N7:10 -> N7:12). Nothing when the name has no such part.
std::optional<std::string> element_tag_name(const std::string& block_name, uint32_t index, bool pccc = false);

// Puts a value into a tag's buffer at offset 0; returns the libplctag status (0 done).
using BufferSetter = std::function<int(const PlcTagApi&, int32_t)>;

// Casts the value to the element type and encodes it (texts in the encoding and layout their
// reader decodes). Failures are Write errors; nothing has touched the PLC yet.
Result<BufferSetter, TransportError> prepare_element_value(tag::DataType type, types::PlcValue value,
                                                           TextLayout layout = TextLayout::Native);

// Text writers over already encoded bytes; the result is a libplctag status (0 done).
int write_short_string(const PlcTagApi& api, int32_t tag, const std::string& bytes, uint32_t offset);
int write_u16_prefixed_string(const PlcTagApi& api, int32_t tag, const std::string& bytes, uint32_t offset);
// A PCCC ST element in place: the count, the characters swapped in pairs, zeros to the end of
// the element (or of the buffer). The buffer keeps its size: a PCCC tag whose size was cut fails
// every later read with a real libplctag. OUT_OF_BOUNDS when the text does not fit the buffer.
int write_pccc_string(const PlcTagApi& api, int32_t tag, const std::string& bytes, uint32_t offset);

// Runs the whole write and answers on tx. Each PLC operation is bounded by the device timeout.
asio::awaitable<void> write_block_element(const TransportContext& ctx, const BlockTable& table, types::Block block,
                                          uint32_t index, types::PlcValue value, rt::OneshotSender<WriteReply> tx);

}  // namespace morvane::transport
