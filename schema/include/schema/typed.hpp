#pragma once
// Typed record form: fields in declaration order, fixed binary forms, no names and no type bytes.
// Free-form Values are embedded in their self-describing form.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "schema/error.hpp"
#include "schema/value.hpp"
#include "schema/value_codec.hpp"

namespace morvane::schema {

// A reader never reserves more than this for a count announced by the peer.
inline constexpr std::size_t kMaxPreallocBytes = 1024 * 1024;
// Largest count, length or variant index the typed form carries.
inline constexpr std::uint64_t kMaxTypedLen = 0xFFFFFFFFull;
inline constexpr std::uint64_t kMaxU48 = (1ull << 48) - 1;
inline constexpr std::int64_t kMaxI48 = (1ll << 47) - 1;
inline constexpr std::uint32_t kMaxVariantIndex = 255;

// How many elements of T a reader reserves for a peer's count.
template <class T>
constexpr std::size_t prealloc_count(std::uint64_t count) {
  constexpr std::size_t cap = std::max<std::size_t>(1, kMaxPreallocBytes / std::max<std::size_t>(1, sizeof(T)));
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, cap));
}

// Appends to a caller-owned buffer. Every operation checks its input before writing anything, so a
// failed operation leaves the buffer unchanged; write_all() extends that to a whole record.
class SchemaWriter {
 public:
  explicit SchemaWriter(Bytes& out) : out_(out) {}

  Bytes& buffer() noexcept { return out_; }

  void write_bool(bool v);
  void write_u8(std::uint8_t v);
  void write_i8(std::int8_t v) { write_u8(static_cast<std::uint8_t>(v)); }
  void write_u16(std::uint16_t v);
  void write_i16(std::int16_t v) { write_u16(static_cast<std::uint16_t>(v)); }
  void write_u32(std::uint32_t v);
  void write_i32(std::int32_t v) { write_u32(static_cast<std::uint32_t>(v)); }
  // 6 bytes; IntegerTooBig above 2^48-1.
  SchemaResult<void> write_u64(std::uint64_t v);
  // 6 bytes of two's complement; IntegerTooBig when |v| > 2^47-1 (and for INT64_MIN).
  SchemaResult<void> write_i64(std::int64_t v);
  // Widened to a double.
  void write_f32(float v);
  void write_f64(double v);
  // 4-byte length, then the UTF-8 bytes; a surrogate or a code point above U+10FFFF is refused.
  SchemaResult<void> write_char(char32_t c);
  // 4-byte byte length, then the bytes; SliceTooLong above 4294967295 bytes.
  SchemaResult<void> write_str(std::string_view s);
  SchemaResult<void> write_byte_string(std::span<const std::uint8_t> bytes);
  // Option markers: absent is 0x00; a present value is 0x01 followed by the value.
  void write_none() { write_u8(0x00); }
  void write_some() { write_u8(0x01); }
  // Variant index byte; every variant kind refuses an index above 255 with TooManyVariants.
  SchemaResult<void> write_unit_variant(std::uint32_t index) { return write_variant_index(index); }
  SchemaResult<void> begin_newtype_variant(std::uint32_t index) { return write_variant_index(index); }
  SchemaResult<void> begin_variant(std::uint32_t index) { return write_variant_index(index); }
  // 4-byte element count of a sequence; SliceTooLong above 4294967295. A sequence's length must
  // be known up front: the form without a count cannot be read back and is not offered.
  SchemaResult<void> begin_sequence(std::size_t len);
  // 4-byte entry count of a map; UnknownLength when the count is not known.
  SchemaResult<void> begin_counted_sequence(std::optional<std::size_t> len);
  // Map keys, always in the text form.
  SchemaResult<void> write_key(std::string_view key) { return write_str(key); }
  SchemaResult<void> write_key(std::int64_t key);
  SchemaResult<void> write_key(std::uint64_t key);
  SchemaResult<void> write_key(double key);
  SchemaResult<void> write_key_char(char32_t key);
  // Embedded self-describing Value.
  SchemaResult<void> write_value(const Value& v);

  // Runs f(*this) -> SchemaResult<void>; when it fails, the buffer is cut back to where it was.
  template <class F>
  SchemaResult<void> write_all(F&& f) {
    const std::size_t mark = out_.size();
    try {
      SchemaResult<void> r = std::forward<F>(f)(*this);
      if (!r) out_.resize(mark);
      return r;
    } catch (...) {
      out_.resize(mark);
      throw;
    }
  }

  // A counted sequence: the count, then write_elem(writer, element) for each element.
  template <class Range, class F>
  SchemaResult<void> write_seq(const Range& items, F&& write_elem) {
    return write_all([&](SchemaWriter& w) -> SchemaResult<void> {
      if (auto r = w.begin_sequence(std::size(items)); !r) return r;
      for (const auto& item : items) {
        if (auto r = write_elem(w, item); !r) return r;
      }
      return ok();
    });
  }

