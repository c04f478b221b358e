#pragma once
// Conversions between Values and typed data: building Values (integers narrowed to the smallest
// Value integer), lenient casts and the generic record reading used by the configuration readers,
// and JSON.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "schema/error.hpp"
#include "schema/value.hpp"

namespace morvane::schema {

// ---------------------------------------------------------------------------------------------
// Building Values

Value value_from_bool(bool v);
// Signed: the first of I8, I16, I32 that holds the value; a 64-bit value that fits none is the
// nearest Double.
Value value_from_i8(std::int8_t v);
Value value_from_i16(std::int16_t v);
Value value_from_i32(std::int32_t v);
Value value_from_i64(std::int64_t v);
// Unsigned (exclusive thresholds): I8 below 127, I16 below 32767, I32 below 2147483647, else Double.
Value value_from_u8(std::uint8_t v);
Value value_from_u16(std::uint16_t v);
Value value_from_u32(std::uint32_t v);
Value value_from_u64(std::uint64_t v);
Value value_from_f32(float v);
Value value_from_f64(double v);
// String holding its UTF-8 form (U+FFFD for a value that is not a Unicode scalar).
Value value_from_char(char32_t c);
Value value_from_str(std::string_view s);
// Absent and empty values.
inline Value value_none() { return Value(Null{}); }

// Array of converted elements (sequences, tuples, positional records).
class ValueSeqBuilder {
 public:
  explicit ValueSeqBuilder(std::size_t len) { items_.reserve(len); }
  void push(Value v) { items_.push_back(std::move(v)); }
  Value end() && { return Value(std::move(items_)); }

 private:
  Array items_;
};
inline ValueSeqBuilder begin_value_seq(std::size_t len) { return ValueSeqBuilder(len); }
inline ValueSeqBuilder begin_value_tuple(std::size_t len) { return ValueSeqBuilder(len); }

// Object from map entries; each key must convert to a String (else InvalidKeyType with the
// kind in lower case). A later entry with the same key replaces the earlier one.
class ValueMapBuilder {
 public:
  explicit ValueMapBuilder(std::size_t len) { entries_.reserve(len); }
  SchemaResult<void> entry(Value key, Value value);
  Value end_value_map() && { return Value(std::move(entries_)); }

 private:
  Object entries_;
};
inline ValueMapBuilder begin_value_map(std::size_t len) { return ValueMapBuilder(len); }

// Object from a record with named fields.
class ValueStructBuilder {
 public:
  explicit ValueStructBuilder(std::size_t field_count) { entries_.reserve(field_count); }
  void field(std::string_view name, Value value) { entries_.insert_or_assign(std::string(name), std::move(value)); }
  Value end_value_struct() && { return Value(std::move(entries_)); }

 private:
  Object entries_;
};
inline ValueStructBuilder begin_value_struct(std::size_t field_count) { return ValueStructBuilder(field_count); }

// Generic conversion of typed data by the rules above: bool, integers, floats, char32_t, texts,
// std::optional, std::vector, std::map/std::unordered_map, and Value itself.
struct ValueSerializer {
  template <class T>
  static SchemaResult<Value> serialize(const T& v);
};

template <class T>
SchemaResult<Value> to_value(const T& v) {
  return ValueSerializer::serialize(v);
}

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct is_map<std::unordered_map<K, V, H, E, A>> : std::true_type {};
}  // namespace detail

