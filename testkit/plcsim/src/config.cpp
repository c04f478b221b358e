// Configuration: plc kinds, command-line tag specs, the JSON file, value encoding.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cip.hpp"
#include "model.hpp"
#include "testkit/plcsim/plcsim.hpp"

namespace morvane::testkit {

using nlohmann::json;
using detail::lower;
using detail::upper;
using detail::TypeRef;

std::optional<PlcKind> parse_plc_kind(std::string_view text) {
  std::string t = lower(text);
  if (t == "controllogix" || t == "compactlogix" || t == "clgx" || t == "lgx" || t == "logix") return PlcKind::ControlLogix;
  if (t == "micro800" || t == "micrologix800" || t == "mlgx800") return PlcKind::Micro800;
  if (t == "omron-njnx" || t == "omron-nj" || t == "omron-nx" || t == "njnx" || t == "nx1p2") return PlcKind::OmronNjnx;
  if (t == "plc" || t == "plc5") return PlcKind::Plc5;
  if (t == "slc" || t == "slc500") return PlcKind::Slc500;
  if (t == "micrologix" || t == "mlgx") return PlcKind::MicroLogix;
  if (t == "lgxpccc" || t == "logixpccc" || t == "lgxplc5" || t == "logixplc5") return PlcKind::LogixPccc;
  return std::nullopt;
}

std::string_view plc_kind_name(PlcKind kind) {
  switch (kind) {
    case PlcKind::ControlLogix: return "controllogix";
    case PlcKind::Micro800: return "micro800";
    case PlcKind::OmronNjnx: return "omron-njnx";
    case PlcKind::Plc5: return "plc5";
    case PlcKind::Slc500: return "slc500";
    case PlcKind::MicroLogix: return "micrologix";
    case PlcKind::LogixPccc: return "logixpccc";
  }
  return "controllogix";
}

bool is_pccc_kind(PlcKind kind) {
  return kind == PlcKind::Plc5 || kind == PlcKind::Slc500 || kind == PlcKind::MicroLogix || kind == PlcKind::LogixPccc;
}

namespace {

// A number of the configuration, refused when it does not fit its field.
template <typename T>
T num(const json& j, const char* key) {
  const json& v = j.at(key);
  if (!v.is_number_integer()) throw std::runtime_error(fmt::format("{}: expected an integer", key));
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<T>::max())) throw std::runtime_error(fmt::format("{}: {} out of range", key, u));
    return T(u);
  }
  int64_t i = v.get<int64_t>();
  if (i < int64_t(std::numeric_limits<T>::min()) || (i > 0 && uint64_t(i) > uint64_t(std::numeric_limits<T>::max())))
    throw std::runtime_error(fmt::format("{}: {} out of range", key, i));
  return T(i);
}

bool ident_start(char c) { return std::isalpha(uint8_t(c)) || c == '_'; }
bool ident_char(char c) { return std::isalnum(uint8_t(c)) || c == '_'; }

std::vector<uint32_t> parse_dims(std::string_view inner, std::string_view whole) {
  auto dims = detail::parse_index_list(inner);
  if (!dims || std::find(dims->begin(), dims->end(), 0u) != dims->end())
    throw std::invalid_argument(fmt::format("bad dimension in '{}'", whole));
  if (dims->size() > 3) throw std::invalid_argument(fmt::format("more than 3 dimensions in '{}'", whole));
  return *dims;
}

std::vector<uint8_t> from_hex(std::string_view hex, std::string_view what) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : hex) {
    if (c == ' ' || c == ':' || c == '-') continue;
    int v = std::isdigit(uint8_t(c)) ? c - '0' : (std::tolower(uint8_t(c)) >= 'a' && std::tolower(uint8_t(c)) <= 'f') ? std::tolower(uint8_t(c)) - 'a' + 10 : -1;
    if (v < 0) throw std::runtime_error(fmt::format("{}: raw is not hexadecimal", what));
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::runtime_error(fmt::format("{}: raw has an odd number of digits", what));
  return out;
}

