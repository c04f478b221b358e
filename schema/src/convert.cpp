#include "schema/convert.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "schema/utf8.hpp"

namespace morvane::schema {

// ---- building ----

Value value_from_bool(bool v) { return Value(v); }
Value value_from_i8(std::int8_t v) { return Value(v); }
Value value_from_i16(std::int16_t v) { return value_from_i64(v); }
Value value_from_i32(std::int32_t v) { return value_from_i64(v); }

Value value_from_i64(std::int64_t v) {
  if (v >= std::numeric_limits<std::int8_t>::min() && v <= std::numeric_limits<std::int8_t>::max()) {
    return Value(static_cast<std::int8_t>(v));
  }
  if (v >= std::numeric_limits<std::int16_t>::min() && v <= std::numeric_limits<std::int16_t>::max()) {
    return Value(static_cast<std::int16_t>(v));
  }
  if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()) {
    return Value(static_cast<std::int32_t>(v));
  }
  return Value(static_cast<double>(v));
}

Value value_from_u8(std::uint8_t v) { return value_from_u64(v); }
Value value_from_u16(std::uint16_t v) { return value_from_u64(v); }
Value value_from_u32(std::uint32_t v) { return value_from_u64(v); }

Value value_from_u64(std::uint64_t v) {
  // The thresholds are exclusive on purpose: the node expects 127 as I16, 32767 as I32 and
  // 2147483647 as Double.
  if (v < 127) return Value(static_cast<std::int8_t>(v));
  if (v < 32767) return Value(static_cast<std::int16_t>(v));
  if (v < 2147483647) return Value(static_cast<std::int32_t>(v));
  return Value(static_cast<double>(v));
}

Value value_from_f32(float v) { return Value(static_cast<double>(v)); }
Value value_from_f64(double v) { return Value(v); }

Value value_from_char(char32_t c) {
  std::string s;
  if (!utf8::append(s, c)) utf8::append(s, U'\uFFFD');
  return Value(std::move(s));
}

Value value_from_str(std::string_view s) { return Value(std::string(s)); }

SchemaResult<void> ValueMapBuilder::entry(Value key, Value value) {
  auto* k = key.get_if<std::string>();
  if (!k) return Err{SchemaCodecError::invalid_key_type(kind_name_lower(key.kind()))};
  entries_.insert_or_assign(std::move(*k), std::move(value));
  return ok();
}

// ---- unsigned conversions ----

namespace {

std::optional<std::int64_t> integer_of(const Value& v) {
  switch (v.kind()) {
    case ValueKind::I8: return v.get<std::int8_t>();
    case ValueKind::I16: return v.get<std::int16_t>();
    case ValueKind::I32: return v.get<std::int32_t>();
    default: return std::nullopt;
  }
}

// An integral double with 0 <= x < limit, cast only after the check.
std::optional<std::uint64_t> double_below(double x, double limit) {
  if (!(x >= 0.0 && x < limit)) return std::nullopt;  // also refuses NaN
  if (std::trunc(x) != x) return std::nullopt;
  return static_cast<std::uint64_t>(x);
}

std::optional<std::uint64_t> unsigned_of(const Value& v, std::uint64_t int_max, double double_limit) {
  if (auto i = integer_of(v)) {
    if (*i < 0 || static_cast<std::uint64_t>(*i) > int_max) return std::nullopt;
    return static_cast<std::uint64_t>(*i);
  }
  if (auto* d = v.get_if<double>()) return double_below(*d, double_limit);
  return std::nullopt;
}

SchemaCodecError cast_error(std::string_view target) {
  return SchemaCodecError::deserialization(fmt::format("Unable to cast value to {}", target));
}

template <class T, class Conv>
SchemaResult<T> cast_or(const Value& v, Conv conv, std::string_view target) {
  auto r = conv(v);
  if (!r) return Err{cast_error(target)};
  return static_cast<T>(*r);
}

}  // namespace

std::optional<std::uint8_t> value_to_u8(const Value& v) {
  auto r = unsigned_of(v, 255, 256.0);
  if (!r) return std::nullopt;
  return static_cast<std::uint8_t>(*r);
}

std::optional<std::uint16_t> value_to_u16(const Value& v) {
  auto r = unsigned_of(v, 65535, 65536.0);
  if (!r) return std::nullopt;
  return static_cast<std::uint16_t>(*r);
}

std::optional<std::uint32_t> value_to_u32(const Value& v) {
  // The double 4294967295 itself is refused, unlike 255 and 65535 for the narrower forms.
  auto r = unsigned_of(v, std::numeric_limits<std::uint32_t>::max(), 4294967295.0);
  if (!r) return std::nullopt;
  return static_cast<std::uint32_t>(*r);
}

std::optional<std::uint64_t> value_to_u64(const Value& v) {
  return unsigned_of(v, std::numeric_limits<std::uint64_t>::max(), 18446744073709551616.0);
}

// ---- lenient casts ----

SchemaResult<bool> bool_from_value(Value v) {
  if (auto* b = v.get_if<bool>()) return *b;
  return Err{cast_error("bool")};
}

SchemaResult<std::uint8_t> u8_from_value(Value v) { return cast_or<std::uint8_t>(v, value_to_u8, "u8"); }
SchemaResult<std::uint16_t> u16_from_value(Value v) { return cast_or<std::uint16_t>(v, value_to_u16, "u16"); }
SchemaResult<std::uint32_t> u32_from_value(Value v) { return cast_or<std::uint32_t>(v, value_to_u32, "u32"); }
SchemaResult<std::uint64_t> u64_from_value(Value v) { return cast_or<std::uint64_t>(v, value_to_u64, "u64"); }

SchemaResult<std::string> string_from_value(Value v) {
  if (auto* s = v.get_if<std::string>()) return std::move(*s);
  return Err{cast_error("String")};
}

