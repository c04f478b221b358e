#pragma once
// The bytes of a controller's symbol listing, as the @tags tag returns them.
#include <cstdint>
#include <string>

#include "support/bytes.hpp"

namespace morvane::test {

// One entry: instance id, type, element length, three dimensions and the name; `count`
// overrides the name's length field (-1: the name's size).
inline Bytes symbol_entry(uint32_t id, uint16_t type, uint16_t elem_len, uint32_t d0, const std::string& name,
                          int count = -1) {
  Bytes b;
  put_le<uint32_t>(b, id);
  put_le<uint16_t>(b, type);
  put_le<uint16_t>(b, elem_len);
  put_le<uint32_t>(b, d0);
  put_le<uint32_t>(b, 0);
  put_le<uint32_t>(b, 0);
  put_le<uint16_t>(b, static_cast<uint16_t>(count < 0 ? name.size() : static_cast<std::size_t>(count)));
  b.insert(b.end(), name.begin(), name.end());
  return b;
}

}  // namespace morvane::test