template <class T>
SchemaResult<Value> ValueSerializer::serialize(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return value_from_bool(v);
  } else if constexpr (std::is_same_v<T, char32_t>) {
    return value_from_char(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return value_from_i64(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return value_from_u64(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return value_from_f64(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return value_from_str(std::string_view(v));
  } else if constexpr (std::is_same_v<T, std::nullopt_t> || std::is_same_v<T, Null>) {
    return value_none();
  } else if constexpr (detail::is_optional<T>::value) {
    if (!v) return value_none();
    return serialize(*v);
  } else if constexpr (detail::is_vector<T>::value) {
    auto seq = begin_value_seq(v.size());
    for (const auto& e : v) {
      auto c = serialize(e);
      if (!c) return c;
      seq.push(std::move(*c));
    }
    return std::move(seq).end();
  } else if constexpr (detail::is_map<T>::value) {
    auto map = begin_value_map(v.size());
    for (const auto& [k, e] : v) {
      auto key = serialize(k);
      if (!key) return key;
      auto val = serialize(e);
      if (!val) return val;
      if (auto r = map.entry(std::move(*key), std::move(*val)); !r) return Err{std::move(r).error()};
    }
    return std::move(map).end_value_map();
  } else {
    static_assert(sizeof(T) == 0, "no Value conversion for this type");
  }
}

// ---------------------------------------------------------------------------------------------
// Reading Values

// Unsigned numbers out of any numeric Value; nothing for other kinds, negatives, NaN, fractions
// and out-of-range doubles. Doubles are range-checked before any cast.
std::optional<std::uint8_t> value_to_u8(const Value& v);    // ints 0..255, doubles 0 <= x < 256
std::optional<std::uint16_t> value_to_u16(const Value& v);  // ints 0..65535, doubles 0 <= x < 65536
std::optional<std::uint32_t> value_to_u32(const Value& v);  // ints >= 0, doubles 0 <= x < 4294967295
std::optional<std::uint64_t> value_to_u64(const Value& v);  // ints >= 0, doubles 0 <= x < 2^64

// Lenient casts; failures are DeserializationError "Unable to cast value to ...".
SchemaResult<bool> bool_from_value(Value v);
SchemaResult<std::uint8_t> u8_from_value(Value v);
SchemaResult<std::uint16_t> u16_from_value(Value v);
SchemaResult<std::uint32_t> u32_from_value(Value v);
SchemaResult<std::uint64_t> u64_from_value(Value v);
SchemaResult<std::string> string_from_value(Value v);
// Null gives nothing, anything else goes through the cast.
SchemaResult<std::optional<std::uint16_t>> optional_u16_from_value(Value v);
SchemaResult<std::optional<std::uint32_t>> optional_u32_from_value(Value v);
SchemaResult<std::optional<std::uint64_t>> optional_u64_from_value(Value v);
SchemaResult<std::optional<std::string>> optional_string_from_value(Value v);
// Null gives nothing, anything else goes through read(Value) -> SchemaResult<T> (nested records).
template <class F>
auto optional_from_value(Value v, F&& read)
    -> SchemaResult<std::optional<typename std::invoke_result_t<F&, Value>::value_type>> {
  using T = typename std::invoke_result_t<F&, Value>::value_type;
  if (v.is_null()) return std::optional<T>{};
  auto r = read(std::move(v));
  if (!r) return Err{std::move(r).error()};
  return std::optional<T>{std::move(*r)};
}

// What a Value shows in "invalid type: {}, expected {}": "Option value", "integer `5`",
// "floating point `1.0`", "boolean `true`", "string \"text\"", "sequence", "map".
std::string unexpected_text(const Value& v);
// DeserializationError "invalid type: <what v is>, expected <expected>".
SchemaCodecError invalid_type(const Value& v, std::string_view expected);
// DeserializationError "invalid length <n>, expected <expected>".
SchemaCodecError invalid_length(std::size_t n, std::string_view expected);
// DeserializationError "missing field `<name>`".
SchemaCodecError missing_field(std::string_view name);

// Consumes and drops any Value; never fails.
inline void skip_value(Value&& v) { Value dropped = std::move(v); }

// One field of a record as it is read from a Value.
struct RecordField {
  std::string_view key;
  bool required = true;
};

// Generic lenient record reading. An Object is read by key in its own order: a listed key's value
// goes to on_field(index, value) -> SchemaResult<void>, other keys are skipped, and afterwards the
// first required key (in field order) that did not occur gives "missing field `key`". An Array is
// read by position; one shorter than the record gives "invalid length N, expected struct NAME with
// K elements", and elements past the last field are not looked at. Any other Value gives
// "invalid type: ..., expected struct NAME". The first failure ends the reading.
template <class F>
SchemaResult<void> read_record(Value v, std::string_view struct_name, std::span<const RecordField> fields,
                               F&& on_field);

// Feeds one Value into typed data.
class ValueDeserializer {
 public:
  explicit ValueDeserializer(Value v) : v_(std::move(v)) {}

  // Hands over what the Value is.
  Value deserialize_any() && { return std::move(v_); }
  const Value& peek() const noexcept { return v_; }

  // Strict readers: the wrong kind gives "invalid type: ..., expected <expected>".
  SchemaResult<bool> deserialize_bool() &&;
  SchemaResult<std::int64_t> deserialize_i64() &&;  // I8, I16, I32
  SchemaResult<double> deserialize_f64() &&;        // Double, or any integer variant
  SchemaResult<std::string> deserialize_string() &&;
  std::optional<Value> deserialize_option() &&;  // Null gives nothing
  SchemaResult<Array> deserialize_seq(std::string_view expected = "a sequence") &&;
  SchemaResult<Object> deserialize_map(std::string_view expected = "a map") &&;
  template <class F>
  SchemaResult<void> deserialize_record(std::string_view struct_name, std::span<const RecordField> fields,
                                        F&& on_field) && {
    return read_record(std::move(v_), struct_name, fields, std::forward<F>(on_field));
  }
  void skip() && { skip_value(std::move(v_)); }

 private:
  Value v_;
};

template <class F>
SchemaResult<void> read_record(Value v, std::string_view struct_name, std::span<const RecordField> fields,
                               F&& on_field) {
  if (auto* obj = v.get_if<Object>()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto& [key, val] : *obj) {
      std::size_t i = 0;
      while (i < fields.size() && fields[i].key != key) ++i;
      if (i == fields.size()) {
        skip_value(std::move(val));
        continue;
      }
      seen[i] = true;
      if (auto r = on_field(i, std::move(val)); !r) return r;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) return Err{missing_field(fields[i].key)};
    }
    return ok();
  }
  if (auto* arr = v.get_if<Array>()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= arr->size()) {
        return Err{invalid_length(arr->size(), fmt::format("struct {} with {} elements", struct_name, fields.size()))};
      }
      if (auto r = on_field(i, std::move((*arr)[i])); !r) return r;
    }
    return ok();
  }
  return Err{invalid_type(v, fmt::format("struct {}", struct_name))};
}

