#include "transport/write.hpp"

#include <fmt/format.h>

#include "schema/utf8.hpp"
#include "transport/attributes.hpp"
#include "transport/decode.hpp"

namespace morvane::transport {

using tag::DataType;
using types::PlcValue;

// Text after the replaced part is kept. With index 3, "Line[2].Motor[0]" becomes
// "Line[2].Motor[3]", since the search runs from the right and leaves earlier brackets alone; in
// the PCCC form "T4:0.ACC" becomes "T4:3.ACC".
std::optional<std::string> element_tag_name(const std::string& name, uint32_t index, bool pccc) {
  if (pccc) {
    const size_t colon = name.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    size_t end = colon + 1;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    // At least one digit must follow the colon: "N7:" gives nothing rather than a made-up address.
    if (end == colon + 1) return std::nullopt;
    return fmt::format("{}{}{}", name.substr(0, colon + 1), index, name.substr(end));
  }
  const size_t open = name.rfind('[');
  if (open == std::string::npos) return std::nullopt;
  // The search starts at the opening bracket, so a ']' from an earlier pair cannot be matched.
  const size_t close = name.find(']', open);
  if (close == std::string::npos) return std::nullopt;
  return fmt::format("{}[{}]{}", name.substr(0, open), index, name.substr(close + 1));
}

namespace {

// The bytes a text element holds: ISO 8859-1 for String and ShortString, UTF-16LE for String2
// (the layouts their readers decode).
Result<std::string, TransportError> encode_text(DataType type, const std::string& text, TextLayout layout) {
  // Works on code points, not UTF-8 bytes, so the limits below apply to characters and then to the
  // encoded size.
  auto cps = schema::utf8::decode(text);
  if (!cps) return Err{TransportError::write("text is not valid UTF-8")};
  const bool pccc = layout == TextLayout::PcccString;
  // A PCCC string holds one byte per character whatever the data type, so even String2 is encoded
  // as single bytes there.
  const bool utf16 = type == DataType::String2 && !pccc;
  // No surrogate pairs are produced, so UTF-16 text stops at U+FFFF: U+20AC fits, U+1F600 is
  // refused. The one-byte encodings stop at U+00FF.
  const uint32_t max_cp = utf16 ? 0xFFFF : 0xFF;
  std::string bytes;
  bytes.reserve(cps->size() * (utf16 ? 2 : 1));
  for (char32_t c : *cps) {
    const auto cp = static_cast<uint32_t>(c);
    if (cp > max_cp)
      return Err{TransportError::write(
          fmt::format("character U+{:04X} cannot be written to a {} element", cp,
                      pccc ? "PCCC string" : tag::format_data_type(type)))};
    // Low byte first: U+20AC becomes AC 20. In the one-byte encodings the check above has already
    // made the high part zero.
    bytes += static_cast<char>(cp & 0xFF);
    if (utf16) bytes += static_cast<char>(cp >> 8);
  }
  if (pccc && bytes.size() > kPcccStringCapacity)
    return Err{TransportError::write(
        fmt::format("text of {} bytes does not fit a PCCC string element of {}", bytes.size(), kPcccStringCapacity))};
  // The largest count the length prefix can hold, one byte for ShortString and two for the others.
  // It counts encoded bytes, so a String2 text may have at most 32767 characters.
  const size_t limit = type == DataType::ShortString ? 255 : 65535;
  if (bytes.size() > limit)
    return Err{TransportError::write(fmt::format("text of {} bytes does not fit the length field of a {} element",
                                                 bytes.size(), tag::format_data_type(type)))};
  return bytes;
}

template <class T>
using SetFn = int (*)(int32_t, int, T);

// Binds a cast value to the PlcTagApi entry that stores it. T is shared by both arguments, so the
// cast type and the setter's parameter type must agree or the call does not compile. The closure
// captures the value and a member pointer but no api table; that is passed in when the closure
// runs.
template <class T>
Result<BufferSetter, TransportError> setter(types::CastResult<T> r, SetFn<T> PlcTagApi::*fn) {
  if (!r) return Err{TransportError::write(fmt::format("casting from {} to {}", r.error().from, r.error().to))};
  const T v = *r;
  return BufferSetter([v, fn](const PlcTagApi& api, int32_t tag) { return (api.*fn)(tag, 0, v); });
}

// Encodes at once rather than inside the closure, so unsuitable text fails before a tag is
// involved. The closure owns the encoded bytes and can outlive the value they came from.
Result<BufferSetter, TransportError> text_setter(DataType type, types::CastResult<std::string> r, TextLayout layout) {
  if (!r) return Err{TransportError::write(fmt::format("casting from {} to {}", r.error().from, r.error().to))};
  auto bytes = encode_text(type, *r, layout);
  if (!bytes) return Err{std::move(bytes).error()};
  if (layout == TextLayout::PcccString)
    return BufferSetter([b = std::move(*bytes)](const PlcTagApi& api, int32_t tag) { return write_pccc_string(api, tag, b, 0); });
  const bool short_string = type == DataType::ShortString;
  return BufferSetter([b = std::move(*bytes), short_string](const PlcTagApi& api, int32_t tag) {
    return short_string ? write_short_string(api, tag, b, 0) : write_u16_prefixed_string(api, tag, b, 0);
  });
}

// Stores a length prefix of one or two bytes and then the text. At offset 0 with a two-byte
// prefix, "abc" resizes the buffer to 5, puts the count 3 at byte 0 and the characters at byte 2.
int write_text(const PlcTagApi& api, int32_t tag, const std::string& bytes, uint32_t offset, uint32_t prefix) {
  const int n = static_cast<int>(bytes.size());
  const int off = static_cast<int>(offset);
  const int resized = api.set_size(tag, n + static_cast<int>(prefix));
  // Just a negative result is an error here; unlike the setters below, a successful resize need
  // not return PLCTAG_STATUS_OK.
  if (resized < 0) return resized;
  const int rc = prefix == 1 ? api.set_uint8(tag, off, static_cast<uint8_t>(n))
                             : api.set_uint16(tag, off, static_cast<uint16_t>(n));
  if (rc != PLCTAG_STATUS_OK) return rc;
  // An empty text is complete once its zero count is stored.
  if (n == 0) return PLCTAG_STATUS_OK;
  const int size = api.get_size(tag);
  if (size < 0) return size;
  const int room = size - off - static_cast<int>(prefix);
  if (room <= 0) return PLCTAG_STATUS_OK;
  // set_raw_bytes takes a non-const pointer, so it gets a private copy instead of the caller's
  // bytes.
  std::string copy = bytes.substr(0, static_cast<size_t>(std::min(n, room)));
  return api.set_raw_bytes(tag, off + static_cast<int>(prefix), reinterpret_cast<uint8_t*>(copy.data()),
                           static_cast<int>(copy.size()));
}

}  // namespace

int write_short_string(const PlcTagApi& api, int32_t tag, const std::string& bytes, uint32_t offset) {
  return write_text(api, tag, bytes, offset, 1);
}
int write_u16_prefixed_string(const PlcTagApi& api, int32_t tag, const std::string& bytes, uint32_t offset) {
  return write_text(api, tag, bytes, offset, 2);
}

int write_pccc_string(const PlcTagApi& api, int32_t tag, const std::string& bytes, uint32_t offset) {
  const int size = api.get_size(tag);
  if (size < 0) return size;
  // The element ends at its full size or at the end of the buffer, whichever comes first. The sum
  // is done in 64 bits so that a large offset cannot wrap.
  const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(offset) + kPcccStringBytes, static_cast<uint64_t>(size));
  // The count is rounded up to an even number for the bounds check because characters are swapped
  // in pairs: the fifth of five characters lands at byte 5, so six bytes are needed.
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  // The words up to the last character must be in the buffer.
  if (n > kPcccStringCapacity || static_cast<uint64_t>(offset) + 2 + ((n + 1) & ~1u) > end) return PLCTAG_ERR_OUT_OF_BOUNDS;
  const int off = static_cast<int>(offset);
  const int rc = api.set_uint16(tag, off, static_cast<uint16_t>(n));
  if (rc != PLCTAG_STATUS_OK) return rc;
  // The bounds check guarantees end is at least offset + 2, so this subtraction cannot go below
  // zero. The zero fill clears what a longer earlier text left behind.
  std::vector<uint8_t> words(static_cast<size_t>(end - offset - 2), 0);
  if (words.empty()) return PLCTAG_STATUS_OK;
  // Flipping the lowest bit of the index swaps each pair: "ABC" is stored as B, A, 0, C.
  for (uint32_t i = 0; i < n; ++i) words[i ^ 1u] = static_cast<uint8_t>(bytes[i]);
  return api.set_raw_bytes(tag, off + 2, words.data(), static_cast<int>(words.size()));
}

