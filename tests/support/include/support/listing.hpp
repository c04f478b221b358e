#pragma once
// The bytes of a controller's symbol listing and of a template, as the @tags and @udt/<id>
// tags return them.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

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

// A template: member descriptor size 7, instance size 12, handle 0xBEEF, the members as
// (info, type, offset), then the NUL-terminated strings (the template's name first).
inline Bytes udt_template(uint16_t id, const std::vector<std::tuple<uint16_t, uint16_t, uint32_t>>& members,
                          const std::vector<std::string>& strings) {
  Bytes b;
  put_le<uint16_t>(b, id);
  put_le<uint32_t>(b, 7);
  put_le<uint32_t>(b, 12);
  put_le<uint16_t>(b, static_cast<uint16_t>(members.size()));
  put_le<uint16_t>(b, 0xBEEF);
  for (auto [info, type, off] : members) {
    put_le<uint16_t>(b, info);
    put_le<uint16_t>(b, type);
    put_le<uint32_t>(b, off);
  }
  for (const auto& s : strings) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
  }
  return b;
}

}  // namespace morvane::test
