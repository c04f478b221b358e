#include "host_link/value/tag_value.hpp"

#include <array>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "runtime/debug.hpp"

namespace morvane::host {

// ---- Quality --------------------------------------------------------------------------------

std::string_view quality_code_name(std::uint8_t code) noexcept {
  switch (code) {
    case 0: return "BAD_NON_SPECIFIC";
    case 4: return "BAD_CONFIG_ERROR";
    case 8: return "BAD_NOT_CONNECTED";
    case 12: return "BAD_DEVICE_FAILURE";
    case 16: return "BAD_SENSOR_FAILURE";
    case 20: return "BAD_LAST_KNOWN_VALUE";
    case 24: return "BAD_COMM_FAILURE";
    case 28: return "BAD_OUT_OF_SERVICE";
    case 32: return "BAD_UNINITIALIZED";
    case 64: return "UNCERTAIN_NON_SPECIFIC";
    case 68: return "UNCERTAIN_LAST_USABLE_VALUE";
    case 80: return "UNCERTAIN_SENSOR_NOT_ACCURATE";
    case 84: return "UNCERTAIN_EU_UNITS_EXCEEDED";
    case 88: return "UNCERTAIN_SUB_NORMAL";
    case 192: return "GOOD_NON_SPECIFIC";
    case 216: return "GOOD_LOCAL_OVERRIDE";
    default: return {};
  }
}

std::string quality_code_text(TagQuality q) {
  auto name = quality_code_name(q.code);
  if (name.empty()) return fmt::format("Unknown ({})\n", q.code);
  return fmt::format("{} ({})", name, q.code);
}

// ---- Timestamp ------------------------------------------------------------------------------

TagTimestamp TagTimestamp::from_millis(std::int64_t ms) {
  std::int64_t s = ms / 1000;
  std::int64_t rem = ms % 1000;
  if (rem < 0) {
    rem += 1000;
    s -= 1;
  }
  return TagTimestamp{s, static_cast<std::uint32_t>(rem) * 1'000'000u};
}

TagTimestamp TagTimestamp::from_time_point(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  std::int64_t s = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    s -= 1;
  }
  return TagTimestamp{s, static_cast<std::uint32_t>(rem)};
}

std::int64_t TagTimestamp::millis() const noexcept { return seconds * 1000 + nanos / 1'000'000; }

std::string timestamp_text(const TagTimestamp& ts) {
  using namespace std::chrono;
  std::int64_t days_since = ts.seconds / 86400;
  std::int64_t sod = ts.seconds % 86400;
  if (sod < 0) {
    sod += 86400;
    days_since -= 1;
  }
  year_month_day ymd{sys_days{days{days_since}}};
  int y = static_cast<int>(ymd.year());
  std::string out;
  if (y >= 0 && y <= 9999)
    out = fmt::format("{:04}", y);
  else
    out = fmt::format("{}{:04}", y < 0 ? '-' : '+', y < 0 ? -y : y);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), sod / 3600, sod / 60 % 60, sod % 60);
  if (ts.nanos != 0) {
    if (ts.nanos % 1'000'000 == 0)
      out += fmt::format(".{:03}", ts.nanos / 1'000'000);
    else if (ts.nanos % 1000 == 0)
      out += fmt::format(".{:06}", ts.nanos / 1000);
    else
      out += fmt::format(".{:09}", ts.nanos);
  }
  out += 'Z';
  return out;
}

// ---- Records --------------------------------------------------------------------------------

Result<TagData, std::string> tag_data_from_json(JsonTagData d) {
  TagData out;
  switch (d.value.kind()) {
    case schema::ValueKind::Null: break;
    case schema::ValueKind::I8: out.value = static_cast<double>(d.value.get<std::int8_t>()); break;
    case schema::ValueKind::I16: out.value = static_cast<double>(d.value.get<std::int16_t>()); break;
    case schema::ValueKind::I32: out.value = static_cast<double>(d.value.get<std::int32_t>()); break;
    case schema::ValueKind::Double: out.value = d.value.get<double>(); break;
    case schema::ValueKind::String: out.value = std::move(d.value).get<std::string>(); break;
    case schema::ValueKind::Bool: out.value = d.value.get<bool>(); break;
    default:
      return Err(fmt::format("a {} value has no tag value form", schema::kind_name(d.value.kind())));
  }
  out.quality = TagQuality{d.quality};
  out.ts = TagTimestamp::from_millis(d.ts_millis);
  return out;
}