// UTF-8 text to code points.
std::vector<uint32_t> code_points(const std::string& s, std::string_view what) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    uint8_t c = uint8_t(s[i]);
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) throw std::runtime_error(fmt::format("{}: invalid UTF-8", what));
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (int k = 1; k < n; ++k) cp = cp << 6 | (uint8_t(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

std::vector<uint8_t> latin1(const std::string& s, std::string_view what) {
  std::vector<uint8_t> out;
  for (uint32_t cp : code_points(s, what)) {
    if (cp > 0xFF) throw std::runtime_error(fmt::format("{}: character beyond ISO 8859-1", what));
    out.push_back(uint8_t(cp));
  }
  return out;
}

template <typename T>
void store(uint8_t* dst, T v) {
  std::memcpy(dst, &v, sizeof v);
}

class Encoder {
 public:
  Encoder() = default;

  // One element of type t at dst (elem_size bytes available).
  void element(const TypeRef& t, const json& v, uint8_t* dst, std::string_view what) const {
    if (t.udt) return structure(*t.udt, v, dst, what);
    if (t.omron_string) {
      auto b = latin1(expect_string(v, what), what);
      if (b.size() + 2 > t.elem_size) throw std::runtime_error(fmt::format("{}: string longer than {}", what, t.elem_size - 2));
      store<uint16_t>(dst, uint16_t(b.size()));
      std::copy(b.begin(), b.end(), dst + 2);
      return;
    }
    if (t.raw_string) return raw_strings(t, v, dst, t.elem_size, what);
    number(t.code, v, dst, what);
  }

  // The raw string layouts, packed one after the other into `room` bytes.
  void raw_strings(const TypeRef& t, const json& v, uint8_t* dst, size_t room, std::string_view what) const {
    std::vector<std::string> texts;
    if (v.is_string()) texts.push_back(v.get<std::string>());
    else if (v.is_array()) for (const auto& e : v) texts.push_back(expect_string(e, what));
    else throw std::runtime_error(fmt::format("{}: expected a string or a list of strings", what));
    std::vector<uint8_t> out;
    for (const auto& s : texts) {
      if (t.code == cip_type::kShortString) {
        auto b = latin1(s, what);
        if (b.size() > 255) throw std::runtime_error(fmt::format("{}: short string longer than 255", what));
        out.push_back(uint8_t(b.size()));
        out.insert(out.end(), b.begin(), b.end());
      } else if (t.code == cip_type::kByte) {
        auto b = latin1(s, what);
        out.push_back(uint8_t(b.size()));
        out.push_back(uint8_t(b.size() >> 8));
        out.insert(out.end(), b.begin(), b.end());
      } else {
        std::vector<uint8_t> u;
        for (uint32_t cp : code_points(s, what)) {
          if (cp >= 0x10000) {
            cp -= 0x10000;
            uint16_t hi = uint16_t(0xD800 + (cp >> 10)), lo = uint16_t(0xDC00 + (cp & 0x3FF));
            u.insert(u.end(), {uint8_t(hi), uint8_t(hi >> 8), uint8_t(lo), uint8_t(lo >> 8)});
          } else {
            u.insert(u.end(), {uint8_t(cp), uint8_t(cp >> 8)});
          }
        }
        out.push_back(uint8_t(u.size()));
        out.push_back(uint8_t(u.size() >> 8));
        out.insert(out.end(), u.begin(), u.end());
      }
    }
    if (out.size() > room) throw std::runtime_error(fmt::format("{}: strings need {} bytes, there are {}", what, out.size(), room));
    std::copy(out.begin(), out.end(), dst);
  }

  void number(uint16_t code, const json& v, uint8_t* dst, std::string_view what) const {
    if (!v.is_number() && !v.is_boolean()) throw std::runtime_error(fmt::format("{}: expected a number", what));
    double d = v.is_boolean() ? (v.get<bool>() ? 1 : 0) : v.get<double>();
    auto i64 = [&]() -> int64_t {
      if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
      if (v.is_number_unsigned()) return int64_t(v.get<uint64_t>());
      if (v.is_number_integer()) return v.get<int64_t>();
      return int64_t(std::llround(d));
    };
    switch (code) {
      case cip_type::kBool: dst[0] = (v.is_boolean() ? v.get<bool>() : d != 0) ? 1 : 0; break;
      case cip_type::kSint: case cip_type::kUsint: case cip_type::kByte: dst[0] = uint8_t(i64()); break;
      case cip_type::kInt: case cip_type::kUint: case cip_type::kWord: store<uint16_t>(dst, uint16_t(i64())); break;
      case cip_type::kDint: case cip_type::kUdint: case cip_type::kDword: store<uint32_t>(dst, uint32_t(i64())); break;
      case cip_type::kLint: case cip_type::kLword: store<int64_t>(dst, i64()); break;
      case cip_type::kUlint: store<uint64_t>(dst, v.is_number_unsigned() ? v.get<uint64_t>() : uint64_t(i64())); break;
      case cip_type::kReal: store<float>(dst, float(d)); break;
      case cip_type::kLreal: store<double>(dst, d); break;
      default: throw std::runtime_error(fmt::format("{}: no number form for this type", what));
    }
  }

 private:
  static std::string expect_string(const json& v, std::string_view what) {
    if (!v.is_string()) throw std::runtime_error(fmt::format("{}: expected a string", what));
    return v.get<std::string>();
  }

  void structure(const detail::Udt& u, const json& v, uint8_t* dst, std::string_view what) const {
    if (u.id == kLogixStringTemplateId && v.is_string()) {
      auto b = latin1(v.get<std::string>(), what);
      if (b.size() > 82) throw std::runtime_error(fmt::format("{}: STRING longer than 82", what));
      store<uint32_t>(dst, uint32_t(b.size()));
      std::copy(b.begin(), b.end(), dst + 4);
      return;
    }
    if (!v.is_object()) throw std::runtime_error(fmt::format("{}: expected an object of {} members", what, u.name));
    for (const auto& [key, mv] : v.items()) {
      const detail::Member* m = u.find(key);
      if (!m) throw std::runtime_error(fmt::format("{}: {} has no member {}", what, u.name, key));
      std::string sub = fmt::format("{}.{}", what, key);
      if (m->bit >= 0) {
        bool on = mv.is_boolean() ? mv.get<bool>() : (mv.is_number() && mv.get<double>() != 0);
        dst[m->offset] = on ? uint8_t(dst[m->offset] | (1u << m->bit)) : uint8_t(dst[m->offset] & ~(1u << m->bit));
      } else if (m->array_len) {
        if (!mv.is_array() || mv.size() > m->array_len) throw std::runtime_error(fmt::format("{}: expected at most {} values", sub, m->array_len));
        for (size_t i = 0; i < mv.size(); ++i) element(m->type, mv[i], dst + m->offset + i * m->type.elem_size, sub);
      } else {
        element(m->type, mv, dst + m->offset, sub);
      }
    }
  }

};

// "value" (first element), "values" (consecutive elements) or "raw" (hex) of an entry.
bool has_value(const json& j) { return j.contains("value") || j.contains("values") || j.contains("raw"); }

void encode_entry(const Encoder& enc, const TypeRef& t, uint32_t count, int bit, const json& j, uint8_t* dst,
                  std::string_view what) {
  size_t room = size_t(count) * t.elem_size;
  if (j.contains("raw")) {
    auto b = from_hex(j.at("raw").get<std::string>(), what);
    if (b.size() > room) throw std::runtime_error(fmt::format("{}: raw has {} bytes, room for {}", what, b.size(), room));
    std::copy(b.begin(), b.end(), dst);
    return;
  }
  if (bit >= 0) {
    const json& v = j.contains("value") ? j.at("value") : j.at("values").at(0);
    bool on = v.is_boolean() ? v.get<bool>() : (v.is_number() && v.get<double>() != 0);
    dst[0] = on ? uint8_t(dst[0] | (1u << bit)) : uint8_t(dst[0] & ~(1u << bit));
    return;
  }
  if (t.raw_string) {
    // Raw string data: every string of "value" or "values" packed from the start.
    enc.raw_strings(t, j.contains("value") ? j.at("value") : j.at("values"), dst, room, what);
    return;
  }
  if (j.contains("value")) {
    enc.element(t, j.at("value"), dst, what);
    return;
  }
  const json& vs = j.at("values");
  if (!vs.is_array()) throw std::runtime_error(fmt::format("{}: values must be an array", what));
  if (vs.size() > count) throw std::runtime_error(fmt::format("{}: {} values for {} elements", what, vs.size(), count));
  for (size_t i = 0; i < vs.size(); ++i) enc.element(t, vs[i], dst + i * t.elem_size, what);
}

TagSpec tag_from_json(const json& j) {
  if (j.is_string()) return parse_tag_spec(j.get<std::string>());
  if (!j.is_object()) throw std::runtime_error("a tag must be a spec string or an object");
  TagSpec t;
  t.name = j.at("name").get<std::string>();
  if (j.contains("type")) {
    std::string type = j.at("type").get<std::string>();
    auto br = type.find('[');
    if (br != std::string::npos) {
      if (type.back() != ']') throw std::runtime_error(fmt::format("tag {}: bad type {}", t.name, type));
      t.dims = parse_dims(std::string_view(type).substr(br + 1, type.size() - br - 2), type);
      type.resize(br);
    }
    t.type_name = type;
  }
  if (j.contains("dims")) t.dims = j.at("dims").get<std::vector<uint32_t>>();
  if (j.contains("elem_size")) t.elem_size = num<uint16_t>(j, "elem_size");
  return t;
}

UdtSpec udt_from_json(const json& j) {
  UdtSpec u;
  u.name = j.at("name").get<std::string>();
  if (j.contains("id")) u.id = num<uint16_t>(j, "id");
  if (j.contains("handle")) u.handle = num<uint16_t>(j, "handle");
  if (j.contains("size")) u.size = num<uint32_t>(j, "size");
  for (const auto& m : j.at("members")) {
    UdtMemberSpec ms;
    ms.name = m.at("name").get<std::string>();
    ms.type_name = m.at("type").get<std::string>();
    auto br = ms.type_name.find('[');
    if (br != std::string::npos && ms.type_name.back() == ']') {
      auto dims = parse_dims(std::string_view(ms.type_name).substr(br + 1, ms.type_name.size() - br - 2), ms.type_name);
      if (dims.size() != 1) throw std::runtime_error(fmt::format("udt {}: member {} may have one dimension only", u.name, ms.name));
      ms.array_len = dims[0];
      ms.type_name.resize(br);
    }
    if (m.contains("array_len")) ms.array_len = num<uint32_t>(m, "array_len");
    if (m.contains("offset")) ms.offset = num<uint32_t>(m, "offset");
    if (m.contains("bit")) ms.bit = num<uint8_t>(m, "bit");
    u.members.push_back(std::move(ms));
  }
  return u;
}

uint16_t pccc_elem_size(const std::string& type) {
  if (type == "F" || type == "L") return 4;
  if (type == "T" || type == "C" || type == "R") return 6;
  if (type == "ST") return 84;
  return 2;
}

}  // namespace

TagSpec parse_tag_spec(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size())
    throw std::invalid_argument(fmt::format("tag spec '{}' is not Name:TYPE[dims]", text));
  TagSpec t;
  std::string_view name = text.substr(0, colon);
  std::string_view type = text.substr(colon + 1);
  // "Program:P.Tag" names keep their prefix; the rest is a plain identifier.
  std::string_view local = name;
  if (lower(name).rfind("program:", 0) == 0) {
    size_t dot = name.find('.');
    if (dot == std::string_view::npos) throw std::invalid_argument(fmt::format("tag spec '{}': program tag without a name", text));
    std::string_view prog = name.substr(8, dot - 8);
    if (prog.empty() || !ident_start(prog[0]) || !std::all_of(prog.begin(), prog.end(), ident_char))
      throw std::invalid_argument(fmt::format("tag spec '{}': bad program name", text));
    local = name.substr(dot + 1);
  }
  if (local.empty() || !ident_start(local[0]) || !std::all_of(local.begin(), local.end(), ident_char))
    throw std::invalid_argument(fmt::format("tag spec '{}': bad tag name", text));
  size_t br = type.find('[');
  std::string_view tname = type.substr(0, br);
  if (tname.empty() || !ident_start(tname[0]) || !std::all_of(tname.begin(), tname.end(), ident_char))
    throw std::invalid_argument(fmt::format("tag spec '{}': bad type", text));
  if (br != std::string_view::npos) {
    if (type.back() != ']' || type.size() - br < 3) throw std::invalid_argument(fmt::format("tag spec '{}': bad dimensions", text));
    t.dims = parse_dims(type.substr(br + 1, type.size() - br - 2), text);
  }
  t.name = std::string(name);
  t.type_name = std::string(tname);
  return t;
}