// Picks the cast and the buffer setter by the element type, not by the type the value arrives
// with. The layout matters to the three text types alone.
Result<BufferSetter, TransportError> prepare_element_value(DataType type, PlcValue v, TextLayout layout) {
  switch (type) {
    case DataType::Boolean: {
      auto b = types::plc_value_to_bool(std::move(v));
      // A failed cast is passed through setter so that it gets the same error text as the other
      // types.
      if (!b) return setter<uint8_t>(Err{b.error()}, &PlcTagApi::set_uint8);
      return setter<uint8_t>(static_cast<uint8_t>(*b ? 1 : 0), &PlcTagApi::set_uint8);
    }
    case DataType::UInt8: return setter(types::plc_value_to_u8(std::move(v)), &PlcTagApi::set_uint8);
    case DataType::Int8: return setter(types::plc_value_to_i8(std::move(v)), &PlcTagApi::set_int8);
    case DataType::UInt16: return setter(types::plc_value_to_u16(std::move(v)), &PlcTagApi::set_uint16);
    case DataType::Int16: return setter(types::plc_value_to_i16(std::move(v)), &PlcTagApi::set_int16);
    case DataType::UInt32: return setter(types::plc_value_to_u32(std::move(v)), &PlcTagApi::set_uint32);
    case DataType::Int32: return setter(types::plc_value_to_i32(std::move(v)), &PlcTagApi::set_int32);
    case DataType::UInt64: return setter(types::plc_value_to_u64(std::move(v)), &PlcTagApi::set_uint64);
    case DataType::Int64: return setter(types::plc_value_to_i64(std::move(v)), &PlcTagApi::set_int64);
    case DataType::Float32: return setter(types::plc_value_to_f32(std::move(v)), &PlcTagApi::set_float32);
    case DataType::Double64: return setter(types::plc_value_to_f64(std::move(v)), &PlcTagApi::set_float64);
    case DataType::String: return text_setter(type, types::plc_value_to_string8(std::move(v)), layout);
    case DataType::String2: return text_setter(type, types::plc_value_to_string16(std::move(v)), layout);
    case DataType::ShortString: return text_setter(type, types::plc_value_to_short_string(std::move(v)), layout);
  }
  // Reached when type matches none of the cases above.
  return Err{TransportError::write("unsupported data type")};
}

