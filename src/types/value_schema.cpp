#include "schema/convert.hpp"
#include "schema/value.hpp"
#include "types/value.hpp"

namespace morvane::types {

namespace {
// Unsigned values narrow with bounds one below the signed maxima.
schema::Value from_unsigned(uint64_t v) {
  // Built directly: the schema's own narrowing would take 127 back to I8.
  if (v <= 126) return schema::Value(static_cast<int8_t>(v));
  if (v <= 32766) return schema::Value(static_cast<int16_t>(v));
  if (v <= 2147483646) return schema::Value(static_cast<int32_t>(v));
  return schema::Value(static_cast<double>(v));
}
schema::Value from_signed(int64_t v) {
  if (v >= INT32_MIN && v <= INT32_MAX) return schema::value_from_i32(static_cast<int32_t>(v));
  return schema::Value(static_cast<double>(v));
}
}  // namespace

schema::Value schema_value_from_plc_value(const PlcValue& v) {
  return std::visit(
      [](const auto& x) -> schema::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) return schema::Value(x);
        else if constexpr (std::is_same_v<T, std::string>) return schema::value_from_str(x);
        else if constexpr (std::is_floating_point_v<T>) return schema::Value(static_cast<double>(x));
        else if constexpr (std::is_unsigned_v<T>) return from_unsigned(x);
        else return from_signed(x);
      },
      v);
}

}  // namespace morvane::types