// ---- Text forms -----------------------------------------------------------------------------

std::string float_debug_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", x);
  // fmt writes printf-style exponents (1e+20, 1e-07); the debug form has 1e20, 1e-7.
  if (auto e = s.find('e'); e != std::string::npos) {
    std::size_t digits = e + 1;
    if (s[digits] == '+')
      s.erase(digits, 1);
    else if (s[digits] == '-')
      ++digits;
    while (digits + 1 < s.size() && s[digits] == '0') s.erase(digits, 1);
  }
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string tag_value_text(const TagValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, TagNull>)
          return "null";
        else if constexpr (std::is_same_v<T, double>)
          return schema::plain_float_text(x);
        else if constexpr (std::is_same_v<T, std::string>)
          return x;
        else
          return x ? "true" : "false";
      },
      v.variant());
}

std::string_view remote_status_text(RemoteStatus s) noexcept { return s == RemoteStatus::Online ? "Online" : "Offline"; }

std::string tag_data_text(const TagData& d) {
  return fmt::format("{{value: {}, quality: {}, ts: {}}}", tag_value_text(d.value), quality_code_text(d.quality),
                     timestamp_text(d.ts));
}

std::string tag_status_text(const TagStatus& s) {
  return fmt::format("{{value: {}, ts: {}}}", remote_status_text(s.value), timestamp_text(s.ts));
}

std::string debug_quoted(std::string_view text) { return schema::quote_text(text); }

std::string debug_string(const TagValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, TagNull>)
          return "Null";
        else if constexpr (std::is_same_v<T, double>)
          return "Float(" + float_debug_text(x) + ")";
        else if constexpr (std::is_same_v<T, std::string>)
          return "String(" + debug_quoted(x) + ")";
        else
          return x ? "Bool(true)" : "Bool(false)";
      },
      v.variant());
}

std::string debug_string(const TagQuality& q) { return fmt::format("TagQuality({})", q.code); }
std::string debug_string(const TagTimestamp& ts) { return fmt::format("TagTimestamp({})", timestamp_text(ts)); }

std::string debug_string(const TagData& d) {
  return fmt::format("TagData {{ value: {}, quality: {}, ts: {} }}", debug_string(d.value), debug_string(d.quality),
                     debug_string(d.ts));
}
std::string debug_string(const TagStatus& s) {
  return fmt::format("TagStatus {{ value: {}, ts: {} }}", remote_status_text(s.value), debug_string(s.ts));
}

namespace {
template <class T>
std::string opt_debug(const std::optional<T>& o) {
  return rt::debug_optional(o, [](const T& v) { return debug_string(v); });
}
}  // namespace

std::string debug_string(const TagUpdateData& d) {
  return fmt::format("TagUpdateData {{ value: {}, quality: {}, ts: {} }}", opt_debug(d.value), opt_debug(d.quality),
                     opt_debug(d.ts));
}

std::string debug_string(const TagType& t) {
  static constexpr std::array<std::string_view, 10> kNum{"F32", "F64", "I8", "I16", "I32",
                                                          "I64", "U8",  "U16", "U32", "U64"};
  switch (t.kind) {
    case TagType::Kind::Number: return fmt::format("Number({})", kNum[static_cast<std::size_t>(t.number) % 10]);
    case TagType::Kind::String: return "String";
    default: return "Bool";
  }
}

// ---- Cast errors ----------------------------------------------------------------------------

std::string TagValueCastError::to_string() const {
  switch (kind_) {
    case Kind::Null: return fmt::format("invalid cast: null to {}", target_);
    case Kind::Number: return fmt::format("invalid cast: {} to {}", schema::plain_float_text(number_), target_);
    case Kind::String: return fmt::format("invalid cast: {} to {}", text_, target_);
    default: return fmt::format("invalid cast: {} to {}", bool_ ? "true" : "false", target_);
  }
}