 private:
  SchemaResult<void> write_variant_index(std::uint32_t index);
  Bytes& out_;
};

// Reads typed fields off the caller's byte cursor, advancing it in place. Input that ends early is
// an error, never a read past the end.
class SchemaReader {
 public:
  explicit SchemaReader(ByteCursor& in) : cur_(&in) {}
  SchemaReader(const SchemaReader&) = delete;
  SchemaReader& operator=(const SchemaReader&) = delete;

  ByteCursor& cursor() noexcept { return *cur_; }
  std::size_t remaining() const noexcept { return cur_->size(); }
  bool at_end() const noexcept { return cur_->empty(); }

  // 0 or 1, else "invalid value: integer `N`, expected a value of 0 or 1".
  SchemaResult<bool> read_bool();
  SchemaResult<std::uint8_t> read_u8();
  SchemaResult<std::int8_t> read_i8();
  SchemaResult<std::uint16_t> read_u16();
  SchemaResult<std::int16_t> read_i16();
  SchemaResult<std::uint32_t> read_u32();
  SchemaResult<std::int32_t> read_i32();
  // 6 bytes, zero-extended.
  SchemaResult<std::uint64_t> read_u64();
  // 6 bytes, sign in bit 47.
  SchemaResult<std::int64_t> read_i64();
  // The 8 bytes of the widened double; a finite double outside the float range is refused.
  SchemaResult<float> read_f32();
  SchemaResult<double> read_f64();
  SchemaResult<char32_t> read_char();
  SchemaResult<std::string> read_str();
  SchemaResult<Bytes> read_byte_string();
  // Option marker, with the bool rule.
  SchemaResult<bool> read_option_marker() { return read_bool(); }
  // Index byte below variant_count, else
  // "invalid value: integer `N`, expected variant index 0 <= i < COUNT".
  SchemaResult<std::uint8_t> read_variant_index(std::size_t variant_count);
  // 4-byte count or length.
  SchemaResult<std::uint32_t> read_count();
  // Embedded self-describing Value.
  SchemaResult<Value> read_value();
  // A read that does not name what it expects: always UnknownSchema.
  SchemaResult<Value> read_any();

  // Optional value: the marker, then read(reader) -> SchemaResult<T> when present.
  template <class F>
  auto read_option(F&& read) -> SchemaResult<std::optional<typename std::invoke_result_t<F&, SchemaReader&>::value_type>> {
    using T = typename std::invoke_result_t<F&, SchemaReader&>::value_type;
    auto present = read_option_marker();
    if (!present) return Err{std::move(present).error()};
    if (!*present) return std::optional<T>{};
    auto v = read(*this);
    if (!v) return Err{std::move(v).error()};
    return std::optional<T>{std::move(*v)};
  }

  // Counted list: reserves at most kMaxPreallocBytes up front, grows as elements arrive; the first
  // failing element ends the list with its error.
  template <class F>
  auto read_seq(F&& read_elem) -> SchemaResult<std::vector<typename std::invoke_result_t<F&, SchemaReader&>::value_type>> {
    using T = typename std::invoke_result_t<F&, SchemaReader&>::value_type;
    auto count = read_count();
    if (!count) return Err{std::move(count).error()};
    std::vector<T> items;
    items.reserve(prealloc_count<T>(*count));
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto e = read_elem(*this);
      if (!e) return Err{std::move(e).error()};
      items.push_back(std::move(*e));
    }
    return items;
  }

  // Counted list of pairs (a map on the wire).
  template <class FK, class FV>
  auto read_pairs(FK&& read_key, FV&& read_val)
      -> SchemaResult<std::vector<std::pair<typename std::invoke_result_t<FK&, SchemaReader&>::value_type,
                                            typename std::invoke_result_t<FV&, SchemaReader&>::value_type>>> {
    using K = typename std::invoke_result_t<FK&, SchemaReader&>::value_type;
    using V = typename std::invoke_result_t<FV&, SchemaReader&>::value_type;
    auto count = read_count();
    if (!count) return Err{std::move(count).error()};
    std::vector<std::pair<K, V>> items;
    items.reserve(prealloc_count<std::pair<K, V>>(*count));
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto k = read_key(*this);
      if (!k) return Err{std::move(k).error()};
      auto v = read_val(*this);
      if (!v) return Err{std::move(v).error()};
      items.emplace_back(std::move(*k), std::move(*v));
    }
    return items;
  }

 private:
  ByteCursor* cur_;
};

// "invalid value: integer `N`, expected WHAT"
SchemaCodecError invalid_integer_value(std::uint64_t n, std::string_view expected);

}  // namespace morvane::schema
