#include "schema/typed.hpp"

#include <cfloat>
#include <cmath>

#include <fmt/format.h>

#include "bytes.hpp"

namespace morvane::schema {

using detail::end_of_input;
using detail::put_be;

SchemaCodecError invalid_integer_value(std::uint64_t n, std::string_view expected) {
  return SchemaCodecError::deserialization(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
}

namespace {

// UTF-8 form of a Unicode scalar value; 0 bytes for a surrogate or a value above U+10FFFF.
std::size_t utf8_encode(char32_t c, std::uint8_t (&buf)[4]) {
  auto u = static_cast<std::uint32_t>(c);
  if (u < 0x80) {
    buf[0] = static_cast<std::uint8_t>(u);
    return 1;
  }
  if (u < 0x800) {
    buf[0] = static_cast<std::uint8_t>(0xC0 | (u >> 6));
    buf[1] = static_cast<std::uint8_t>(0x80 | (u & 0x3F));
    return 2;
  }
  if (u >= 0xD800 && u <= 0xDFFF) return 0;
  if (u < 0x10000) {
    buf[0] = static_cast<std::uint8_t>(0xE0 | (u >> 12));
    buf[1] = static_cast<std::uint8_t>(0x80 | ((u >> 6) & 0x3F));
    buf[2] = static_cast<std::uint8_t>(0x80 | (u & 0x3F));
    return 3;
  }
  if (u <= 0x10FFFF) {
    buf[0] = static_cast<std::uint8_t>(0xF0 | (u >> 18));
    buf[1] = static_cast<std::uint8_t>(0x80 | ((u >> 12) & 0x3F));
    buf[2] = static_cast<std::uint8_t>(0x80 | ((u >> 6) & 0x3F));
    buf[3] = static_cast<std::uint8_t>(0x80 | (u & 0x3F));
    return 4;
  }
  return 0;
}

// Exactly one scalar value in its shortest UTF-8 form.
std::optional<char32_t> utf8_decode_one(std::span<const std::uint8_t> b) {
  if (b.empty()) return std::nullopt;
  std::uint8_t b0 = b[0];
  std::size_t n;
  std::uint32_t u;
  if (b0 < 0x80) {
    n = 1;
    u = b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    u = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    u = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    u = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (b.size() != n) return std::nullopt;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b[i] & 0xC0) != 0x80) return std::nullopt;
    u = (u << 6) | (b[i] & 0x3F);
  }
  static constexpr std::uint32_t min_for_len[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (u < min_for_len[n] || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(u);
}

}  // namespace

// ---- writer ----

void SchemaWriter::write_bool(bool v) { out_.push_back(v ? 0x01 : 0x00); }
void SchemaWriter::write_u8(std::uint8_t v) { out_.push_back(v); }
void SchemaWriter::write_u16(std::uint16_t v) { put_be(out_, v); }
void SchemaWriter::write_u32(std::uint32_t v) { put_be(out_, v); }

SchemaResult<void> SchemaWriter::write_u64(std::uint64_t v) {
  if (v > kMaxU48) return Err{SchemaCodecError::integer_too_big()};
  detail::put_be_n(out_, v, 6);
  return ok();
}

SchemaResult<void> SchemaWriter::write_i64(std::int64_t v) {
  if (v > kMaxI48 || v < -kMaxI48) return Err{SchemaCodecError::integer_too_big()};
  detail::put_be_n(out_, static_cast<std::uint64_t>(v), 6);
  return ok();
}

void SchemaWriter::write_f32(float v) { write_f64(static_cast<double>(v)); }
void SchemaWriter::write_f64(double v) { put_be(out_, detail::double_to_bits(v)); }

SchemaResult<void> SchemaWriter::write_char(char32_t c) {
  std::uint8_t buf[4];
  std::size_t n = utf8_encode(c, buf);
  if (n == 0) {
    return Err{SchemaCodecError::serialization(
        fmt::format("invalid character U+{:04X}", static_cast<std::uint32_t>(c)))};
  }
  put_be(out_, static_cast<std::uint32_t>(n));
  out_.insert(out_.end(), buf, buf + n);
  return ok();
}

SchemaResult<void> SchemaWriter::write_str(std::string_view s) {
  if (s.size() > kMaxTypedLen) return Err{SchemaCodecError::slice_too_long()};
  put_be(out_, static_cast<std::uint32_t>(s.size()));
  out_.insert(out_.end(), s.begin(), s.end());
  return ok();
}

SchemaResult<void> SchemaWriter::write_byte_string(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxTypedLen) return Err{SchemaCodecError::slice_too_long()};
  put_be(out_, static_cast<std::uint32_t>(bytes.size()));
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return ok();
}

SchemaResult<void> SchemaWriter::write_variant_index(std::uint32_t index) {
  if (index > kMaxVariantIndex) return Err{SchemaCodecError::too_many_variants()};
  out_.push_back(static_cast<std::uint8_t>(index));
  return ok();
}

SchemaResult<void> SchemaWriter::begin_sequence(std::size_t len) {
  if (len > kMaxTypedLen) return Err{SchemaCodecError::slice_too_long()};
  put_be(out_, static_cast<std::uint32_t>(len));
  return ok();
}

SchemaResult<void> SchemaWriter::begin_counted_sequence(std::optional<std::size_t> len) {
  if (!len) return Err{SchemaCodecError::unknown_length()};
  return begin_sequence(*len);
}

SchemaResult<void> SchemaWriter::write_key(std::int64_t key) { return write_str(fmt::format("{}", key)); }
SchemaResult<void> SchemaWriter::write_key(std::uint64_t key) { return write_str(fmt::format("{}", key)); }
SchemaResult<void> SchemaWriter::write_key(double key) { return write_str(float_text(key)); }

SchemaResult<void> SchemaWriter::write_key_char(char32_t key) {
  std::uint8_t buf[4];
  std::size_t n = utf8_encode(key, buf);
  if (n == 0) {
    return Err{SchemaCodecError::serialization(
        fmt::format("invalid character U+{:04X}", static_cast<std::uint32_t>(key)))};
  }
  return write_str(std::string_view(reinterpret_cast<const char*>(buf), n));
}

SchemaResult<void> SchemaWriter::write_value(const Value& v) { return ::morvane::schema::write_value(v, out_); }

// ---- reader ----

SchemaResult<bool> SchemaReader::read_bool() {
  auto b = detail::take_u8(*cur_);
  if (!b) return Err{end_of_input()};
  if (*b > 1) return Err{invalid_integer_value(*b, "a value of 0 or 1")};
  return *b == 1;
}

SchemaResult<std::uint8_t> SchemaReader::read_u8() {
  auto b = detail::take_u8(*cur_);
  if (!b) return Err{end_of_input()};
  return *b;
}

SchemaResult<std::int8_t> SchemaReader::read_i8() {
  auto b = detail::take_u8(*cur_);
  if (!b) return Err{end_of_input()};
  return static_cast<std::int8_t>(*b);
}

SchemaResult<std::uint16_t> SchemaReader::read_u16() {
  auto v = detail::take_be(*cur_, 2);
  if (!v) return Err{end_of_input()};
  return static_cast<std::uint16_t>(*v);
}

SchemaResult<std::int16_t> SchemaReader::read_i16() {
  auto v = detail::take_be(*cur_, 2);
  if (!v) return Err{end_of_input()};
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(*v));
}