std::pair<std::string, uint16_t> parse_listen(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) throw std::invalid_argument(fmt::format("'{}' is not HOST:PORT", text));
  auto port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc{} || p != port_text.data() + port_text.size() || port > 65535)
    throw std::invalid_argument(fmt::format("'{}': bad port", text));
  return {std::string(text.substr(0, colon)), uint16_t(port)};
}

namespace {
constexpr std::pair<ReplyFault, std::string_view> kReplyFaults[] = {
    {ReplyFault::GeneralStatusFF, "general_status_ff"}, {ReplyFault::NoData, "no_data"},
    {ReplyFault::RandomBytes, "random_bytes"},          {ReplyFault::WrongService, "wrong_service"},
    {ReplyFault::MspOffset, "msp_offset"},              {ReplyFault::MspCount, "msp_count"},
    {ReplyFault::WrongSequence, "wrong_sequence"},      {ReplyFault::EncapLength, "encap_length"},
    {ReplyFault::Late, "late"},                         {ReplyFault::ForwardOpenZeroIds, "forward_open_zero_ids"},
};

void check_requests_name(std::string_view name) {
  if (name != "any" && !detail::is_request_name(name))
    throw std::invalid_argument(fmt::format("'{}' is not a request name (or any)", name));
}
}  // namespace

