/*
 * Turns a tag's attribute string, such as key=value pairs joined by '&', into checked settings.
 * The text is first split into a map, then unknown keys are refused, and then the values are read
 * one by one, with the controller kind settled early because later requirements and defaults
 * depend on it. The first problem ends the parse with an error status. Optional keys that are
 * absent leave the defaults of Attributes in place, apart from those the kind decides.
 */
#include "proto/attrs.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <map>

#include "plctag/libplctag_api.h"

namespace morvane::plctag {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char can hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Leaves out untouched on failure. A value outside lo..hi is refused, not clamped.
bool parse_bounded(std::string_view v, long long lo, long long hi, int& out) {
  auto n = parse_int(v);
  if (!n || *n < lo || *n > hi) return false;
  out = static_cast<int>(*n);
  return true;
}

bool parse_flag(std::string_view v, bool& out) {
  int n = 0;
  if (!parse_bounded(v, 0, 1, n)) return false;
  out = n != 0;
  return true;
}

}  // namespace

// Accepts an optional sign, then decimal or 0x digits, with nothing before or after: "0x1F" is 1 *
// 16 + 15 = 31 and "-0x10" is -16. A bare "0x" fails, since the prefix needs a digit behind it and
// 'x' is no decimal digit.
std::optional<long long> parse_int(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool neg = false;
  if (text[0] == '-' || text[0] == '+') {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty() || text.size() > 16) return std::nullopt;
  long long v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v * base + d;
    // Checked after each digit, so v stays far from overflowing long long. The result lies within
    // -INT_MAX..INT_MAX and fits an int.
    if (v > INT_MAX) return std::nullopt;
  }
  return neg ? -v : v;
}

std::optional<PlcKind> parse_plc_kind(std::string_view text) {
  static const std::map<std::string, PlcKind> names = {
      {"controllogix", PlcKind::Logix},   {"compactlogix", PlcKind::Logix},  {"clgx", PlcKind::Logix},
      {"lgx", PlcKind::Logix},            {"logix", PlcKind::Logix},         {"micro800", PlcKind::Micro800},
      {"micrologix800", PlcKind::Micro800}, {"mlgx800", PlcKind::Micro800},  {"omron-njnx", PlcKind::Omron},
      {"omron-nj", PlcKind::Omron},       {"omron-nx", PlcKind::Omron},      {"njnx", PlcKind::Omron},
      {"nx1p2", PlcKind::Omron},          {"plc", PlcKind::Plc5},            {"plc5", PlcKind::Plc5},
      {"slc", PlcKind::Slc500},           {"slc500", PlcKind::Slc500},       {"micrologix", PlcKind::MicroLogix},
      {"mlgx", PlcKind::MicroLogix},      {"lgxpccc", PlcKind::LogixPccc},   {"logixpccc", PlcKind::LogixPccc},
      {"lgxplc5", PlcKind::LogixPccc},    {"logixplc5", PlcKind::LogixPccc},
  };
  auto it = names.find(lower(text));
  if (it == names.end()) return std::nullopt;
  return it->second;
}

// parse_attributes uses this to choose the messaging defaults, so a new PCCC kind must be added
// here as well as to the name table.
bool is_pccc_kind(PlcKind kind) {
  return kind == PlcKind::Plc5 || kind == PlcKind::Slc500 || kind == PlcKind::MicroLogix ||
         kind == PlcKind::LogixPccc;
}