SchemaResult<std::uint32_t> SchemaReader::read_u32() {
  auto v = detail::take_be(*cur_, 4);
  if (!v) return Err{end_of_input()};
  return static_cast<std::uint32_t>(*v);
}

SchemaResult<std::int32_t> SchemaReader::read_i32() {
  auto v = detail::take_be(*cur_, 4);
  if (!v) return Err{end_of_input()};
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
}

SchemaResult<std::uint64_t> SchemaReader::read_u64() {
  auto v = detail::take_be(*cur_, 6);
  if (!v) return Err{end_of_input()};
  return *v;
}

SchemaResult<std::int64_t> SchemaReader::read_i64() {
  auto v = detail::take_be(*cur_, 6);
  if (!v) return Err{end_of_input()};
  std::uint64_t u = *v;
  if (u & (1ull << 47)) u |= 0xFFFF000000000000ull;
  return static_cast<std::int64_t>(u);
}

SchemaResult<float> SchemaReader::read_f32() {
  auto d = read_f64();
  if (!d) return Err{std::move(d).error()};
  // Converting a finite double beyond the float range is undefined behaviour: refuse it.
  if (std::isfinite(*d) && std::fabs(*d) > static_cast<double>(FLT_MAX)) {
    return Err{SchemaCodecError::deserialization(
        fmt::format("invalid value: floating point `{}`, expected f32", float_text(*d)))};
  }
  return static_cast<float>(*d);
}

SchemaResult<double> SchemaReader::read_f64() {
  auto v = detail::take_be(*cur_, 8);
  if (!v) return Err{end_of_input()};
  return detail::bits_to_double(*v);
}

SchemaResult<char32_t> SchemaReader::read_char() {
  auto n = detail::take_be(*cur_, 4);
  if (!n) return Err{end_of_input()};
  if (*n < 1 || *n > 4) return Err{invalid_integer_value(*n, "a character length of 1 to 4")};
  if (cur_->size() < *n) return Err{end_of_input()};
  auto c = utf8_decode_one(cur_->first(static_cast<std::size_t>(*n)));
  *cur_ = cur_->subspan(static_cast<std::size_t>(*n));
  if (!c) return Err{SchemaCodecError::deserialization("invalid value: bytes, expected a UTF-8 character")};
  return *c;
}

SchemaResult<std::string> SchemaReader::read_str() {
  auto n = detail::take_be(*cur_, 4);
  if (!n) return Err{end_of_input()};
  auto s = detail::take_string(*cur_, *n);
  if (!s) return Err{end_of_input()};
  return std::move(*s);
}

SchemaResult<Bytes> SchemaReader::read_byte_string() {
  auto n = detail::take_be(*cur_, 4);
  if (!n) return Err{end_of_input()};
  // The length is checked against the input before anything is allocated.
  if (cur_->size() < *n) return Err{end_of_input()};
  auto first = cur_->first(static_cast<std::size_t>(*n));
  Bytes out(first.begin(), first.end());
  *cur_ = cur_->subspan(static_cast<std::size_t>(*n));
  return out;
}

SchemaResult<std::uint8_t> SchemaReader::read_variant_index(std::size_t variant_count) {
  auto b = detail::take_u8(*cur_);
  if (!b) return Err{end_of_input()};
  if (*b >= variant_count) {
    return Err{invalid_integer_value(*b, fmt::format("variant index 0 <= i < {}", variant_count))};
  }
  return *b;
}

SchemaResult<std::uint32_t> SchemaReader::read_count() { return read_u32(); }

SchemaResult<Value> SchemaReader::read_value() { return ::morvane::schema::read_value(*cur_); }

SchemaResult<Value> SchemaReader::read_any() { return Err{SchemaCodecError::unknown_schema()}; }

}  // namespace morvane::schema