std::optional<ReplyFault> parse_reply_fault(std::string_view name) {
  for (const auto& [f, n] : kReplyFaults)
    if (n == name) return f;
  return std::nullopt;
}

std::string_view reply_fault_name(ReplyFault fault) {
  for (const auto& [f, n] : kReplyFaults)
    if (f == fault) return n;
  return "?";
}

BadReplies parse_bad_replies(std::string_view text) {
  BadReplies b;
  const auto first = text.find(':');
  const auto fault = parse_reply_fault(text.substr(0, first));
  if (!fault) throw std::invalid_argument(fmt::format("'{}': unknown reply fault", text));
  b.fault = *fault;
  if (first == std::string_view::npos) return b;
  auto rest = text.substr(first + 1);
  const auto second = rest.find(':');
  b.requests = std::string(rest.substr(0, second));
  check_requests_name(b.requests);
  if (second == std::string_view::npos) return b;
  auto count = rest.substr(second + 1);
  auto [p, ec] = std::from_chars(count.data(), count.data() + count.size(), b.count);
  if (count.empty() || ec != std::errc{} || p != count.data() + count.size() || b.count < 0)
    throw std::invalid_argument(fmt::format("'{}': bad count", text));
  return b;
}

bool looks_like_pccc_file_spec(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isalpha(uint8_t(text[i]))) ++i;
  if (i == 0 || i > 2 || i == text.size() || !std::isdigit(uint8_t(text[i]))) return false;
  return text.find(':') == std::string_view::npos && text.back() == ']';
}