namespace {

// Steps under the tag's lock: read, set, write, each bounded by the device timeout.
asio::awaitable<WriteReply> locked_write(const TransportContext& ctx, const SharedBlockTag& bt,
                                         const BufferSetter& put, std::chrono::nanoseconds timeout) {
  // Held until the coroutine returns, so no other holder of this lock can touch the buffer between
  // the read, the change and the write.
  auto guard = co_await bt->lock.lock();
  // The buffer must hold the PLC's current data before one value in it is replaced; if this read
  // fails, nothing is written.
  auto read = co_await read_tag_within(bt->tag, timeout);
  if (read.outcome == OpOutcome::TimedOut) co_return Err{TransportError::timeout()};
  if (read.outcome == OpOutcome::Failed) co_return Err{TransportError::write(tag_error_text(*ctx.api, read.status))};

  const int st = put(*ctx.api, bt->tag->id());
  // The setter changes the local buffer alone, so a failure here ends the request with the PLC
  // untouched.
  if (st != PLCTAG_STATUS_OK) {
    MV_ERROR("Morvane::transport", ctx.span, "Unexpected fail setting write value.");
    co_return Err{TransportError::codec(tag_error_text(*ctx.api, st))};
  }

  auto written = co_await write_tag_within(bt->tag, timeout);
  // A timeout can show up as the outcome of the bounded wait or as libplctag's own status; both
  // give the requester the same timeout error.
  if (written.outcome == OpOutcome::TimedOut || written.status == PLCTAG_ERR_TIMEOUT)
    co_return Err{TransportError::timeout()};
  if (written.outcome == OpOutcome::Failed)
    co_return Err{TransportError::write(tag_error_text(*ctx.api, written.status))};
  co_return ok();
}

}  // namespace

asio::awaitable<void> write_block_element(const TransportContext& ctx, const BlockTable& table, types::Block block,
                                          uint32_t index, PlcValue value, rt::OneshotSender<WriteReply> tx) {
  SharedBlockTag bt;
  std::optional<types::Block> element;
  if (!block.struct_type.is_array()) {
    auto it = table.find(block);
    if (it == table.end()) {
      tx.send(Err{TransportError::not_found_block(block.plc_tag_name)});
      co_return;
    }
    bt = it->second;
  } else {
    auto name = element_tag_name(block.plc_tag_name, index, block.device && device::is_pccc(block.device->plc.family));
    if (!name) {
      tx.send(Err{TransportError::write(fmt::format("Tag {} is not an array", block.plc_tag_name))});
      co_return;
    }
    element = block;
    element->plc_tag_name = std::move(*name);
    element->dimension = types::Dimension{index, index};
  }

  auto put = prepare_element_value(block.type, std::move(value),
                                   block.device ? text_layout(block.device->plc.family) : TextLayout::Native);
  if (!put) {
    tx.send(Err{std::move(put).error()});
    co_return;
  }

  if (element) {
    if (auto bad = check_tag_name(element->plc_tag_name)) {
      tx.send(Err{TransportError::codec(std::move(*bad))});
      co_return;
    }
    auto tag = create_block_tag(ctx, *element);
    if (!tag) {
      tx.send(Err{TransportError::write("Error creating tag")});
      co_return;
    }
    bt = std::make_shared<BlockTag>(std::move(*tag));
  }

  const auto timeout = block.device ? block.device->timeout.to_chrono() : std::chrono::nanoseconds(0);
  WriteReply reply = co_await locked_write(ctx, bt, *put, timeout);
  // An element tag has no other holder: it is destroyed here, before the answer.
  bt.reset();
  tx.send(std::move(reply));
}

}  // namespace morvane::transport