AttributeResult parse_attributes(std::string_view text) {
  AttributeResult r;
  // Returns a copy with whatever attrs were filled in so far; they are complete only when the
  // status reports success.
  auto fail = [&r](int status) {
    r.status = status;
    return r;
  };
  // std::less<> lets get look up a string_view without building a string.
  std::map<std::string, std::string, std::less<>> kv;
  size_t pos = 0;
  // The <= lets empty text enter once and leave through the empty-pair branch; the missing
  // protocol then makes it fail.
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view pair = text.substr(pos, amp - pos);
    pos = amp + 1;
    if (pair.empty()) {
      if (amp == text.size()) break;
      continue;  // tolerate "&&" and a trailing "&"
    }
    // The first '=' splits the pair, so a value may itself contain '='. An empty value passes here
    // and is judged by the key's own check.
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos || eq == 0) return fail(PLCTAG_ERR_BAD_PARAM);
    std::string key(pair.substr(0, eq));
    // emplace refuses a key already present, so a repeated key is an error and not a silent
    // override.
    if (!kv.emplace(key, std::string(pair.substr(eq + 1))).second) return fail(PLCTAG_ERR_BAD_PARAM);
    if (amp == text.size()) break;
  }

  static const char* const known[] = {"protocol", "gateway", "path", "plc", "cpu", "name", "elem_size",
                                      "elem_count", "use_connected_msg", "allow_packing", "share_session",
                                      "connection_group_id", "debug", "read_cache_ms", "auto_sync_read_ms",
                                      "auto_sync_write_ms"};
  // Refusing unknown keys makes a misspelt option fail instead of being ignored. Keys are
  // case-sensitive, unlike the controller names.
  for (const auto& entry : kv) {
    const std::string& k = entry.first;
    if (std::find_if(std::begin(known), std::end(known), [&k](const char* n) { return k == n; }) == std::end(known))
      return fail(PLCTAG_ERR_BAD_PARAM);
  }
  auto get = [&kv](std::string_view k) -> const std::string* {
    auto it = kv.find(k);
    return it == kv.end() ? nullptr : &it->second;
  };

  const std::string* protocol = get("protocol");
  if (!protocol || (*protocol != "ab-eip" && *protocol != "ab_eip")) return fail(PLCTAG_ERR_BAD_PARAM);

  Attributes& a = r.attrs;
  const std::string* plc = get("plc");
  // If both keys are given, plc wins and cpu isn't looked at.
  if (!plc) plc = get("cpu");
  if (!plc) return fail(PLCTAG_ERR_BAD_PARAM);
  auto kind = parse_plc_kind(*plc);
  if (!kind) return fail(PLCTAG_ERR_BAD_PARAM);
  a.kind = *kind;

  const std::string* gateway = get("gateway");
  if (!gateway || gateway->empty()) return fail(PLCTAG_ERR_BAD_PARAM);
  // Splits at the last colon: "plc1:44818" gives host plc1 and port 44818. Without a colon the
  // port keeps its default; a colon with no valid port after it is an error.
  size_t colon = gateway->rfind(':');
  if (colon == std::string::npos) {
    a.host = *gateway;
  } else {
    a.host = gateway->substr(0, colon);
    int port = 0;
    if (a.host.empty() || !parse_bounded(std::string_view(*gateway).substr(colon + 1), 1, 65535, port))
      return fail(PLCTAG_ERR_BAD_PARAM);
    a.port = static_cast<uint16_t>(port);
  }

  if (const std::string* p = get("path"); p && !p->empty()) {
    a.path = *p;
    a.has_path = true;
  }
  // An empty path was left as absent above, so it fails here too.
  if ((a.kind == PlcKind::Logix || a.kind == PlcKind::Omron) && !a.has_path) return fail(PLCTAG_ERR_BAD_PARAM);

  const std::string* name = get("name");
  if (!name || name->empty()) return fail(PLCTAG_ERR_BAD_PARAM);
  a.name = *name;

  if (const std::string* v = get("elem_size"); v && !parse_bounded(*v, 0, 65535, a.elem_size))
    return fail(PLCTAG_ERR_BAD_PARAM);
  if (const std::string* v = get("elem_count"); v && !parse_bounded(*v, 1, 65535, a.elem_count))
    return fail(PLCTAG_ERR_BAD_PARAM);

  // The library gives an Omron tag one element whatever was asked (a bare array name reads the
  // whole array).
  if (a.kind == PlcKind::Omron) a.elem_count = 1;

  const bool pccc = is_pccc_kind(a.kind);
  // The order matters from here on: the kind sets a default, the caller's value replaces it, and
  // then kinds with no choice force theirs. Micro800 with use_connected_msg=0 therefore still ends
  // up true, while a malformed value fails even where it would be overridden.
  a.use_connected_msg = !pccc;
  a.allow_packing = a.kind == PlcKind::Logix;
  if (const std::string* v = get("use_connected_msg"); v && !parse_flag(*v, a.use_connected_msg))
    return fail(PLCTAG_ERR_BAD_PARAM);
  if (a.kind == PlcKind::Micro800 || a.kind == PlcKind::Omron) a.use_connected_msg = true;
  if (const std::string* v = get("allow_packing"); v && !parse_flag(*v, a.allow_packing))
    return fail(PLCTAG_ERR_BAD_PARAM);
  // An Omron tag isn't forced: packing is off by default, but allow_packing=1 turns it on.
  if (a.kind == PlcKind::Micro800 || pccc) a.allow_packing = false;
  if (const std::string* v = get("share_session"); v && !parse_flag(*v, a.share_session))
    return fail(PLCTAG_ERR_BAD_PARAM);
  if (const std::string* v = get("connection_group_id"); v && !parse_bounded(*v, 0, 32767, a.connection_group_id))
    return fail(PLCTAG_ERR_BAD_PARAM);
  if (const std::string* v = get("debug"); v && !parse_bounded(*v, 0, 5, a.debug)) return fail(PLCTAG_ERR_BAD_PARAM);
  if (const std::string* v = get("read_cache_ms"); v && !parse_bounded(*v, 0, INT_MAX, a.read_cache_ms))
    return fail(PLCTAG_ERR_BAD_PARAM);
  if (const std::string* v = get("auto_sync_read_ms"); v && !parse_bounded(*v, 0, INT_MAX, a.auto_sync_read_ms))
    return fail(PLCTAG_ERR_BAD_PARAM);
  if (const std::string* v = get("auto_sync_write_ms"); v && !parse_bounded(*v, 0, INT_MAX, a.auto_sync_write_ms))
    return fail(PLCTAG_ERR_BAD_PARAM);
  return r;
}

}  // namespace morvane::plctag