std::string TagValueCastError::debug_string() const {
  switch (kind_) {
    case Kind::Null: return fmt::format("Null({})", debug_quoted(target_));
    case Kind::Number: return fmt::format("Number({}, {})", debug_quoted(target_), float_debug_text(number_));
    case Kind::String: return fmt::format("String({}, {})", debug_quoted(target_), debug_quoted(text_));
    default: return fmt::format("Boolean({}, {})", debug_quoted(target_), bool_ ? "true" : "false");
  }
}

// ---- Casts ----------------------------------------------------------------------------------

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

CastResult<double> number_of(const TagValue& v, std::string_view target) {
  if (auto f = v.as_float()) return *f;
  if (auto b = v.as_bool()) return *b ? 1.0 : 0.0;
  if (auto s = v.as_string()) {
    if (auto n = parse_decimal_number(*s)) return *n;
    return Err(TagValueCastError::string(target, *s));
  }
  return Err(TagValueCastError::null(target));
}

template <class Int>
struct Bounds;
// Bounds as doubles, inclusive; the upper bound of the 64-bit types is 2^64 / 2^63.
template <>
struct Bounds<std::uint8_t> {
  static constexpr double lo = 0, hi = 255;
  static constexpr std::string_view name = "u8";
};
template <>
struct Bounds<std::uint16_t> {
  static constexpr double lo = 0, hi = 65535;
  static constexpr std::string_view name = "u16";
};
template <>
struct Bounds<std::uint32_t> {
  static constexpr double lo = 0, hi = 4294967295.0;
  static constexpr std::string_view name = "u32";
};
template <>
struct Bounds<std::uint64_t> {
  static constexpr double lo = 0, hi = 18446744073709551616.0;
  static constexpr std::string_view name = "u64";
};
template <>
struct Bounds<std::int8_t> {
  static constexpr double lo = -128, hi = 127;
  static constexpr std::string_view name = "i8";
};
template <>
struct Bounds<std::int16_t> {
  static constexpr double lo = -32768, hi = 32767;
  static constexpr std::string_view name = "i16";
};
template <>
struct Bounds<std::int32_t> {
  static constexpr double lo = -2147483648.0, hi = 2147483647.0;
  static constexpr std::string_view name = "i32";
};
template <>
struct Bounds<std::int64_t> {
  static constexpr double lo = -9223372036854775808.0, hi = 9223372036854775808.0;
  static constexpr std::string_view name = "i64";
};