PcccFileSpec parse_pccc_file_spec(std::string_view text) {
  static const char* kTypes[] = {"N", "F", "B", "ST", "T", "C", "R", "L", "S", "O", "I", "A"};
  size_t i = 0;
  while (i < text.size() && std::isalpha(uint8_t(text[i]))) ++i;
  std::string type = upper(text.substr(0, i));
  if (std::find(std::begin(kTypes), std::end(kTypes), type) == std::end(kTypes))
    throw std::invalid_argument(fmt::format("data file '{}': unknown file type", text));
  size_t br = text.find('[', i);
  if (br == std::string_view::npos || text.back() != ']') throw std::invalid_argument(fmt::format("data file '{}' is not TYPEn[count]", text));
  uint32_t number = 0;
  auto num = text.substr(i, br - i);
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), number);
  if (num.empty() || ec != std::errc{} || p != num.data() + num.size() || number > 65535)
    throw std::invalid_argument(fmt::format("data file '{}': bad file number", text));
  auto dims = parse_dims(text.substr(br + 1, text.size() - br - 2), text);
  if (dims.size() != 1) throw std::invalid_argument(fmt::format("data file '{}': one element count", text));
  PcccFileSpec f;
  f.type = type;
  f.number = uint16_t(number);
  f.elements = dims[0];
  return f;
}

