#include "types/value.hpp"

#include "schema/value.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

namespace morvane::types {

namespace {

constexpr std::array<const char*, 12> kTextNames = {"Bool",  "UInt8", "Int8",    "UInt16",
                                                    "Int16", "UInt32", "Int32",  "UInt64",
                                                    "Int64", "Float32", "Double64", "String"};
constexpr std::array<const char*, 12> kDebugNames = {"Bool", "U8",  "I8",  "U16", "I16", "U32",
                                                     "I32",  "U64", "I64", "F32", "F64", "String"};

std::string value_text(const PlcValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_floating_point_v<T>) return schema::plain_float_text(x);
        else return fmt::format("{}", static_cast<std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>(x));
      },
      v);
}

CastError refuse(const PlcValue& v, const char* to) { return CastError{format_plc_value(v), to}; }

// Accepts the integer alternatives listed in Allowed..., converting exactly, with an optional
// upper bound for unsigned sources of a signed target.
template <class Target>
CastResult<Target> int_cast(PlcValue v, std::initializer_list<PlcValueKind> allowed, const char* to) {
  const PlcValueKind k = kind_of(v);
  bool ok = false;
  for (auto a : allowed) ok = ok || a == k;
  if (!ok) return Err{refuse(v, to)};
  return std::visit(
      [&](const auto& x) -> CastResult<Target> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          if constexpr (std::is_unsigned_v<T> && std::is_integral_v<Target> && std::is_signed_v<Target>) {
            if (static_cast<uint64_t>(x) > static_cast<uint64_t>(std::numeric_limits<Target>::max()))
              return Err{refuse(v, to)};
          }
          return static_cast<Target>(x);
        } else if constexpr (std::is_floating_point_v<T>) {
          if constexpr (std::is_floating_point_v<Target>) return static_cast<Target>(x);
          return Err{refuse(v, to)};
        } else {
          return Err{refuse(v, to)};
        }
      },
      v);
}

using K = PlcValueKind;

CastResult<std::string> text_cast(PlcValue v, const char* to) {
  if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
  return Err{refuse(v, to)};
}

}  // namespace

std::string format_float(float v) { return schema::plain_float_text(v); }
std::string format_float(double v) { return schema::plain_float_text(v); }

std::string debug_quote(const std::string& s) { return schema::quote_text(s); }

std::string format_plc_value(const PlcValue& v) {
  return fmt::format("{} with value {}", kTextNames[v.index()], value_text(v));
}

std::string debug_plc_value(const PlcValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return fmt::format("String({})", debug_quote(*s));
  return fmt::format("{}({})", kDebugNames[v.index()], value_text(v));
}

std::string to_string(const CastError& e) { return fmt::format("Cannot cast {} type to {}", e.from, e.to); }

CastResult<bool> plc_value_to_bool(PlcValue v) {
  if (auto* b = std::get_if<bool>(&v)) return *b;
  return Err{refuse(v, "bool")};
}
CastResult<uint8_t> plc_value_to_u8(PlcValue v) { return int_cast<uint8_t>(std::move(v), {K::U8}, "uint8"); }
CastResult<int8_t> plc_value_to_i8(PlcValue v) { return int_cast<int8_t>(std::move(v), {K::I8, K::U8}, "int8"); }
CastResult<uint16_t> plc_value_to_u16(PlcValue v) {
  return int_cast<uint16_t>(std::move(v), {K::U8, K::U16}, "uint16");
}
CastResult<int16_t> plc_value_to_i16(PlcValue v) {
  return int_cast<int16_t>(std::move(v), {K::U8, K::I8, K::I16, K::U16}, "int16");
}
CastResult<uint32_t> plc_value_to_u32(PlcValue v) {
  return int_cast<uint32_t>(std::move(v), {K::U8, K::U16, K::U32}, "uint32");
}
CastResult<int32_t> plc_value_to_i32(PlcValue v) {
  return int_cast<int32_t>(std::move(v), {K::U8, K::I8, K::U16, K::I16, K::I32, K::U32}, "int32");
}
CastResult<uint64_t> plc_value_to_u64(PlcValue v) {
  return int_cast<uint64_t>(std::move(v), {K::U8, K::U16, K::U32, K::U64}, "uint64");
}
CastResult<int64_t> plc_value_to_i64(PlcValue v) {
  return int_cast<int64_t>(std::move(v), {K::U8, K::I8, K::U16, K::I16, K::U32, K::I32, K::I64, K::U64},
                           "int64");
}
CastResult<float> plc_value_to_f32(PlcValue v) {
  return int_cast<float>(std::move(v), {K::U8, K::I8, K::U16, K::I16, K::F32}, "float32");
}
CastResult<double> plc_value_to_f64(PlcValue v) {
  return int_cast<double>(std::move(v), {K::U8, K::I8, K::U16, K::I16, K::U32, K::I32, K::F32, K::F64},
                          "double64");
}
CastResult<std::string> plc_value_to_short_string(PlcValue v) { return text_cast(std::move(v), "ShortString"); }
CastResult<std::string> plc_value_to_string8(PlcValue v) { return text_cast(std::move(v), "String8"); }
CastResult<std::string> plc_value_to_string16(PlcValue v) { return text_cast(std::move(v), "String16"); }

}  // namespace morvane::types
