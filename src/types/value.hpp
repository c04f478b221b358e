#pragma once
// A value as read from or written to a PLC, its text forms and the casts to element types.
#include <cstdint>
#include <string>
#include <variant>

#include "runtime/result.hpp"

namespace morvane::types {

// Alternatives in this order: Bool, U8, I8, U16, I16, U32, I32, U64, I64, F32, F64, String.
using PlcValue = std::variant<bool, uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t,
                              int64_t, float, double, std::string>;

enum class PlcValueKind : uint8_t { Bool, U8, I8, U16, I16, U32, I32, U64, I64, F32, F64, String };

inline PlcValueKind kind_of(const PlcValue& v) { return static_cast<PlcValueKind>(v.index()); }

// "UInt16 with value 40000".
std::string format_plc_value(const PlcValue& v);
// "U16(40000)", "String(\"a\\\"b\")".
std::string debug_plc_value(const PlcValue& v);
// Shortest round-trip decimal without exponent; NaN, inf, -inf.
std::string format_float(float v);
std::string format_float(double v);
// The text in double quotes, quotes, backslashes and control characters escaped (as schema::quote_text).
std::string debug_quote(const std::string& s);

struct CastError {
  std::string from;
  std::string to;
  bool operator==(const CastError&) const = default;
};
// "Cannot cast {from} type to {to}".
std::string to_string(const CastError& e);

template <class T>
using CastResult = Result<T, CastError>;

CastResult<bool> plc_value_to_bool(PlcValue v);
CastResult<uint8_t> plc_value_to_u8(PlcValue v);
CastResult<int8_t> plc_value_to_i8(PlcValue v);
CastResult<uint16_t> plc_value_to_u16(PlcValue v);
CastResult<int16_t> plc_value_to_i16(PlcValue v);
CastResult<uint32_t> plc_value_to_u32(PlcValue v);
CastResult<int32_t> plc_value_to_i32(PlcValue v);
CastResult<uint64_t> plc_value_to_u64(PlcValue v);
CastResult<int64_t> plc_value_to_i64(PlcValue v);
CastResult<float> plc_value_to_f32(PlcValue v);
CastResult<double> plc_value_to_f64(PlcValue v);
CastResult<std::string> plc_value_to_short_string(PlcValue v);
CastResult<std::string> plc_value_to_string8(PlcValue v);
CastResult<std::string> plc_value_to_string16(PlcValue v);

}  // namespace morvane::types

namespace morvane::schema {
class Value;
}

namespace morvane::types {
// The schema Value that carries a PlcValue (the getTagValue reply); never fails.
schema::Value schema_value_from_plc_value(const PlcValue& v);
}  // namespace morvane::types
