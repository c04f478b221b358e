#include "transport/decode.hpp"

#include <fmt/format.h>

#include <cfloat>
#include <limits>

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

// Reads L bytes at `data`, as many as the buffer holds; the rest stay zero.
Result<std::vector<uint8_t>, int> read_clipped(const PlcTagApi& api, int32_t tag, uint32_t data, uint32_t len) {
  std::vector<uint8_t> bytes(len, 0);
  const int size = api.get_size(tag);
  if (size < 0) return Err{size};
  if (static_cast<uint64_t>(data) < static_cast<uint64_t>(size)) {
    const uint32_t n = std::min<uint32_t>(len, static_cast<uint32_t>(size) - data);
    if (n > 0) {
      const int rc = api.get_raw_bytes(tag, as_int(data), bytes.data(), static_cast<int>(n));
      if (rc != PLCTAG_STATUS_OK) return Err{rc};
    }
  }
  return bytes;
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

Result<StringElement, int> read_string(const PlcTagApi& api, int32_t tag, uint32_t offset, Layout layout) {
  const bool one_byte = layout == Layout::Short;
  auto len = read_length(api, tag, offset, one_byte);
  if (!len) return Err{len.error()};
  StringElement out;
  out.stored = *len;
  if (*len == 0) return out;
  auto bytes = read_clipped(api, tag, offset + (one_byte ? 1 : 2), *len);
  if (!bytes) return Err{bytes.error()};
  if (layout != Layout::Utf16) {
    for (uint8_t b : *bytes) schema::utf8::append(out.text, b);
    return out;
  }
  const auto& b = *bytes;
  for (size_t i = 0; i < b.size(); i += 2) {
    if (i + 1 >= b.size()) return Err{PLCTAG_ERR_OUT_OF_BOUNDS};
    if (b[i + 1] >= 0xD8 && b[i + 1] <= 0xDF) return Err{PLCTAG_ERR_BAD_DATA};
    schema::utf8::append(out.text, static_cast<char32_t>(b[i] | (b[i + 1] << 8)));
  }
  return out;
}

template <class T, class Getter>
Result<PlcValue, int> number(const PlcTagApi& api, int32_t tag, uint32_t& offset, Getter get, T marker) {
  const T v = get(tag, as_int(offset));
  auto r = checked<T>(api, tag, v, v == marker);
  if (!r) return Err{r.error()};
  offset += sizeof(T);
  return PlcValue{*r};
}

// Floats: libplctag's failure value is the smallest positive normal; the most negative finite
// value is treated as a marker too. Either way plc_tag_status decides.
template <class F, class Getter>
Result<PlcValue, int> floating(const PlcTagApi& api, int32_t tag, uint32_t& offset, Getter get) {
  const F v = get(tag, as_int(offset));
  const bool marker = v == std::numeric_limits<F>::min() || v == std::numeric_limits<F>::lowest();
  auto r = checked<F>(api, tag, v, marker);
  if (!r) return Err{r.error()};
  offset += sizeof(F);
  return PlcValue{*r};
}

Result<PlcValue, int> string_element(Result<StringElement, int> r, uint32_t& offset, uint32_t prefix) {
  if (!r) return Err{r.error()};
  offset += prefix + r->stored;
  return PlcValue{std::move(r->text)};
}

bool is_text(DataType t) { return t == DataType::String || t == DataType::String2 || t == DataType::ShortString; }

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
  auto count = get_u16_checked(api, tag, offset);
  if (!count) return Err{count.error()};
  StringElement out;
  out.stored = *count;
  const uint32_t n = std::min<uint32_t>(*count, kPcccStringCapacity);
  if (n == 0) return out;
  // The words up to the last character, as far as the buffer holds them.
  auto bytes = read_clipped(api, tag, offset + 2, (n + 1) & ~1u);
  if (!bytes) return Err{bytes.error()};
  for (uint32_t i = 0; i < n; ++i) schema::utf8::append(out.text, (*bytes)[i ^ 1u]);
  return out;
}

Result<PlcValue, int> read_element(const PlcTagApi& api, int32_t tag, DataType type, uint32_t& offset,
                                   TextLayout layout) {
  if (layout == TextLayout::PcccString && is_text(type)) {
    auto r = read_pccc_string(api, tag, offset);
    if (!r) return Err{r.error()};
    offset += kPcccStringBytes;
    return PlcValue{std::move(r->text)};
  }
  switch (type) {
    case DataType::Boolean: {
      auto r = number<uint8_t>(api, tag, offset, api.get_uint8, UINT8_MAX);
      if (!r) return r;
      return PlcValue{std::get<uint8_t>(*r) != 0};
    }
    case DataType::UInt8: return number<uint8_t>(api, tag, offset, api.get_uint8, UINT8_MAX);
    case DataType::Int8: return number<int8_t>(api, tag, offset, api.get_int8, INT8_MIN);
    case DataType::UInt16: return number<uint16_t>(api, tag, offset, api.get_uint16, UINT16_MAX);
    case DataType::Int16: return number<int16_t>(api, tag, offset, api.get_int16, INT16_MIN);
    case DataType::UInt32: return number<uint32_t>(api, tag, offset, api.get_uint32, UINT32_MAX);
    case DataType::Int32: return number<int32_t>(api, tag, offset, api.get_int32, INT32_MIN);
    case DataType::UInt64: return number<uint64_t>(api, tag, offset, api.get_uint64, UINT64_MAX);
    case DataType::Int64: return number<int64_t>(api, tag, offset, api.get_int64, INT64_MIN);
    case DataType::Float32: return floating<float>(api, tag, offset, api.get_float32);
    case DataType::Double64: return floating<double>(api, tag, offset, api.get_float64);
    case DataType::String: return string_element(read_u16_prefixed_string(api, tag, offset), offset, 2);
    case DataType::String2: return string_element(read_u16_prefixed_utf16_string(api, tag, offset), offset, 2);
    case DataType::ShortString: return string_element(read_short_string(api, tag, offset), offset, 1);
  }
  return Err{PLCTAG_ERR_UNSUPPORTED};
}

Result<std::vector<PlcValue>, TransportError> read_elements(const PlcTagApi& api, int32_t tag, DataType type,
                                                            uint32_t total, TextLayout layout, uint32_t skip) {
  std::vector<PlcValue> out;
  out.reserve(std::min<uint32_t>(total, 4096));
  uint32_t offset = 0;
  if (auto s = skip_elements(api, tag, type, skip, layout, offset); !s) return Err{block_error(api, s.error())};
  for (uint32_t count = 0; count < total; ++count) {
    auto v = read_element(api, tag, type, offset, layout);
    if (!v) return Err{block_error(api, v.error())};
    out.push_back(std::move(*v));
  }
  return out;
}

Result<std::vector<PlcValue>, TransportError> read_block_elements(const PlcTagApi& api, int32_t tag,
                                                                  const types::Block& block) {
  const TextLayout layout = block.device ? text_layout(block.device->plc.family) : TextLayout::Native;
  return read_elements(api, tag, block.type, block.dimension.count(), layout, block_request(block).skip);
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
