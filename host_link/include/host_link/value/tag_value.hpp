#pragma once
// The host's tag values: TagValue, quality codes, millisecond timestamps and the records built
// from them, their text forms and the casts from a TagValue to machine types.
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/result.hpp"
#include "schema/value.hpp"

namespace morvane::host {

// ---- TagValue -------------------------------------------------------------------------------

struct TagNull {
  bool operator==(const TagNull&) const = default;
};

// Variant order is the wire index: Null 0, Float 1, String 2, Bool 3.
class TagValue {
 public:
  using Variant = std::variant<TagNull, double, std::string, bool>;
  TagValue() = default;
  TagValue(TagNull) {}
  TagValue(double v) : v_(v) {}
  TagValue(std::string v) : v_(std::move(v)) {}
  TagValue(const char* v) : v_(std::string(v)) {}
  TagValue(bool v) : v_(v) {}

  static TagValue null() { return TagValue(); }

  bool is_null() const noexcept { return v_.index() == 0; }
  const double* as_float() const noexcept { return std::get_if<double>(&v_); }
  const std::string* as_string() const noexcept { return std::get_if<std::string>(&v_); }
  const bool* as_bool() const noexcept { return std::get_if<bool>(&v_); }
  std::size_t index() const noexcept { return v_.index(); }
  const Variant& variant() const noexcept { return v_; }

  bool operator==(const TagValue&) const = default;

 private:
  Variant v_;
};

// ---- Quality --------------------------------------------------------------------------------

struct TagQuality {
  std::uint8_t code = 0;

  static constexpr std::uint8_t BAD_NON_SPECIFIC = 0;
  static constexpr std::uint8_t BAD_CONFIG_ERROR = 4;
  static constexpr std::uint8_t BAD_NOT_CONNECTED = 8;
  static constexpr std::uint8_t BAD_DEVICE_FAILURE = 12;
  static constexpr std::uint8_t BAD_SENSOR_FAILURE = 16;
  static constexpr std::uint8_t BAD_LAST_KNOWN_VALUE = 20;
  static constexpr std::uint8_t BAD_COMM_FAILURE = 24;
  static constexpr std::uint8_t BAD_OUT_OF_SERVICE = 28;
  static constexpr std::uint8_t BAD_UNINITIALIZED = 32;
  static constexpr std::uint8_t UNCERTAIN_NON_SPECIFIC = 64;
  static constexpr std::uint8_t UNCERTAIN_LAST_USABLE_VALUE = 68;
  static constexpr std::uint8_t UNCERTAIN_SENSOR_NOT_ACCURATE = 80;
  static constexpr std::uint8_t UNCERTAIN_EU_UNITS_EXCEEDED = 84;
  static constexpr std::uint8_t UNCERTAIN_SUB_NORMAL = 88;
  static constexpr std::uint8_t GOOD_NON_SPECIFIC = 192;
  static constexpr std::uint8_t GOOD_LOCAL_OVERRIDE = 216;

  bool operator==(const TagQuality&) const = default;
};

// Name of a named code ("GOOD_NON_SPECIFIC"), or empty.
std::string_view quality_code_name(std::uint8_t code) noexcept;
// "GOOD_NON_SPECIFIC (192)"; an unnamed code gives "Unknown (N)\n".
std::string quality_code_text(TagQuality q);

// ---- Timestamp ------------------------------------------------------------------------------

// A UTC date-time; the wire keeps whole milliseconds since the Unix epoch in 6 bytes.
struct TagTimestamp {
  std::int64_t seconds = 0;     // since the epoch (floor)
  std::uint32_t nanos = 0;      // 0 .. 999'999'999

  static constexpr std::int64_t kMaxWireMillis = (std::int64_t{1} << 48) - 1;

  static TagTimestamp from_millis(std::int64_t ms);  // floor division for negative counts
  static TagTimestamp from_time_point(std::chrono::system_clock::time_point tp);
  // Milliseconds since the epoch (truncating the sub-millisecond part).
  std::int64_t millis() const noexcept;

