#pragma once
// Byte buffers for tests: hex texts both ways, little-endian values, joining.
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace morvane::test {

using Bytes = std::vector<std::uint8_t>;

// "0B 06 01 61" (or "0b060161") -> bytes; what is not a hex digit only separates.
inline Bytes hex(std::string_view text) {
  Bytes out;
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

// Bytes -> "0B 06 01 61".
inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02X}", b);
  }
  return out;
}

// Appends an integer or floating point value, least significant byte first.
template <class T>
void put_le(Bytes& out, T v) {
  static_assert(std::is_arithmetic_v<T>);
  using U = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                               std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                  std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
  const auto u = std::bit_cast<U>(v);
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}

// The values one after the other, little-endian: le<int16_t>({1, -2}), le<float>(7.75f).
template <class T>
Bytes le(std::initializer_list<T> values) {
  Bytes out;
  for (T v : values) put_le(out, v);
  return out;
}
template <class T>
Bytes le(T value) {
  Bytes out;
  put_le(out, value);
  return out;
}

// Texts as counted string elements: a 16-bit little-endian length, then the bytes (each under 256).
inline Bytes counted_texts(std::initializer_list<std::string> texts) {
  Bytes out;
  for (const auto& t : texts) {
    out.push_back(static_cast<std::uint8_t>(t.size()));
    out.push_back(0);
    out.insert(out.end(), t.begin(), t.end());
  }
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace morvane::test
