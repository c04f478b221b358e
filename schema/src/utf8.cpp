#include "schema/utf8.hpp"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

namespace morvane::schema::utf8 {

namespace {

// Width of the sequence a lead byte starts; 0 for a byte that starts none.
std::size_t width(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// The range of the byte after a lead byte: narrower after E0, ED, F0 and F4, which is what
// keeps out overlong forms, surrogates and values above U+10FFFF.
std::pair<unsigned char, unsigned char> second_byte_range(unsigned char lead) {
  switch (lead) {
    case 0xE0: return {0xA0, 0xBF};
    case 0xED: return {0x80, 0x9F};
    case 0xF0: return {0x90, 0xBF};
    case 0xF4: return {0x80, 0x8F};
    default: return {0x80, 0xBF};
  }
}

}  // namespace

std::optional<Fault> first_fault(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t w = width(b[i]);
    if (w == 0) return Fault{i, 1};
    for (std::size_t k = 1; k < w; ++k) {
      if (i + k >= n) return Fault{i, 0};
      auto [lo, hi] = k == 1 ? second_byte_range(b[i]) : std::pair<unsigned char, unsigned char>{0x80, 0xBF};
      if (b[i + k] < lo || b[i + k] > hi) return Fault{i, k};
    }
    i += w;
  }
  return std::nullopt;
}

std::string fault_text(const Fault& fault) {
  if (fault.length == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", fault.index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault.length, fault.index);
}

bool append(std::string& out, char32_t c) {
  const auto u = static_cast<std::uint32_t>(c);
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u >= 0xD800 && u <= 0xDFFF) {
    return false;
  } else if (u < 0x10000) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    return false;
  }
  return true;
}

std::optional<std::u32string> decode(std::string_view bytes) {
  if (first_fault(bytes)) return std::nullopt;
  static constexpr unsigned char kLeadMask[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t w = width(b[i]);
    std::uint32_t u = b[i] & kLeadMask[w];
    for (std::size_t k = 1; k < w; ++k) u = (u << 6) | (b[i + k] & 0x3F);
    out += static_cast<char32_t>(u);
    i += w;
  }
  return out;
}

}  // namespace morvane::schema::utf8
