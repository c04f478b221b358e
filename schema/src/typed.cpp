#include "schema/typed.hpp"

#include <cfloat>
#include <cmath>

#include <fmt/format.h>

#include "bytes.hpp"
#include "schema/utf8.hpp"

namespace morvane::schema {

using detail::end_of_input;
using detail::put_be;

SchemaCodecError invalid_integer_value(std::uint64_t n, std::string_view expected) {
  return SchemaCodecError::deserialization(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
}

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
  std::string text;
  if (!utf8::append(text, c)) {
    return Err{SchemaCodecError::serialization(
        fmt::format("invalid character U+{:04X}", static_cast<std::uint32_t>(c)))};
  }
  put_be(out_, static_cast<std::uint32_t>(text.size()));
  out_.insert(out_.end(), text.begin(), text.end());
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
  std::string text;
  if (!utf8::append(text, key)) {
    return Err{SchemaCodecError::serialization(
        fmt::format("invalid character U+{:04X}", static_cast<std::uint32_t>(key)))};
  }
  return write_str(text);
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
  const auto bytes = cur_->first(static_cast<std::size_t>(*n));
  auto c = utf8::decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  *cur_ = cur_->subspan(static_cast<std::size_t>(*n));
  // Exactly one scalar value in its shortest form.
  if (!c || c->size() != 1) return Err{SchemaCodecError::deserialization("invalid value: bytes, expected a UTF-8 character")};
  return (*c)[0];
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
