#include "write_request.hpp"

#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "logger/log.hpp"
#include "runtime/ask.hpp"
#include "runtime/debug.hpp"

#define WR_TARGET "Morvane::write_request"

namespace morvane::write_request {

namespace mlog = morvane::log;

namespace {

template <class T>
types::CastResult<types::PlcValue> from_host(host::CastResult<T> r, const char* word) {
  if (!r) return Err(types::CastError{r.error().debug_string(), word});
  return types::PlcValue(std::in_place_type<T>, std::move(*r));
}

std::string debug_tag_list(const TagList& tags) {
  std::string out = "[";
  if (tags)
    for (std::size_t i = 0; i < tags->size(); ++i) {
      if (i) out += ", ";
      out += tag::debug_tag((*tags)[i]);
    }
  return out + "]";
}

using TagMap = std::unordered_map<std::string, tag::Tag>;

// Carries out one write; no answer on `tx` when the block manager gave none.
asio::awaitable<void> write_tag(const BlockManagerHandle& block_manager, const TagMap& tags, Write w,
                                const mlog::Span& span) {
  auto it = tags.find(w.tag_id);
  if (it == tags.end()) {
    MV_WARN(WR_TARGET, span, "Tag is not present", mlog::field("tag", w.tag_id));
    w.tx.send(Err(WriteError::tag_not_found(std::move(w.tag_id))));
    co_return;
  }
  auto value = cast_write_value(it->second.type, w.value);
  if (!value) {
    w.tx.send(Err(WriteError::from_cast(std::move(value).error())));
    co_return;
  }
  // An ended block manager, or one that let the reply go, leaves the write unanswered.
  auto answer = co_await rt::ask<block_manager::WriteResult>(block_manager, [&](auto tx) {
    return block_manager::BlockManagerMessage{block_manager::Write{it->second, std::move(*value), std::move(tx)}};
  });
  if (!answer) co_return;
  if (*answer) {
    w.tx.send(WriteReply{});
  } else if (answer->error().kind == block_manager::BlockManagerError::Kind::NotFoundBlock) {
    // The block manager no longer holds the tag: a reload took it away after this handler
    // took the write.
    w.tx.send(Err(WriteError::tag_not_found(std::move(w.tag_id))));
  } else {
    w.tx.send(Err(WriteError::from_block_manager(std::move(*answer).error())));
  }
}

asio::awaitable<void> write_request_task(rt::Receiver<WriteRequestMessage> rx, BlockManagerHandle block_manager) {
  const mlog::Span span = MV_INFO_SPAN(WR_TARGET, mlog::no_span, "WriteRequest");
  TagMap tags;
  while (auto msg = co_await rx.recv()) {
    MV_TRACE(WR_TARGET, span, debug_write_request_message(*msg));
    if (auto* add = std::get_if<Add>(&*msg)) {
      if (add->tags)
        for (const auto& t : *add->tags) tags.insert_or_assign(t.id, t);
    } else if (auto* remove = std::get_if<Remove>(&*msg)) {
      if (remove->tags)
        for (const auto& t : *remove->tags) tags.erase(t.id);
    } else {
      co_await write_tag(block_manager, tags, std::move(std::get<Write>(*msg)), span);
    }
  }
}

}  // namespace

std::string WriteError::to_string() const {
  switch (kind) {
    case Kind::BlockManager: return "Block manager " + block_manager.to_string();
    case Kind::TagNotFound: return "Tag not found " + tag_id;
    case Kind::Cast: return types::to_string(cast);
  }
  return {};
}

std::string debug_write_request_message(const WriteRequestMessage& m) {
  if (auto* add = std::get_if<Add>(&m)) return "Add(" + debug_tag_list(add->tags) + ")";
  if (auto* remove = std::get_if<Remove>(&m)) return "Remove(" + debug_tag_list(remove->tags) + ")";
  const auto& w = std::get<Write>(m);
  return fmt::format("Write {{ tag_id: {}, value: {}, tx: {} }}", host::debug_quoted(w.tag_id),
                     host::debug_string(w.value), rt::debug_sender(w.tx));
}

types::CastResult<types::PlcValue> cast_write_value(tag::DataType type, const host::TagValue& value) {
  using tag::DataType;
  // The host's integer casts refuse NaN, so a NaN never reaches a PLC as 0.
  switch (type) {
    case DataType::Boolean: return from_host(host::tag_value_to_bool(value), "bool");
    case DataType::UInt8: return from_host(host::tag_value_to_u8(value), "u8");
    case DataType::Int8: return from_host(host::tag_value_to_i8(value), "i8");
    case DataType::UInt16: return from_host(host::tag_value_to_u16(value), "u16");
    case DataType::Int16: return from_host(host::tag_value_to_i16(value), "i16");
    case DataType::UInt32: return from_host(host::tag_value_to_u32(value), "u32");
    case DataType::Int32: return from_host(host::tag_value_to_i32(value), "i32");
    case DataType::UInt64: return from_host(host::tag_value_to_u64(value), "u64");
    case DataType::Int64: return from_host(host::tag_value_to_i64(value), "i64");
    case DataType::Float32: return from_host(host::tag_value_to_f32(value), "f32");
    case DataType::Double64: return from_host(host::tag_value_to_f64(value), "f64");
    case DataType::String: return from_host(host::tag_value_to_string(value), "string");
    case DataType::String2: return from_host(host::tag_value_to_string(value), "string2");
    case DataType::ShortString: return from_host(host::tag_value_to_string(value), "short_string");
  }
  return Err(types::CastError{host::debug_string(value), "unknown"});
}

WriteRequestHandle spawn_write_request(asio::any_io_executor ex, BlockManagerHandle block_manager) {
  return rt::spawn_actor<WriteRequestMessage>(
      ex, kWriteRequestMailbox, [block_manager = std::move(block_manager)](rt::Receiver<WriteRequestMessage> rx) {
        return write_request_task(std::move(rx), block_manager);
      });
}

}  // namespace morvane::write_request