void apply_config_json(PlcSimConfig& c, const json& j) {
  try {
    if (!j.is_object()) throw std::runtime_error("the configuration must be a JSON object");
    if (j.contains("plc")) {
      auto k = parse_plc_kind(j.at("plc").get<std::string>());
      if (!k) throw std::runtime_error("plc: unknown kind " + j.at("plc").get<std::string>());
      c.kind = *k;
    }
    if (j.contains("path")) {
      if (j.at("path").is_null()) c.path.reset();
      else c.path = j.at("path").get<std::string>();
    }
    if (j.contains("listen")) {
      std::tie(c.host, c.port) = parse_listen(j.at("listen").get<std::string>());
    }
    if (j.contains("host")) c.host = j.at("host").get<std::string>();
    if (j.contains("port")) c.port = num<uint16_t>(j, "port");
    if (j.contains("delay_ms")) c.reply_delay = std::chrono::milliseconds(num<int64_t>(j, "delay_ms"));
    if (j.contains("threads")) c.threads = num<int>(j, "threads");
    if (j.contains("large_forward_open")) c.large_forward_open = j.at("large_forward_open").get<bool>();
    if (j.contains("packing")) c.packing = j.at("packing").get<bool>();
    if (j.contains("max_connection_size")) c.max_connection_size = num<uint16_t>(j, "max_connection_size");
    if (j.contains("udts"))
      for (const auto& u : j.at("udts")) c.udts.push_back(udt_from_json(u));

    // Tags first without values: the values need the complete type set.
    struct Pending {
      std::string name;
      json entry;
    };
    std::vector<Pending> values;
    auto add_tags = [&](std::vector<TagSpec>& into, const json& list, const std::string& prefix) {
      for (const auto& e : list) {
        TagSpec t = tag_from_json(e);
        if (e.is_object() && has_value(e)) values.push_back(Pending{prefix + t.name, e});
        into.push_back(std::move(t));
      }
    };
    if (j.contains("tags")) add_tags(c.tags, j.at("tags"), "");
    if (j.contains("programs")) {
      for (const auto& p : j.at("programs")) {
        std::string name = p.at("name").get<std::string>();
        if (lower(name).rfind("program:", 0) == 0) name = name.substr(8);
        auto it = std::find_if(c.programs.begin(), c.programs.end(), [&](const ProgramSpec& s) { return lower(s.name) == lower(name); });
        if (it == c.programs.end()) {
          c.programs.push_back(ProgramSpec{name, {}});
          it = c.programs.end() - 1;
        }
        if (p.contains("tags")) add_tags(it->tags, p.at("tags"), "Program:" + name + ".");
      }
    }
    if (j.contains("pccc_files")) {
      for (const auto& e : j.at("pccc_files")) {
        PcccFileSpec f;
        if (e.is_string()) {
          f = parse_pccc_file_spec(e.get<std::string>());
        } else {
          std::string file = e.at("file").get<std::string>();
          f = parse_pccc_file_spec(file + "[" + std::to_string(num<uint32_t>(e, "elements")) + "]");
          uint16_t size = pccc_elem_size(f.type);
          f.data.assign(size_t(f.elements) * size, 0);
          if (e.contains("raw")) {
            auto b = from_hex(e.at("raw").get<std::string>(), file);
            if (b.size() > f.data.size()) throw std::runtime_error(file + ": raw longer than the file");
            std::copy(b.begin(), b.end(), f.data.begin());
          }
          if (e.contains("values")) {
            const auto& vs = e.at("values");
            if (vs.size() > f.elements) throw std::runtime_error(file + ": more values than elements");
            for (size_t i = 0; i < vs.size(); ++i) {
              uint8_t* dst = f.data.data() + i * size;
              if (f.type == "F") store<float>(dst, vs[i].get<float>());
              else if (f.type == "L") store<int32_t>(dst, vs[i].get<int32_t>());
              else if (size == 2) store<int16_t>(dst, int16_t(vs[i].get<int32_t>()));
              else throw std::runtime_error(file + ": values need raw for this file type");
            }
          }
        }
        c.pccc_files.push_back(std::move(f));
      }
    }
    if (j.contains("faults")) {
      const auto& f = j.at("faults");
      auto& o = c.faults;
      if (f.contains("reject_forward_open")) o.reject_forward_open = num<int>(f, "reject_forward_open");
      if (f.contains("reject_forward_open_extended")) o.reject_forward_open_extended = num<uint16_t>(f, "reject_forward_open_extended");
      if (f.contains("drop_after")) o.drop_after = num<int>(f, "drop_after");
      if (f.contains("silent_after")) o.silent_after = num<int>(f, "silent_after");
      if (f.contains("truncate_replies")) o.truncate_replies = num<int>(f, "truncate_replies");
      if (f.contains("truncate_keep")) o.truncate_keep = f.at("truncate_keep").get<size_t>();
      if (f.contains("cut_frames")) o.cut_frames = num<int>(f, "cut_frames");
      if (f.contains("late_reply_ms")) o.late_reply = std::chrono::milliseconds(num<int64_t>(f, "late_reply_ms"));
      if (f.contains("bad_replies"))
        for (const auto& e : f.at("bad_replies")) {
          const auto name = e.at("fault").get<std::string>();
          const auto fault = parse_reply_fault(name);
          if (!fault) throw std::runtime_error(fmt::format("faults.bad_replies: unknown fault '{}'", name));
          BadReplies b{*fault, e.value("requests", std::string("any")), e.contains("count") ? num<int>(e, "count") : 1};
          try {
            check_requests_name(b.requests);
          } catch (const std::invalid_argument& x) {
            throw std::runtime_error(std::string("faults.bad_replies: ") + x.what());
          }
          o.bad_replies.push_back(std::move(b));
        }
      if (f.contains("more_data")) {
        const auto mode = f.at("more_data").get<std::string>();
        if (mode == "endless") o.more_data = MoreDataFault::Endless;
        else if (mode == "bare") o.more_data = MoreDataFault::Bare;
        else if (mode != "none") throw std::runtime_error("faults.more_data: endless, bare or none, not " + mode);
      }
      if (f.contains("tag_errors"))
        for (const auto& e : f.at("tag_errors"))
          o.tag_errors.push_back(TagErrorFault{e.at("tag").get<std::string>(), e.value("status", uint8_t(0x04)),
                                               e.value("extended", std::vector<uint16_t>{})});
    }
    if (j.contains("quirks"))
      for (const auto& q : j.at("quirks"))
        if (!set_quirk(c.quirks, q.get<std::string>())) throw std::runtime_error("unknown quirk " + q.get<std::string>());
    if (j.contains("changes_repeat_ms")) c.changes_repeat = std::chrono::milliseconds(num<int64_t>(j, "changes_repeat_ms"));

    if (values.empty() && !j.contains("changes")) return;
    PlcSimConfig shape = c;
    shape.pccc_handler.reset();
    detail::Model model(shape);
    Encoder enc;
    auto encode_at = [&](const std::string& name, const json& e) {
      auto t = model.resolve_text(name);
      if (!t) throw std::runtime_error(fmt::format("{}: no such tag", name));
      std::vector<uint8_t> bytes(t->tag->data.begin() + t->offset, t->tag->data.end());
      uint32_t count = t->bit >= 0 ? 1 : (t->whole_tag ? t->tag->count : t->available);
      encode_entry(enc, t->type, count, t->bit, e, bytes.data(), name);
      if (t->bit >= 0) {
        // A BOOL member is set and read through get/set_tag as one byte, 0 or 1.
        uint8_t v = uint8_t((bytes[0] >> t->bit) & 1);
        bytes.assign(1, v);
      }
      return bytes;
    };
    for (const auto& p : values) {
      auto bytes = encode_at(p.name, p.entry);
      // Find the tag description again and store its initial bytes.
      std::vector<TagSpec>* list = &c.tags;
      std::string local = p.name;
      if (p.name.rfind("Program:", 0) == 0) {
        auto dot = p.name.find('.');
        std::string prog = p.name.substr(8, dot - 8);
        local = p.name.substr(dot + 1);
        for (auto& ps : c.programs)
          if (lower(ps.name) == lower(prog)) list = &ps.tags;
      }
      for (auto& t : *list)
        if (lower(t.name) == lower(local)) t.data = bytes;
    }
    if (j.contains("changes")) {
      for (const auto& e : j.at("changes")) {
        ValueChange ch;
        ch.at = std::chrono::milliseconds(num<int64_t>(e, "at_ms"));
        ch.tag = e.at("tag").get<std::string>();
        if (!has_value(e)) throw std::runtime_error(fmt::format("change of {}: no value", ch.tag));
        auto t = model.resolve_text(ch.tag);
        if (!t) throw std::runtime_error(fmt::format("change of {}: no such tag", ch.tag));
        auto bytes = encode_at(ch.tag, e);
        // Only the bytes the change names: one element unless "values" or "raw" say more.
        size_t n = t->bit >= 0 ? 1 : t->type.elem_size;
        if (e.contains("values")) n = e.at("values").size() * t->type.elem_size;
        if (e.contains("raw")) n = from_hex(e.at("raw").get<std::string>(), ch.tag).size();
        if (t->type.raw_string) n = bytes.size();  // packed strings run on from here
        if (t->bit < 0) bytes.resize(std::min(n, bytes.size()));
        ch.data = std::move(bytes);
        c.changes.push_back(std::move(ch));
      }
      std::stable_sort(c.changes.begin(), c.changes.end(), [](const ValueChange& a, const ValueChange& b) { return a.at < b.at; });
    }
  } catch (const json::exception& e) {
    throw std::runtime_error(std::string("configuration: ") + e.what());
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(std::string("configuration: ") + e.what());
  }
}