// The module configuration (an Object of device name to device configuration) decoded entry by
// entry with visit(Value) -> SchemaResult<T>; the first failing entry is the result, and no partial
// map is returned. Anything but an Object gives "invalid type: ..., expected a map".
template <class Visitor>
auto device_map_from_value(Value v, Visitor&& visit)
    -> SchemaResult<std::unordered_map<std::string, typename std::invoke_result_t<Visitor&, Value>::value_type>> {
  using T = typename std::invoke_result_t<Visitor&, Value>::value_type;
  auto* obj = v.get_if<Object>();
  if (!obj) return Err{invalid_type(v, "a map")};
  std::unordered_map<std::string, T> devices;
  devices.reserve(obj->size());
  for (auto& [name, cfg] : *obj) {
    auto d = visit(std::move(cfg));
    if (!d) return Err{std::move(d).error()};
    devices.insert_or_assign(name, std::move(*d));
  }
  return devices;
}

// ---------------------------------------------------------------------------------------------
// JSON and named conversions

// null, bool, integers by the unsigned/signed rules above, other numbers Double, strings, arrays
// and objects element by element. Binary data becomes an Array of its bytes.
Value json_to_value(const nlohmann::json& j);
// The other way, for display and tests: NaN and infinities become null.
nlohmann::json value_to_json(const Value& v);
// The browse tree: an Array of the converted scope objects.
Value tag_tree_to_value(std::span<const nlohmann::json> tree);
// An Array of String, in order.
Value string_list_to_value(std::span<const std::string> items);
// One log record's Object as a one-element Array.
Value log_event_to_value(Value record);

}  // namespace morvane::schema