SchemaResult<std::optional<std::uint16_t>> optional_u16_from_value(Value v) {
  return optional_from_value(std::move(v), u16_from_value);
}
SchemaResult<std::optional<std::uint32_t>> optional_u32_from_value(Value v) {
  return optional_from_value(std::move(v), u32_from_value);
}
SchemaResult<std::optional<std::uint64_t>> optional_u64_from_value(Value v) {
  return optional_from_value(std::move(v), u64_from_value);
}
SchemaResult<std::optional<std::string>> optional_string_from_value(Value v) {
  return optional_from_value(std::move(v), string_from_value);
}

// ---- structural errors ----

std::string unexpected_text(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return "Option value";
    case ValueKind::I8: return fmt::format("integer `{}`", v.get<std::int8_t>());
    case ValueKind::I16: return fmt::format("integer `{}`", v.get<std::int16_t>());
    case ValueKind::I32: return fmt::format("integer `{}`", v.get<std::int32_t>());
    case ValueKind::Double: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case ValueKind::String: return "string " + quote_text(v.get<std::string>());
    case ValueKind::Bool: return fmt::format("boolean `{}`", v.get<bool>());
    case ValueKind::Array: return "sequence";
    case ValueKind::Object: return "map";
  }
  return "unknown";
}

SchemaCodecError invalid_type(const Value& v, std::string_view expected) {
  return SchemaCodecError::deserialization(fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected));
}

SchemaCodecError invalid_length(std::size_t n, std::string_view expected) {
  return SchemaCodecError::deserialization(fmt::format("invalid length {}, expected {}", n, expected));
}

SchemaCodecError missing_field(std::string_view name) {
  return SchemaCodecError::deserialization(fmt::format("missing field `{}`", name));
}

// ---- ValueDeserializer ----

SchemaResult<bool> ValueDeserializer::deserialize_bool() && {
  if (auto* b = v_.get_if<bool>()) return *b;
  return Err{invalid_type(v_, "a boolean")};
}

SchemaResult<std::int64_t> ValueDeserializer::deserialize_i64() && {
  if (auto i = integer_of(v_)) return *i;
  return Err{invalid_type(v_, "i64")};
}

SchemaResult<double> ValueDeserializer::deserialize_f64() && {
  if (auto* d = v_.get_if<double>()) return *d;
  if (auto i = integer_of(v_)) return static_cast<double>(*i);
  return Err{invalid_type(v_, "f64")};
}

SchemaResult<std::string> ValueDeserializer::deserialize_string() && {
  if (auto* s = v_.get_if<std::string>()) return std::move(*s);
  return Err{invalid_type(v_, "a string")};
}

std::optional<Value> ValueDeserializer::deserialize_option() && {
  if (v_.is_null()) return std::nullopt;
  return std::move(v_);
}

SchemaResult<Array> ValueDeserializer::deserialize_seq(std::string_view expected) && {
  if (auto* a = v_.get_if<Array>()) return std::move(*a);
  return Err{invalid_type(v_, expected)};
}

SchemaResult<Object> ValueDeserializer::deserialize_map(std::string_view expected) && {
  if (auto* o = v_.get_if<Object>()) return std::move(*o);
  return Err{invalid_type(v_, expected)};
}

// ---- JSON ----

Value json_to_value(const nlohmann::json& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded: return Value(Null{});
    case T::boolean: return Value(j.get<bool>());
    case T::number_unsigned: return value_from_u64(j.get<std::uint64_t>());
    case T::number_integer: {
      auto n = j.get<std::int64_t>();
      return n >= 0 ? value_from_u64(static_cast<std::uint64_t>(n)) : value_from_i64(n);
    }
    case T::number_float: return Value(j.get<double>());
    case T::string: return Value(j.get_ref<const std::string&>());
    case T::array: {
      Array items;
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(json_to_value(e));
      return Value(std::move(items));
    }
    case T::object: {
      Object entries;
      entries.reserve(j.size());
      for (const auto& [k, e] : j.items()) entries.insert_or_assign(k, json_to_value(e));
      return Value(std::move(entries));
    }
    case T::binary: {
      const auto& bin = j.get_binary();
      Array items;
      items.reserve(bin.size());
      for (auto b : bin) items.push_back(value_from_u8(b));
      return Value(std::move(items));
    }
  }
  return Value(Null{});
}

nlohmann::json value_to_json(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return nullptr;
    case ValueKind::I8: return v.get<std::int8_t>();
    case ValueKind::I16: return v.get<std::int16_t>();
    case ValueKind::I32: return v.get<std::int32_t>();
    case ValueKind::Double: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case ValueKind::String: return v.get<std::string>();
    case ValueKind::Bool: return v.get<bool>();
    case ValueKind::Array: {
      auto out = nlohmann::json::array();
      for (const auto& e : v.get<Array>()) out.push_back(value_to_json(e));
      return out;
    }
    case ValueKind::Object: {
      auto out = nlohmann::json::object();
      for (const auto& [k, e] : v.get<Object>()) out[k] = value_to_json(e);
      return out;
    }
  }
  return nullptr;
}

Value tag_tree_to_value(std::span<const nlohmann::json> tree) {
  Array items;
  items.reserve(tree.size());
  for (const auto& scope : tree) items.push_back(json_to_value(scope));
  return Value(std::move(items));
}

Value string_list_to_value(std::span<const std::string> items) {
  Array out;
  out.reserve(items.size());
  for (const auto& s : items) out.emplace_back(s);
  return Value(std::move(out));
}

Value log_event_to_value(Value record) {
  Array out;
  out.reserve(1);
  out.push_back(std::move(record));
  return Value(std::move(out));
}

}  // namespace morvane::schema
