#pragma once
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

// "01 0D" -> {0x01, 0x0D}
inline std::vector<std::uint8_t> hex(const std::string& s) {
  std::vector<std::uint8_t> out;
  std::istringstream in(s);
  std::string b;
  while (in >> b) out.push_back(static_cast<std::uint8_t>(std::stoul(b, nullptr, 16)));
  return out;
}
inline std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline std::vector<std::uint8_t> text_bytes(const std::string& s) { return {s.begin(), s.end()}; }