// x is finite and within [lo, hi]; truncates, and saturates the 2^64 / 2^63 upper bound.
template <class Int>
Int convert_in_range(double x) {
  double t = std::trunc(x);
  if (t >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  if (t <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  return static_cast<Int>(t);
}

template <class Int>
CastResult<Int> to_int(const TagValue& v) {
  using B = Bounds<Int>;
  auto n = number_of(v, B::name);
  if (!n) return Err(std::move(n).error());
  double x = *n;
  // NaN passes every comparison; refuse it rather than write a made-up 0.
  if (std::isnan(x) || x < B::lo || x > B::hi) return Err(TagValueCastError::number(B::name, x));
  return convert_in_range<Int>(x);
}

}  // namespace

std::optional<double> parse_decimal_number(std::string_view text) noexcept {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  if (iequals(s, "inf") || iequals(s, "infinity")) {
    double inf = std::numeric_limits<double>::infinity();
    return neg ? -inf : inf;
  }
  if (iequals(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Check the grammar first: from_chars alone would take prefixes and other forms.
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // The grammar is checked; strtod gives the nearest double, also on overflow (inf) and
  // underflow (0 or a subnormal).
  std::string copy(s);
  double out = std::strtod(copy.c_str(), nullptr);
  return neg ? -out : out;
}

CastResult<double> tag_value_to_f64(const TagValue& v) { return number_of(v, "f64"); }

CastResult<float> tag_value_to_f32(const TagValue& v) {
  auto n = number_of(v, "f32");
  if (!n) return Err(std::move(n).error());
  double x = *n;
  if (std::isnan(x)) return std::numeric_limits<float>::quiet_NaN();
  // Out-of-range double to float is undefined; round to the nearest as IEEE does.
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr double kOverflow = kMax + 0x1p103;  // halfway to the next binade step: rounds up
  if (std::fabs(x) > kMax) {
    float r = std::fabs(x) >= kOverflow ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
    return x < 0 ? -r : r;
  }
  return static_cast<float>(x);
}

CastResult<bool> tag_value_to_bool(const TagValue& v) {
  if (auto b = v.as_bool()) return *b;
  if (auto f = v.as_float()) return *f != 0.0;  // NaN is true
  if (auto s = v.as_string()) {
    if (iequals(*s, "true")) return true;
    if (iequals(*s, "false")) return false;
    return Err(TagValueCastError::string("bool", *s));
  }
  return Err(TagValueCastError::null("bool"));
}

CastResult<std::string> tag_value_to_string(const TagValue& v) {
  if (v.is_null()) return Err(TagValueCastError::null("string"));
  return tag_value_text(v);
}

CastResult<std::uint8_t> tag_value_to_u8(const TagValue& v) { return to_int<std::uint8_t>(v); }
CastResult<std::uint16_t> tag_value_to_u16(const TagValue& v) { return to_int<std::uint16_t>(v); }
CastResult<std::uint32_t> tag_value_to_u32(const TagValue& v) { return to_int<std::uint32_t>(v); }
CastResult<std::uint64_t> tag_value_to_u64(const TagValue& v) { return to_int<std::uint64_t>(v); }
CastResult<std::int8_t> tag_value_to_i8(const TagValue& v) { return to_int<std::int8_t>(v); }
CastResult<std::int16_t> tag_value_to_i16(const TagValue& v) { return to_int<std::int16_t>(v); }
CastResult<std::int32_t> tag_value_to_i32(const TagValue& v) { return to_int<std::int32_t>(v); }
CastResult<std::int64_t> tag_value_to_i64(const TagValue& v) { return to_int<std::int64_t>(v); }

template <class Int>
CastResult<Int> tag_value_to_int_saturating(const TagValue& v) {
  using B = Bounds<Int>;
  auto n = number_of(v, B::name);
  if (!n) return Err(std::move(n).error());
  double x = *n;
  if (std::isnan(x)) return Err(TagValueCastError::number(B::name, x));
  if (x <= B::lo) return std::numeric_limits<Int>::min();
  if (x >= B::hi) return std::numeric_limits<Int>::max();
  return convert_in_range<Int>(x);
}

template <class Int>
std::optional<Int> tag_value_exact_int(const TagValue& v) {
  using B = Bounds<Int>;
  auto f = v.as_float();
  if (!f || !std::isfinite(*f)) return std::nullopt;
  double x = *f;
  if (std::fabs(x - std::trunc(x)) > 2.220446049250313e-16) return std::nullopt;
  if (x < B::lo || x > B::hi) return std::nullopt;
  return convert_in_range<Int>(x);
}

#define MV_INSTANTIATE_INT_FORMS(T)                                         \
  template CastResult<T> tag_value_to_int_saturating<T>(const TagValue&);  \
  template std::optional<T> tag_value_exact_int<T>(const TagValue&);
MV_INSTANTIATE_INT_FORMS(std::uint8_t)
MV_INSTANTIATE_INT_FORMS(std::uint16_t)
MV_INSTANTIATE_INT_FORMS(std::uint32_t)
MV_INSTANTIATE_INT_FORMS(std::uint64_t)
MV_INSTANTIATE_INT_FORMS(std::int8_t)
MV_INSTANTIATE_INT_FORMS(std::int16_t)
MV_INSTANTIATE_INT_FORMS(std::int32_t)
MV_INSTANTIATE_INT_FORMS(std::int64_t)
#undef MV_INSTANTIATE_INT_FORMS

}  // namespace morvane::host