  bool operator==(const TagTimestamp&) const = default;
};

// ISO 8601, UTC: 1970-01-01T00:00:01Z, 1970-01-01T00:00:01.500Z.
std::string timestamp_text(const TagTimestamp& ts);

// ---- Records --------------------------------------------------------------------------------

struct TagData {
  TagValue value;
  TagQuality quality;
  TagTimestamp ts;
  bool operator==(const TagData&) const = default;
};

enum class RemoteStatus : std::uint8_t { Online = 0, Offline = 1 };

struct TagStatus {
  RemoteStatus value = RemoteStatus::Online;
  TagTimestamp ts;
  bool operator==(const TagStatus&) const = default;
};

struct TagUpdateData {
  std::optional<TagValue> value;
  std::optional<TagQuality> quality;
  std::optional<TagTimestamp> ts;
  bool operator==(const TagUpdateData&) const = default;
};

enum class NumberType : std::uint8_t { F32, F64, I8, I16, I32, I64, U8, U16, U32, U64 };

struct TagType {
  enum class Kind : std::uint8_t { Number = 0, String = 1, Bool = 2 };
  Kind kind = Kind::Bool;
  NumberType number = NumberType::F64;  // meaningful for Number only
  bool operator==(const TagType& o) const {
    return kind == o.kind && (kind != Kind::Number || number == o.number);
  }
};

// A sample as schema Values carry it.
struct JsonTagData {
  schema::Value value;
  std::uint8_t quality = 0;
  std::int64_t ts_millis = 0;
};
// Null, the integers, Double, String and Bool convert; Array and Object are refused.
Result<TagData, std::string> tag_data_from_json(JsonTagData d);

// ---- Text and debug forms -------------------------------------------------------------------

// null, 1.5, 2, 100000000000000000000, NaN, inf, -inf, -0, the text unquoted, true/false.
std::string tag_value_text(const TagValue& v);
std::string_view remote_status_text(RemoteStatus s) noexcept;
std::string tag_data_text(const TagData& d);
std::string tag_status_text(const TagStatus& s);

// Text in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text);

// Null, Float(1.5), String("a"), Bool(true).
std::string debug_string(const TagValue& v);
std::string debug_string(const TagQuality& q);
std::string debug_string(const TagTimestamp& ts);
std::string debug_string(const TagData& d);
std::string debug_string(const TagStatus& s);
std::string debug_string(const TagUpdateData& d);
std::string debug_string(const TagType& t);
// Shortest round-trip form with a point: 300.0, 1.5, 1e20, NaN, inf.
std::string float_debug_text(double x);

inline std::ostream& operator<<(std::ostream& os, const TagValue& v) { return os << debug_string(v); }

// ---- Casts ----------------------------------------------------------------------------------

class TagValueCastError {
 public:
  enum class Kind : std::uint8_t { Null, Number, String, Boolean };

  static TagValueCastError null(std::string_view target) { return {Kind::Null, target, 0.0, {}, false}; }
  static TagValueCastError number(std::string_view target, double x) { return {Kind::Number, target, x, {}, false}; }
  static TagValueCastError string(std::string_view target, std::string s) {
    return {Kind::String, target, 0.0, std::move(s), false};
  }
  static TagValueCastError boolean(std::string_view target, bool b) { return {Kind::Boolean, target, 0.0, {}, b}; }

  Kind kind() const noexcept { return kind_; }
  // "u8", "f64", "string", ...
  std::string_view target() const noexcept { return target_; }
  double number_value() const noexcept { return number_; }
  const std::string& text_value() const noexcept { return text_; }
  bool bool_value() const noexcept { return bool_; }

  // "invalid cast: null to u8", "invalid cast: 300 to u8".
  std::string to_string() const;
  // Number("u8", 300.0), String("bool", "yes"), Null("u8").
  std::string debug_string() const;

  bool operator==(const TagValueCastError&) const = default;

 private:
  TagValueCastError(Kind k, std::string_view t, double n, std::string s, bool b)
      : kind_(k), target_(t), number_(n), text_(std::move(s)), bool_(b) {}
  Kind kind_;
  std::string_view target_;  // always one of the static target names
  double number_;
  std::string text_;
  bool bool_;
};

inline std::ostream& operator<<(std::ostream& os, const TagValueCastError& e) { return os << e.to_string(); }

template <class T>
using CastResult = Result<T, TagValueCastError>;

// Decimal floating-point text: optional sign, digits with optional point and exponent, or
// inf / infinity / nan in any case; nothing else (no blanks, no hex).
std::optional<double> parse_decimal_number(std::string_view text) noexcept;

CastResult<double> tag_value_to_f64(const TagValue& v);
CastResult<float> tag_value_to_f32(const TagValue& v);
CastResult<bool> tag_value_to_bool(const TagValue& v);
CastResult<std::string> tag_value_to_string(const TagValue& v);
// Integer casts: bounds are checked before truncation toward zero; NaN is refused.
CastResult<std::uint8_t> tag_value_to_u8(const TagValue& v);
CastResult<std::uint16_t> tag_value_to_u16(const TagValue& v);
CastResult<std::uint32_t> tag_value_to_u32(const TagValue& v);
CastResult<std::uint64_t> tag_value_to_u64(const TagValue& v);
CastResult<std::int8_t> tag_value_to_i8(const TagValue& v);
CastResult<std::int16_t> tag_value_to_i16(const TagValue& v);
CastResult<std::int32_t> tag_value_to_i32(const TagValue& v);
CastResult<std::int64_t> tag_value_to_i64(const TagValue& v);

// Saturating forms: clamp into the target range instead of failing (Null, bad text and NaN
// still fail).
template <class Int>
CastResult<Int> tag_value_to_int_saturating(const TagValue& v);
// Exact accessor: a Float that is integral (within 2^-52) and inside the bounds.
template <class Int>
std::optional<Int> tag_value_exact_int(const TagValue& v);

}  // namespace morvane::host
