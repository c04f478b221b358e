#include "proto/cip_path.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "plctag/libplctag_api.h"
#include "proto/attrs.hpp"

namespace morvane::plctag {

namespace {

bool first_char_ok(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '@'; }
bool next_char_ok(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool parse_index(std::string_view s, uint32_t& out) {
  s = trim(s);
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// One dotted part: symbol and optional [i], [i,j] or [i,j,k].
bool parse_part(std::string_view part, Bytes& out) {
  size_t n = 0;
  if (part.empty() || !first_char_ok(part[0])) return false;
  n = 1;
  while (n < part.size() && next_char_ok(part[n])) ++n;
  std::string_view symbol = part.substr(0, n);
  if (symbol.size() > 255) return false;
  append_symbolic(out, symbol);
  std::string_view rest = part.substr(n);
  if (rest.empty()) return true;
  if (rest.front() != '[' || rest.back() != ']') return false;
  std::string_view inner = rest.substr(1, rest.size() - 2);
  int dims = 0;
  while (true) {
    size_t comma = inner.find(',');
    uint32_t idx = 0;
    if (!parse_index(inner.substr(0, comma), idx)) return false;
    append_element(out, idx);
    if (++dims > 3) return false;
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  return true;
}

}  // namespace

void append_symbolic(Bytes& out, std::string_view symbol) {
  out.push_back(0x91);
  out.push_back(static_cast<uint8_t>(symbol.size()));
  out.insert(out.end(), symbol.begin(), symbol.end());
  if (symbol.size() % 2) out.push_back(0);
}

void append_element(Bytes& out, uint32_t index) {
  ByteWriter w(out);
  if (index <= 0xFF) w.u8(0x28).u8(static_cast<uint8_t>(index));
  else if (index <= 0xFFFF) w.u8(0x29).u8(0).u16(static_cast<uint16_t>(index));
  else w.u8(0x2A).u8(0).u32(index);
}

void append_class(Bytes& out, uint16_t cls) {
  ByteWriter w(out);
  if (cls <= 0xFF) w.u8(0x20).u8(static_cast<uint8_t>(cls));
  else w.u8(0x21).u8(0).u16(cls);
}

void append_instance(Bytes& out, uint32_t inst) {
  ByteWriter w(out);
  if (inst <= 0xFF) w.u8(0x24).u8(static_cast<uint8_t>(inst));
  else if (inst <= 0xFFFF) w.u8(0x25).u8(0).u16(static_cast<uint16_t>(inst));
  else w.u8(0x26).u8(0).u32(inst);
}

int parse_tag_name(std::string_view name, ParsedName& out) {
  out = ParsedName{};
  if (name.empty()) return PLCTAG_ERR_BAD_PARAM;
  if (name.substr(0, 5) == "@udt/") {
    std::string_view num = name.substr(5);
    if (num.empty()) return PLCTAG_ERR_BAD_PARAM;
    uint32_t id = 0;
    for (char c : num) {
      if (c < '0' || c > '9') return PLCTAG_ERR_BAD_PARAM;
      // Saturates: any number above the last template id is out of bounds, however long.
      id = std::min<uint32_t>(id * 10 + static_cast<uint32_t>(c - '0'), 4096);
    }
    if (id > 4095) return PLCTAG_ERR_OUT_OF_BOUNDS;
    out.kind = NameKind::Udt;
    out.udt_id = static_cast<uint16_t>(id);
    return PLCTAG_STATUS_OK;
  }
  if (name == "@tags") {
    out.kind = NameKind::ListTags;
    return PLCTAG_STATUS_OK;
  }
  constexpr std::string_view suffix = ".@tags";
  if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
    std::string_view program = name.substr(0, name.size() - suffix.size());
    if (program.substr(0, 8) != "Program:" || program.size() == 8 || program.find('.') != std::string_view::npos)
      return PLCTAG_ERR_BAD_PARAM;
    for (char c : program)
      if (!next_char_ok(c)) return PLCTAG_ERR_BAD_PARAM;
    out.kind = NameKind::ListTags;
    append_symbolic(out.epath, program);
    return PLCTAG_STATUS_OK;
  }
  size_t start = 0;
  while (true) {
    // Dots inside brackets cannot occur (indices are digits), so '.' always splits parts.
    size_t dot = name.find('.', start);
    std::string_view part = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!parse_part(part, out.epath)) return PLCTAG_ERR_BAD_PARAM;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return PLCTAG_STATUS_OK;
}

int parse_route(std::string_view path, Bytes& out) {
  out.clear();
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view tok = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (comma != std::string_view::npos && rest.empty()) return PLCTAG_ERR_BAD_PARAM;
    if (tok.find('.') != std::string_view::npos) return PLCTAG_ERR_BAD_PARAM;
    auto n = parse_int(tok);
    // The library reports a route element that is no number as a bad gateway.
    if (!n) return tok.empty() ? PLCTAG_ERR_BAD_PARAM : PLCTAG_ERR_BAD_GATEWAY;
    if (*n < 0 || *n > 255) return PLCTAG_ERR_BAD_PARAM;
    // A port number followed by a dotted address is a port segment with an IP link address.
    std::string_view next = trim(rest.substr(0, rest.find(',')));
    if (next.find('.') != std::string_view::npos) {
      if (*n != 18 && *n != 19) return PLCTAG_ERR_BAD_PARAM;
      int dots = 0;
      for (char c : next) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return PLCTAG_ERR_BAD_PARAM;
      }
      if (dots != 3 || next.size() > 15) return PLCTAG_ERR_BAD_PARAM;
      out.push_back(static_cast<uint8_t>(*n));
      out.push_back(static_cast<uint8_t>(next.size()));
      out.insert(out.end(), next.begin(), next.end());
      if (next.size() % 2) out.push_back(0);
      size_t c2 = rest.find(',');
      rest = c2 == std::string_view::npos ? std::string_view{} : rest.substr(c2 + 1);
      continue;
    }
    out.push_back(static_cast<uint8_t>(*n));
  }
  if (out.size() % 2) out.push_back(0);
  return PLCTAG_STATUS_OK;
}

}  // namespace morvane::plctag
