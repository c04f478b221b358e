#include "transport/decode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <limits>
#include <span>

#include "schema/utf8.hpp"
#include "transport/attributes.hpp"

namespace morvane::transport {

namespace {

using tag::DataType;

int as_int(uint32_t offset) { return static_cast<int>(offset); }

// A getter result equal to its marker is decided by the tag's status.
template <class T>
Result<T, int> checked(const PlcTagApi& api, int32_t tag, T v, bool is_marker) {
  if (!is_marker) return v;
  const int st = api.status(tag);
  if (st == PLCTAG_STATUS_OK) return v;
  return Err{st};
}

// A text's bytes sit on the stack up to this size (a short string's most, well past the usual
// 82 characters); only longer ones take them from the heap.
constexpr uint32_t kStackTextBytes = 256;

// The L bytes at `data` as far as the buffer holds them, the rest zero, in `small` when they fit.
Result<std::span<const uint8_t>, int> read_clipped(const PlcTagApi& api, int32_t tag, uint32_t data, uint32_t len,
                                                   std::array<uint8_t, kStackTextBytes>& small,
                                                   std::vector<uint8_t>& large) {
  uint8_t* bytes = small.data();
  if (len <= small.size()) {
    std::fill_n(bytes, len, uint8_t{0});
  } else {
    large.assign(len, 0);
    bytes = large.data();
  }
  const int size = api.get_size(tag);
  if (size < 0) return Err{size};
  if (static_cast<uint64_t>(data) < static_cast<uint64_t>(size)) {
    const uint32_t n = std::min<uint32_t>(len, static_cast<uint32_t>(size) - data);
    if (n > 0) {
      const int rc = api.get_raw_bytes(tag, as_int(data), bytes, static_cast<int>(n));
      if (rc != PLCTAG_STATUS_OK) return Err{rc};
    }
  }
  return std::span<const uint8_t>(bytes, len);
}

Result<uint32_t, int> read_length(const PlcTagApi& api, int32_t tag, uint32_t offset, bool one_byte) {
  if (one_byte) {
    const uint8_t v = api.get_uint8(tag, as_int(offset));
    auto r = checked<uint8_t>(api, tag, v, v == UINT8_MAX);
    if (!r) return Err{r.error()};
    return static_cast<uint32_t>(*r);
  }
  auto r = get_u16_checked(api, tag, offset);
  if (!r) return Err{r.error()};
  return static_cast<uint32_t>(*r);
}

enum class Layout { Short, Counted, Utf16 };

// Appends the element's text to `text`; gives the stored length.
Result<uint32_t, int> read_string_into(const PlcTagApi& api, int32_t tag, uint32_t offset, Layout layout,
                                       std::string& text) {
  const bool one_byte = layout == Layout::Short;
  auto len = read_length(api, tag, offset, one_byte);
  if (!len) return Err{len.error()};
  if (*len == 0) return *len;
  std::array<uint8_t, kStackTextBytes> small;
  std::vector<uint8_t> large;
  auto bytes = read_clipped(api, tag, offset + (one_byte ? 1 : 2), *len, small, large);
  if (!bytes) return Err{bytes.error()};
  const auto b = *bytes;
  if (layout != Layout::Utf16) {
    for (uint8_t c : b) schema::utf8::append(text, c);
    return *len;
  }
  for (size_t i = 0; i < b.size(); i += 2) {
    if (i + 1 >= b.size()) return Err{PLCTAG_ERR_OUT_OF_BOUNDS};
    if (b[i + 1] >= 0xD8 && b[i + 1] <= 0xDF) return Err{PLCTAG_ERR_BAD_DATA};
    schema::utf8::append(text, static_cast<char32_t>(b[i] | (b[i + 1] << 8)));
  }
  return *len;
}

Result<StringElement, int> read_string(const PlcTagApi& api, int32_t tag, uint32_t offset, Layout layout) {
  StringElement out;
  auto stored = read_string_into(api, tag, offset, layout, out.text);
  if (!stored) return Err{stored.error()};
  out.stored = *stored;
  return out;
}

// Appends the PCCC element's text; gives its count as stored.
Result<uint32_t, int> read_pccc_string_into(const PlcTagApi& api, int32_t tag, uint32_t offset, std::string& text) {
  auto count = get_u16_checked(api, tag, offset);
  if (!count) return Err{count.error()};
  const uint32_t n = std::min<uint32_t>(*count, kPcccStringCapacity);
  if (n == 0) return uint32_t{*count};
  // The words up to the last character, as far as the buffer holds them.
  std::array<uint8_t, kStackTextBytes> small;
  std::vector<uint8_t> large;
  auto bytes = read_clipped(api, tag, offset + 2, (n + 1) & ~1u, small, large);
  if (!bytes) return Err{bytes.error()};
  for (uint32_t i = 0; i < n; ++i) schema::utf8::append(text, (*bytes)[i ^ 1u]);
  return uint32_t{*count};
}

// The slot as an empty text, keeping the storage of a text it held.
std::string& text_slot(PlcValue& slot) {
  if (auto* s = std::get_if<std::string>(&slot)) {
    s->clear();
    return *s;
  }
  return slot.emplace<std::string>();
}

template <class T, class Getter>
Result<void, int> number(const PlcTagApi& api, int32_t tag, uint32_t& offset, Getter get, T marker, PlcValue& slot) {
  const T v = get(tag, as_int(offset));
  auto r = checked<T>(api, tag, v, v == marker);
  if (!r) return Err{r.error()};
  offset += sizeof(T);
  slot.emplace<T>(*r);
  return ok();
}

// Floats: libplctag's failure value is the smallest positive normal; the most negative finite
// value is treated as a marker too. Either way plc_tag_status decides.
template <class F, class Getter>
Result<void, int> floating(const PlcTagApi& api, int32_t tag, uint32_t& offset, Getter get, PlcValue& slot) {
  const F v = get(tag, as_int(offset));
  const bool marker = v == std::numeric_limits<F>::min() || v == std::numeric_limits<F>::lowest();
  auto r = checked<F>(api, tag, v, marker);
  if (!r) return Err{r.error()};
  offset += sizeof(F);
  slot.emplace<F>(*r);
  return ok();
}

Result<void, int> string_element(const PlcTagApi& api, int32_t tag, uint32_t& offset, Layout layout,
                                 PlcValue& slot) {
  auto stored = read_string_into(api, tag, offset, layout, text_slot(slot));
  if (!stored) return Err{stored.error()};
  offset += (layout == Layout::Short ? 1 : 2) + *stored;
  return ok();
}

bool is_text(DataType t) { return t == DataType::String || t == DataType::String2 || t == DataType::ShortString; }

// One element at offset (advanced past it) into `slot`, or the failing status. A slot already of
// the element's kind is overwritten in place.
Result<void, int> read_element_into(const PlcTagApi& api, int32_t tag, DataType type, uint32_t& offset,
                                    TextLayout layout, PlcValue& slot) {
  if (layout == TextLayout::PcccString && is_text(type)) {
    auto r = read_pccc_string_into(api, tag, offset, text_slot(slot));
    if (!r) return Err{r.error()};
    offset += kPcccStringBytes;
    return ok();
  }
  switch (type) {
    case DataType::Boolean: {
      const uint8_t v = api.get_uint8(tag, as_int(offset));
      auto r = checked<uint8_t>(api, tag, v, v == UINT8_MAX);
      if (!r) return Err{r.error()};
      offset += 1;
      slot.emplace<bool>(*r != 0);
      return ok();
    }
    case DataType::UInt8: return number<uint8_t>(api, tag, offset, api.get_uint8, UINT8_MAX, slot);
    case DataType::Int8: return number<int8_t>(api, tag, offset, api.get_int8, INT8_MIN, slot);
    case DataType::UInt16: return number<uint16_t>(api, tag, offset, api.get_uint16, UINT16_MAX, slot);
    case DataType::Int16: return number<int16_t>(api, tag, offset, api.get_int16, INT16_MIN, slot);
    case DataType::UInt32: return number<uint32_t>(api, tag, offset, api.get_uint32, UINT32_MAX, slot);
    case DataType::Int32: return number<int32_t>(api, tag, offset, api.get_int32, INT32_MIN, slot);
    case DataType::UInt64: return number<uint64_t>(api, tag, offset, api.get_uint64, UINT64_MAX, slot);
    case DataType::Int64: return number<int64_t>(api, tag, offset, api.get_int64, INT64_MIN, slot);
    case DataType::Float32: return floating<float>(api, tag, offset, api.get_float32, slot);
    case DataType::Double64: return floating<double>(api, tag, offset, api.get_float64, slot);
    case DataType::String: return string_element(api, tag, offset, Layout::Counted, slot);
    case DataType::String2: return string_element(api, tag, offset, Layout::Utf16, slot);
    case DataType::ShortString: return string_element(api, tag, offset, Layout::Short, slot);
  }
  return Err{PLCTAG_ERR_UNSUPPORTED};
}

// Moves offset past `count` elements: fixed-size ones by their size, texts by their own lengths.
Result<void, int> skip_elements(const PlcTagApi& api, int32_t tag, DataType type, uint32_t count, TextLayout layout,
                                uint32_t& offset) {
  if (count == 0) return ok();
  if (layout == TextLayout::PcccString || !is_text(type)) {
    const uint64_t size = layout == TextLayout::PcccString && is_text(type) ? kPcccStringBytes : tag::element_size(type);
    const uint64_t to = offset + static_cast<uint64_t>(count) * size;
    // Past what a getter's offset can name: no buffer holds it.
    if (to > static_cast<uint64_t>(std::numeric_limits<int>::max())) return Err{PLCTAG_ERR_OUT_OF_BOUNDS};
    offset = static_cast<uint32_t>(to);
    return ok();
  }
  const bool one_byte = type == DataType::ShortString;
  for (uint32_t i = 0; i < count; ++i) {
    auto len = read_length(api, tag, offset, one_byte);
    if (!len) return Err{len.error()};
    offset += (one_byte ? 1 : 2) + *len;
  }
  return ok();
}

TransportError block_error(const PlcTagApi& api, int status) {
  if (status == PLCTAG_ERR_TIMEOUT) return TransportError::timeout();
  return TransportError::codec(fmt::format("TagError - {}", api.decode_error(status)));
}

}  // namespace

Result<uint16_t, int> get_u16_checked(const PlcTagApi& api, int32_t tag, uint32_t offset) {
  const uint16_t v = api.get_uint16(tag, as_int(offset));
  return checked<uint16_t>(api, tag, v, v == UINT16_MAX);
}

Result<uint32_t, int> get_u32_checked(const PlcTagApi& api, int32_t tag, uint32_t offset) {
  const uint32_t v = api.get_uint32(tag, as_int(offset));
  return checked<uint32_t>(api, tag, v, v == UINT32_MAX);
}

Result<StringElement, int> read_short_string(const PlcTagApi& api, int32_t tag, uint32_t offset) {
  return read_string(api, tag, offset, Layout::Short);
}
Result<StringElement, int> read_u16_prefixed_string(const PlcTagApi& api, int32_t tag, uint32_t offset) {
  return read_string(api, tag, offset, Layout::Counted);
}
Result<StringElement, int> read_u16_prefixed_utf16_string(const PlcTagApi& api, int32_t tag, uint32_t offset) {
  return read_string(api, tag, offset, Layout::Utf16);
}

TextLayout text_layout(device::PlcFamily family) {
  return device::is_pccc(family) ? TextLayout::PcccString : TextLayout::Native;
}

Result<StringElement, int> read_pccc_string(const PlcTagApi& api, int32_t tag, uint32_t offset) {
  StringElement out;
  auto stored = read_pccc_string_into(api, tag, offset, out.text);
  if (!stored) return Err{stored.error()};
  out.stored = *stored;
  return out;
}

Result<PlcValue, int> read_element(const PlcTagApi& api, int32_t tag, DataType type, uint32_t& offset,
                                   TextLayout layout) {
  PlcValue v;
  if (auto r = read_element_into(api, tag, type, offset, layout, v); !r) return Err{r.error()};
  return v;
}

Result<void, TransportError> read_elements_into(const PlcTagApi& api, int32_t tag, DataType type, uint32_t total,
                                                std::vector<PlcValue>& out, TextLayout layout, uint32_t skip) {
  // Grown as elements decode, so a count the buffer cannot back costs no more than it holds.
  if (out.capacity() < total) out.reserve(std::min<uint32_t>(total, 4096));
  uint32_t offset = 0;
  if (auto s = skip_elements(api, tag, type, skip, layout, offset); !s) return Err{block_error(api, s.error())};
  for (uint32_t count = 0; count < total; ++count) {
    if (count == out.size()) out.emplace_back();
    if (auto v = read_element_into(api, tag, type, offset, layout, out[count]); !v)
      return Err{block_error(api, v.error())};
  }
  if (out.size() > total) out.resize(total);
  return ok();
}

Result<std::vector<PlcValue>, TransportError> read_elements(const PlcTagApi& api, int32_t tag, DataType type,
                                                            uint32_t total, TextLayout layout, uint32_t skip) {
  std::vector<PlcValue> out;
  if (auto r = read_elements_into(api, tag, type, total, out, layout, skip); !r) return Err{std::move(r).error()};
  return out;
}

Result<void, TransportError> read_block_elements(const PlcTagApi& api, int32_t tag, const types::Block& block,
                                                 std::vector<PlcValue>& out) {
  const TextLayout layout = block.device ? text_layout(block.device->plc.family) : TextLayout::Native;
  return read_elements_into(api, tag, block.type, block.dimension.count(), out, layout, block_request(block).skip);
}

Result<PlcValue, TransportError> decode_single_value(const PlcTagApi& api, int32_t tag, DataType type,
                                                     TextLayout layout) {
  uint32_t offset = 0;
  auto v = read_element(api, tag, type, offset, layout);
  if (!v) return Err{TransportError::codec(fmt::format("TagError - {}", api.decode_error(v.error())))};
  return std::move(*v);
}

Result<MemberDescriptor, TransportError> read_udt_member(const PlcTagApi& api, int32_t tag, uint32_t& offset) {
  auto fail = [&](int st) { return TransportError::codec(api.decode_error(st)); };
  auto info = get_u16_checked(api, tag, offset);
  if (!info) return Err{fail(info.error())};
  offset += 2;
  auto type = get_u16_checked(api, tag, offset);
  if (!type) return Err{fail(type.error())};
  offset += 2;
  auto off = get_u32_checked(api, tag, offset);
  if (!off) return Err{fail(off.error())};
  offset += 4;
  return MemberDescriptor{*info, *type, *off};
}

Result<std::string, TransportError> read_udt_member_name(const PlcTagApi& api, int32_t tag, uint32_t& offset) {
  auto fail = [&](int st) { return TransportError::codec(api.decode_error(st)); };
  const int n = api.get_string_length(tag, as_int(offset));
  if (n < 0) return Err{fail(n)};
  std::string bytes(static_cast<size_t>(n), '\0');
  const int rc = api.get_string(tag, as_int(offset), bytes.data(), n);
  if (rc != PLCTAG_STATUS_OK) return Err{fail(rc)};
  if (auto e = schema::utf8::first_fault(bytes)) return Err{TransportError::codec(schema::utf8::fault_text(*e))};
  const int total = api.get_string_total_length(tag, as_int(offset));
  if (total < 0) return Err{fail(total)};
  offset += static_cast<uint32_t>(total);
  if (auto semi = bytes.find(';'); semi != std::string::npos) bytes.resize(semi);
  return bytes;
}

}  // namespace morvane::transport
