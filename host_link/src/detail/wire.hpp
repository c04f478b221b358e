#pragma once
// Helpers of the API stream's codecs, either side: a schema result as a host one, and the
// one-byte codes that open a message body.
#include <cstdint>
#include <type_traits>
#include <utility>

#include "host_link/api/error.hpp"
#include "schema/typed.hpp"

namespace morvane::host::detail {

template <class T>
HostResult<T> lift(schema::SchemaResult<T> r) {
  if (!r) return Err{HostApiError::schema(std::move(r).error())};
  if constexpr (std::is_void_v<T>)
    return ok();
  else
    return std::move(*r);
}

// A missing sub-code (or namespace byte) is UnknownData; a short payload is a SchemaError.
inline HostResult<std::uint8_t> read_code(schema::ByteCursor& in) {
  if (in.empty()) return Err{HostApiError::unknown_data()};
  std::uint8_t c = in[0];
  in = in.subspan(1);
  return c;
}

}  // namespace morvane::host::detail