PlcSimConfig load_config_json(const json& j) {
  PlcSimConfig c;
  apply_config_json(c, j);
  return c;
}

PlcSimConfig load_config_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot open " + file.string());
  json j;
  try {
    j = json::parse(in);
  } catch (const json::exception& e) {
    throw std::runtime_error(file.string() + ": " + e.what());
  }
  return load_config_json(j);
}

std::vector<uint8_t> encode_tag_value(const PlcSimConfig& config, const TagSpec& tag, const json& value) {
  PlcSimConfig shape;
  shape.kind = config.kind;
  shape.udts = config.udts;
  shape.tags.push_back(tag);
  shape.tags.back().data.clear();
  detail::Model model(shape);
  Encoder enc;
  auto t = model.resolve_text(tag.name);
  if (!t) throw std::runtime_error("cannot encode " + tag.name);
  std::vector<uint8_t> bytes(t->tag->data.size(), 0);
  json entry = value.is_array() && t->tag->count > 1 ? json{{"values", value}} : json{{"value", value}};
  encode_entry(enc, t->type, t->tag->count, -1, entry, bytes.data(), tag.name);
  return bytes;
}

bool set_quirk(PeerQuirks& quirks, std::string_view name) {
  if (name == "no-context-echo") quirks.no_context_echo = true;
  else if (name == "short-cpf") quirks.short_cpf = true;
  else return false;
  return true;
}

}  // namespace morvane::testkit
