#pragma once
// The host's free-form value: a small tree of nulls, integers, doubles, texts, booleans,
// arrays and objects.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "schema/error.hpp"

namespace morvane::schema {

// Same order as the alternatives of Value::Variant.
enum class ValueKind : std::uint8_t { Null, I8, I16, I32, Double, String, Bool, Array, Object };

struct Null {
  bool operator==(const Null&) const = default;
};

class Value;

namespace detail {
template <class T, class... Ts>
inline constexpr bool one_of_v = (std::is_same_v<T, Ts> || ...);
}  // namespace detail

class Value {
 public:
  using Array = std::vector<Value>;
  // Keys are unique; iteration order is unspecified and nothing may rely on it.
  using Object = std::unordered_map<std::string, Value>;
  using Variant =
      std::variant<Null, std::int8_t, std::int16_t, std::int32_t, double, std::string, bool, Array, Object>;

  template <class T>
  static constexpr bool is_alternative_v = detail::one_of_v<std::remove_cvref_t<T>, Null, std::int8_t, std::int16_t,
                                                            std::int32_t, double, std::string, bool, Array, Object>;

  Value() = default;
  // Only the exact alternative types convert implicitly (int is int32_t: Value(5) is I32); Value(long),
  // Value(unsigned) or Value(std::size_t) do not compile, so no integer picks a variant by accident
  // (use the value_from_* functions to narrow).
  template <class T>
    requires is_alternative_v<T>
  Value(T&& v) : v_(std::in_place_type<std::remove_cvref_t<T>>, std::forward<T>(v)) {}
  Value(const char* s) : v_(std::in_place_type<std::string>, s) {}
  Value(std::string_view s) : v_(std::in_place_type<std::string>, s) {}
  Value(std::nullptr_t) = delete;  // would be a null char pointer, not Null

  ValueKind kind() const noexcept { return static_cast<ValueKind>(v_.index()); }
  bool is_null() const noexcept { return kind() == ValueKind::Null; }

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  T* get_if() noexcept {
    return std::get_if<T>(&v_);
  }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&v_);
  }
  // Throws std::bad_variant_access on the wrong kind.
  template <class T>
  T& get() & {
    return std::get<T>(v_);
  }
  template <class T>
  const T& get() const& {
    return std::get<T>(v_);
  }
  template <class T>
  T&& get() && {
    return std::get<T>(std::move(v_));
  }

  Variant& variant() & noexcept { return v_; }
  const Variant& variant() const& noexcept { return v_; }
  Variant&& variant() && noexcept { return std::move(v_); }

  // Object equality ignores order; Double compares as IEEE numbers (NaN != NaN).
  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  Variant v_;
};

using Array = Value::Array;
using Object = Value::Object;

// "Null", "I8", ..., "Object".
std::string_view kind_name(ValueKind k) noexcept;
// "null", "i8", ..., "object".
std::string_view kind_name_lower(ValueKind k) noexcept;

// Debug form: I8(5), Bool(true), String("a\"b"), Array([I8(1), Null]), Object({"a": I8(1)}); Null bare.
std::string debug_string(const Value& v);

// Text in double quotes with control characters, quotes and backslashes escaped.
std::string quote_text(std::string_view text);
// The shortest digits that read back as x, written out without exponent: 1 -> "1", 1e20 ->
// "100000000000000000000", 0.1f -> "0.1"; "NaN", "inf", "-inf".
std::string plain_float_text(double x);
std::string plain_float_text(float x);
// As plain_float_text with a decimal point: 1 -> "1.0", 1e20 -> "100000000000000000000.0".
std::string float_text(double x);

inline std::ostream& operator<<(std::ostream& os, const Value& v) { return os << debug_string(v); }

}  // namespace morvane::schema

template <>
struct fmt::formatter<morvane::schema::Value> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const morvane::schema::Value& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(morvane::schema::debug_string(v), ctx);
  }
};
