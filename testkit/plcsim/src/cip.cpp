#include "cip.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <random>

#include "bytes.hpp"

namespace morvane::testkit::detail {

struct CipRequest {
  uint8_t service = 0;
  std::vector<NameSegment> names;
  std::optional<uint32_t> cls;
  std::optional<uint32_t> inst;
  std::optional<uint32_t> attr;
  bool path_ok = true;
  std::span<const uint8_t> data;
};

namespace {

namespace svc {
constexpr uint8_t kGetAttributeList = 0x03, kMsp = 0x0A, kExecutePccc = 0x4B, kReadTag = 0x4C,
                  kWriteTag = 0x4D, kRmw = 0x4E, kReadFrag = 0x52, kWriteFrag = 0x53,
                  kForwardOpen = 0x54, kLargeForwardOpen = 0x5B, kGetInstanceAttrList = 0x55;
constexpr uint8_t kForwardClose = 0x4E, kUnconnectedSend = 0x52;
}  // namespace svc

namespace st {
constexpr uint8_t kOk = 0x00, kConnFailure = 0x01, kPathSegment = 0x04, kPathUnknown = 0x05,
                  kPartial = 0x06, kNotSupported = 0x08, kAttrNotSupported = 0x14,
                  kReplyTooLarge = 0x11, kNotEnoughData = 0x13, kTooMuchData = 0x15, kEmbedded = 0x1E,
                  kInvalidParameter = 0x20, kGeneral = 0xFF;
}

constexpr uint8_t kStructTypeMarker = 0xA0;
constexpr size_t kMaxConnectionsPerLink = 32;

std::vector<uint8_t> reply(uint8_t service, uint8_t status, std::span<const uint16_t> ext = {},
                           std::span<const uint8_t> data = {}) {
  std::vector<uint8_t> out;
  out.reserve(4 + ext.size() * 2 + data.size());
  ByteWriter w(out);
  w.u8(uint8_t(service | 0x80)).u8(0).u8(status).u8(uint8_t(ext.size()));
  for (uint16_t e : ext) w.u16(e);
  w.bytes(data);
  return out;
}

std::vector<uint8_t> reply1(uint8_t service, uint8_t status, uint16_t ext) {
  uint16_t e[1] = {ext};
  return reply(service, status, e);
}

void put_type(ByteWriter& w, const TypeRef& t) {
  if (t.udt) {
    w.u8(kStructTypeMarker).u8(0x02).u16(t.udt->handle);
  } else {
    w.u16(t.code);
  }
}

size_t type_len(const TypeRef& t) { return t.udt ? 4 : 2; }

// Bytes taken by `n` packed strings of a raw string layout at the start of `data` (a one-byte
// count for SHORT_STRING, two bytes otherwise); more than data.size() when they run past it.
size_t packed_strings_size(uint16_t code, std::span<const uint8_t> data, uint32_t n) {
  const size_t prefix = code == cip_type::kShortString ? 1 : 2;
  size_t at = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (at + prefix > data.size()) return data.size() + 1;
    size_t len = prefix == 1 ? data[at] : size_t(data[at] | (data[at + 1] << 8));
    at += prefix + len;
  }
  return at;
}

uint8_t reply_status_of(std::span<const uint8_t> r) { return r.size() >= 3 ? r[2] : st::kGeneral; }

// Splits a request into service, path and data; throws ShortInput when its sizes lie.
void parse_request(std::span<const uint8_t> bytes, CipRequest& req) {
  ByteReader r(bytes);
  req.service = r.u8();
  size_t words = r.u8();
  ByteReader p(r.bytes(words * 2));
  req.data = r.rest();
  while (!p.empty()) {
    uint8_t seg = p.u8();
    switch (seg) {
      case 0x91: {
        size_t n = p.u8();
        auto b = p.bytes(n);
        if (n % 2) p.skip(1);
        req.names.push_back(NameSegment{NameSegment::Symbol, std::string(b.begin(), b.end()), 0});
        break;
      }
      case 0x28: req.names.push_back(NameSegment{NameSegment::Element, {}, p.u8()}); break;
      case 0x29: p.skip(1); req.names.push_back(NameSegment{NameSegment::Element, {}, p.u16()}); break;
      case 0x2A: p.skip(1); req.names.push_back(NameSegment{NameSegment::Element, {}, p.u32()}); break;
      case 0x20: req.cls = p.u8(); break;
      case 0x21: p.skip(1); req.cls = p.u16(); break;
      case 0x24: req.inst = p.u8(); break;
      case 0x25: p.skip(1); req.inst = p.u16(); break;
      case 0x26: p.skip(1); req.inst = p.u32(); break;
      case 0x30: req.attr = p.u8(); break;
      case 0x31: p.skip(1); req.attr = p.u16(); break;
      default: req.path_ok = false; p.rest(); break;
    }
  }
}

}  // namespace

namespace {
constexpr const char* kCountedNames[] = {"read_tag", "read_tag_fragmented", "write_tag", "write_tag_fragmented", "read_modify_write", "multiple_service_packet", "get_instance_attribute_list", "get_attribute_list", "read_template", "forward_open", "large_forward_open", "forward_close", "unconnected_send", "execute_pccc", "other"};
static_assert(std::size(kCountedNames) == size_t(Counted::kCount));
}  // namespace

std::string_view counted_name(Counted service) { return kCountedNames[size_t(service)]; }

bool is_request_name(std::string_view name) {
  return std::find(std::begin(kCountedNames), std::end(kCountedNames), name) != std::end(kCountedNames);
}

Counted classify_request(std::span<const uint8_t> request) {
  for (int depth = 0; depth < 4; ++depth) {
    CipRequest req;
    try {
      parse_request(request, req);
    } catch (const ShortInput&) {
      return Counted::kOther;
    }
    if (!req.cls && !req.names.empty()) {
      switch (req.service) {
        case svc::kReadTag: return Counted::kReadTag;
        case svc::kReadFrag: return Counted::kReadTagFragmented;
        case svc::kWriteTag: return Counted::kWriteTag;
        case svc::kWriteFrag: return Counted::kWriteTagFragmented;
        case svc::kRmw: return Counted::kReadModifyWrite;
        default: return Counted::kOther;
      }
    }
    const uint32_t cls = req.cls.value_or(0);
    if (cls == 0x06) {
      switch (req.service) {
        case svc::kForwardOpen: return Counted::kForwardOpen;
        case svc::kLargeForwardOpen: return Counted::kLargeForwardOpen;
        case svc::kForwardClose: return Counted::kForwardClose;
        case svc::kUnconnectedSend: {
          ByteReader r(req.data);
          try {
            r.u8();
            r.u8();
            const size_t size = r.u16();
            request = r.bytes(size);
          } catch (const ShortInput&) {
            return Counted::kUnconnectedSend;
          }
          continue;
        }
        default: return Counted::kOther;
      }
    }
    if (cls == 0x02 && req.service == svc::kMsp) return Counted::kMultipleServicePacket;
    if (cls == 0x6B && req.service == svc::kGetInstanceAttrList) return Counted::kGetInstanceAttributeList;
    if (cls == 0x6C && req.service == svc::kReadTag) return Counted::kReadTemplate;
    if (cls == 0x6C && req.service == svc::kGetAttributeList) return Counted::kGetAttributeList;
    if (cls == 0x67 && req.service == svc::kExecutePccc) return Counted::kExecutePccc;
    return Counted::kOther;
  }
  return Counted::kUnconnectedSend;
}

std::optional<std::vector<uint8_t>> encode_route(std::string_view path) {
  std::vector<uint8_t> out;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t comma = path.find(',', pos);
    std::string_view tok = path.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    while (!tok.empty() && tok.front() == ' ') tok.remove_prefix(1);
    while (!tok.empty() && tok.back() == ' ') tok.remove_suffix(1);
    if (tok.empty()) return std::nullopt;
    if (tok.find('.') != std::string_view::npos) {
      // An IP address after an extended port byte: length, text, pad.
      if (out.empty() || tok.size() > 255) return std::nullopt;
      out.push_back(uint8_t(tok.size()));
      out.insert(out.end(), tok.begin(), tok.end());
      if (tok.size() % 2) out.push_back(0);
    } else {
      unsigned v = 0;
      auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
      if (ec != std::errc{} || p != tok.data() + tok.size() || v > 255) return std::nullopt;
      out.push_back(uint8_t(v));
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (out.size() % 2) out.push_back(0);
  return out;
}

Controller::Controller(const PlcSimConfig& config) : config_(config), model_(config) {
  if (config_.path) {
    auto r = encode_route(*config_.path);
    if (!r) throw std::runtime_error("invalid path " + *config_.path);
    route_ = *r;
    route_any_ = false;
  }
  large_fo_ = config_.large_forward_open.value_or(true);
  packing_ = config_.packing.value_or(config_.kind != PlcKind::Micro800);
  max_conn_size_ = config_.max_connection_size.value_or(config_.kind == PlcKind::OmronNjnx ? 1996 : 4002);
  if (max_conn_size_ < 64) throw std::runtime_error("max_connection_size below 64");
  reject_fo_ = config_.faults.reject_forward_open;
  for (const auto& f : config_.faults.tag_errors) tag_errors_[lower(f.tag)] = f;
  any_tag_error_ = !tag_errors_.empty();
  if (config_.pccc_handler) {
    pccc_ = config_.pccc_handler.get();
  } else {
    owned_pccc_ = make_pccc_handler(config_);
    pccc_ = owned_pccc_.get();
  }
  std::random_device rd;
  next_conn_id_ = (rd() & 0x7FFFFFFF) | 0x10000;
}

void Controller::count(Counted service) {
  std::lock_guard lk(stats_mu_);
  ++counted_[size_t(service)];
}

void Controller::count_stat(void (*fn)(PlcSimStats&)) {
  std::lock_guard lk(stats_mu_);
  fn(stats_);
}

PlcSimStats Controller::stats() const {
  std::lock_guard lk(stats_mu_);
  PlcSimStats s = stats_;
  for (size_t i = 0; i < counted_.size(); ++i)
    if (counted_[i]) s.requests[std::string(counted_name(Counted(i)))] = counted_[i];
  return s;
}

std::optional<std::vector<uint8_t>> Controller::get_tag(std::string_view name) const {
  std::lock_guard lk(data_mu_);
  auto t = model_.resolve_text(name);
  if (!t) return std::nullopt;
  if (t->bit >= 0) return std::vector<uint8_t>{uint8_t((t->tag->data[t->offset] >> t->bit) & 1)};
  size_t n = t->whole_tag ? t->tag->data.size() : t->type.elem_size;
  auto b = t->tag->data.begin() + t->offset;
  return std::vector<uint8_t>(b, b + n);
}

bool Controller::set_tag(std::string_view name, std::span<const uint8_t> bytes) {
  std::lock_guard lk(data_mu_);
  auto t = model_.resolve_text(name);
  if (!t) return false;
  if (t->bit >= 0) {
    if (bytes.size() != 1) return false;
    uint8_t& b = t->tag->data[t->offset];
    b = bytes[0] ? uint8_t(b | (1u << t->bit)) : uint8_t(b & ~(1u << t->bit));
    return true;
  }
  size_t room = t->tag->data.size() - t->offset;
  if (bytes.size() > room) return false;
  std::copy(bytes.begin(), bytes.end(), t->tag->data.begin() + t->offset);
  return true;
}

namespace {

template <typename Files>
auto* find_file(Files& files, std::string_view name) {
  std::string u = upper(name);
  decltype(&files[0]) none = nullptr;
  for (auto& f : files)
    if (f.type + std::to_string(f.number) == u) return &f;
  return none;
}

}  // namespace

std::optional<std::vector<uint8_t>> Controller::get_pccc_file(std::string_view name) const {
  std::lock_guard lk(data_mu_);
  auto* f = find_file(model_.pccc_files(), name);
  if (!f) return std::nullopt;
  return f->data;
}

bool Controller::set_pccc_file(std::string_view name, std::span<const uint8_t> bytes) {
  std::lock_guard lk(data_mu_);
  auto* f = find_file(model_.pccc_files(), name);
  if (!f || bytes.size() > f->data.size()) return false;
  std::copy(bytes.begin(), bytes.end(), f->data.begin());
  return true;
}

void Controller::set_tag_error(std::string_view tag, uint8_t general, std::vector<uint16_t> ext) {
  std::lock_guard lk(fault_mu_);
  tag_errors_[lower(tag)] = TagErrorFault{std::string(tag), general, std::move(ext)};
  any_tag_error_ = true;
}

void Controller::clear_tag_error(std::string_view tag) {
  std::lock_guard lk(fault_mu_);
  tag_errors_.erase(lower(tag));
  any_tag_error_ = !tag_errors_.empty();
}

void Controller::reject_forward_opens(int n) {
  std::lock_guard lk(fault_mu_);
  reject_fo_ = n;
}

void Controller::close_link(Link& link) {
  std::lock_guard lk(stats_mu_);
  stats_.connections_open -= std::min<uint64_t>(stats_.connections_open, link.connections.size());
  link.connections.clear();
}

const TagErrorFault* Controller::tag_fault(const CipRequest& req) const {
  // Callers hold fault_mu_. Matches the full name ("Arr[3]") or the tag itself ("Arr").
  std::string full;
  std::string base;
  bool program = !req.names.empty() && lower(req.names[0].symbol).rfind("program:", 0) == 0;
  size_t base_symbols = program ? 2 : 1;
  size_t symbols = 0;
  for (size_t i = 0; i < req.names.size(); ++i) {
    const auto& s = req.names[i];
    if (s.kind == NameSegment::Symbol) {
      if (!full.empty()) full += '.';
      full += s.symbol;
      if (++symbols == base_symbols) base = full;
    } else {
      bool first = i == 0 || req.names[i - 1].kind != NameSegment::Element;
      if (first) full += '[';
      else full.back() = ',';
      full += std::to_string(s.index);
      full += ']';
    }
  }
  auto it = tag_errors_.find(lower(full));
  if (it == tag_errors_.end()) it = tag_errors_.find(lower(base));
  return it == tag_errors_.end() ? nullptr : &it->second;
}

namespace {

// Unconnected Send and packets may wrap each other; a request may not nest deeper than this.
constexpr int kMaxNesting = 4;
thread_local int nesting = 0;

struct Nest {
  Nest() { ++nesting; }
  ~Nest() { --nesting; }
  Nest(const Nest&) = delete;
  Nest& operator=(const Nest&) = delete;
};

}  // namespace

std::vector<uint8_t> Controller::execute(Link& link, std::span<const uint8_t> request, size_t limit,
                                         bool connected) {
  Nest nest;
  CipRequest req;
  try {
    parse_request(request, req);
  } catch (const ShortInput&) {
    count_stat([](PlcSimStats& s) { ++s.malformed; });
    uint8_t service = request.empty() ? 0 : request[0];
    return reply(service & 0x7F, st::kPathSegment);
  }
  return dispatch(link, req, limit, connected, false);
}

std::vector<uint8_t> Controller::dispatch(Link& link, CipRequest& req, size_t limit, bool connected,
                                          bool in_msp) {
  if (!req.path_ok) {
    count(Counted::kOther);
    count_stat([](PlcSimStats& s) { ++s.malformed; });
    return reply(req.service, st::kPathSegment);
  }
  try {
    // Through an unconnected message without a route, a routed controller is out of reach:
    // the request lands on the communication module.
    bool routed_ok = connected || in_msp || route_any_ || route_.empty();
    if (!req.cls && !req.names.empty()) {
      if (!routed_ok) {
        count(Counted::kOther);
        return reply(req.service, st::kNotSupported);
      }
      return tag_service(req, limit);
    }
    uint32_t cls = req.cls.value_or(0);
    uint32_t inst = req.inst.value_or(0);
    bool wraps = (cls == 0x06 && req.service == svc::kUnconnectedSend) || (cls == 0x02 && req.service == svc::kMsp);
    if (wraps && nesting > kMaxNesting) {
      count(Counted::kOther);
      return reply(req.service, st::kNotSupported);
    }
    if (cls == 0x06 && inst == 1) {
      switch (req.service) {
        case svc::kForwardOpen: return forward_open(link, req, false);
        case svc::kLargeForwardOpen: return forward_open(link, req, true);
        case svc::kForwardClose: return forward_close(link, req);
        case svc::kUnconnectedSend: return unconnected_send(link, req);
        default: count(Counted::kOther); return reply(req.service, st::kNotSupported);
      }
    }
    if (!routed_ok && (cls == 0x02 || cls == 0x6B || cls == 0x6C || cls == 0x67)) {
      count(Counted::kOther);
      return reply(req.service, st::kNotSupported);
    }
    if (cls == 0x02 && inst == 1 && req.service == svc::kMsp) {
      count(Counted::kMultipleServicePacket);
      if (in_msp || !packing_) return reply(req.service, st::kNotSupported);
      return msp(link, req, limit, connected);
    }
    if (cls == 0x6B && req.service == svc::kGetInstanceAttrList) {
      count(Counted::kGetInstanceAttributeList);
      return symbol_list(req, limit);
    }
    if (cls == 0x6C && (req.service == svc::kGetAttributeList || req.service == svc::kReadTag)) {
      count(req.service == svc::kReadTag ? Counted::kReadTemplate : Counted::kGetAttributeList);
      return template_service(req, limit);
    }
    if (cls == 0x67 && inst == 1 && req.service == svc::kExecutePccc) {
      count(Counted::kExecutePccc);
      return execute_pccc(req);
    }
    count(Counted::kOther);
    if (cls == 0x01 && inst == 1 && req.service == 0x01) {
      // Identity, Get Attributes All.
      std::vector<uint8_t> data;
      ByteWriter w(data);
      std::string name = "plc-sim " + std::string(plc_kind_name(config_.kind));
      w.u16(1).u16(0x0E).u16(0x0037).u8(32).u8(11).u16(0x3060).u32(0x00C0FFEE);
      w.u8(uint8_t(name.size())).text(name);
      return reply(req.service, st::kOk, {}, data);
    }
    if (cls == 0x01 || cls == 0x02 || cls == 0x06 || cls == 0x6B || cls == 0x6C || cls == 0x67)
      return reply(req.service, st::kNotSupported);
    return reply(req.service, st::kPathUnknown);
  } catch (const ShortInput&) {
    count_stat([](PlcSimStats& s) { ++s.malformed; });
    return reply(req.service, st::kNotEnoughData);
  }
}

// The more-data fault: 0x06 to every read, with the tag's bytes from `offset` on (wrapping
// around at the end, so there is always more), or with nothing at all.
std::vector<uint8_t> Controller::more_data_reply(uint8_t service, const TypeRef& type, std::span<const uint8_t> payload,
                                                 size_t offset, size_t limit) const {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.u8(uint8_t(service | 0x80)).u8(0).u8(st::kPartial).u8(0);
  if (config_.faults.more_data == MoreDataFault::Bare || payload.empty()) return out;
  put_type(w, type);
  const size_t room = limit > out.size() ? limit - out.size() : 0;
  for (size_t i = 0; i < std::max<size_t>(1, std::min(room, payload.size())); ++i)
    w.u8(payload[(offset + i) % payload.size()]);
  return out;
}

std::vector<uint8_t> Controller::tag_service(CipRequest& req, size_t limit) {
  Counted counted = Counted::kOther;
  switch (req.service) {
    case svc::kReadTag: counted = Counted::kReadTag; break;
    case svc::kReadFrag: counted = Counted::kReadTagFragmented; break;
    case svc::kWriteTag: counted = Counted::kWriteTag; break;
    case svc::kWriteFrag: counted = Counted::kWriteTagFragmented; break;
    case svc::kRmw: counted = Counted::kReadModifyWrite; break;
    default: break;
  }
  count(counted);
  bool omron = config_.kind == PlcKind::OmronNjnx;
  bool fragmented = req.service == svc::kReadFrag || req.service == svc::kWriteFrag;
  if (counted == Counted::kOther || (omron && fragmented)) return reply(req.service, st::kNotSupported);

  if (any_tag_error_) {
    std::lock_guard lk(fault_mu_);
    if (const TagErrorFault* f = tag_fault(req)) return reply(req.service, f->general_status, f->extended);
  }

  ByteReader r(req.data);
  std::lock_guard lk(data_mu_);
  ResolveError err;
  auto target = model_.resolve(req.names, err);
  if (!target) return reply(req.service, err.general, err.extended);
  Target& t = *target;
  uint8_t* base = t.tag->data.data() + t.offset;
  size_t room_bytes = t.tag->data.size() - t.offset;

  if (req.service == svc::kReadTag || req.service == svc::kReadFrag) {
    uint32_t n = r.u16();
    uint32_t offset = req.service == svc::kReadFrag ? r.u32() : 0;
    if (omron && t.whole_tag && !t.tag->dims.empty()) {
      // An NJ/NX answers its bare array name with the whole array, and only for a count of 1.
      if (n != 1) return reply1(req.service, st::kInvalidParameter, 0x8017);
      n = t.available;
    }
    if (n == 0) n = 1;
    if (n > t.available) return reply1(req.service, st::kGeneral, 0x2105);
    std::vector<uint8_t> payload;
    if (t.bit >= 0) {
      payload.push_back(uint8_t((base[0] >> t.bit) & 1));
    } else if (t.type.omron_string) {
      for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = base + size_t(i) * t.type.elem_size;
        size_t len = std::min<size_t>(size_t(e[0] | (e[1] << 8)), t.type.elem_size - 2);
        payload.push_back(uint8_t(len));
        payload.push_back(uint8_t(len >> 8));
        payload.insert(payload.end(), e + 2, e + 2 + len);
      }
    } else {
      payload.assign(base, base + size_t(n) * t.type.elem_size);
    }
    if (config_.faults.more_data != MoreDataFault::None) return more_data_reply(req.service, t.type, payload, offset, limit);
    if (offset > payload.size() || (offset == payload.size() && offset != 0))
      return reply1(req.service, st::kGeneral, 0x2104);
    size_t header = 4 + type_len(t.type);
    // An NJ/NX never sends part of a reply to be continued: what does not fit is refused.
    if (omron && header + payload.size() > limit) return reply(req.service, st::kReplyTooLarge);
    if (limit < header + (payload.empty() ? 0 : 1)) return reply(req.service, st::kPartial);
    size_t space = limit - header;
    size_t chunk = std::min(payload.size() - offset, space);
    bool more = offset + chunk < payload.size();
    std::vector<uint8_t> out;
    out.reserve(header + chunk);
    ByteWriter w(out);
    w.u8(uint8_t(req.service | 0x80)).u8(0).u8(more ? st::kPartial : st::kOk).u8(0);
    put_type(w, t.type);
    w.bytes(std::span<const uint8_t>(payload).subspan(offset, chunk));
    return out;
  }

  if (req.service == svc::kWriteTag || req.service == svc::kWriteFrag) {
    TypeRef given;
    uint16_t handle = 0;
    uint8_t b0 = r.u8();
    if (b0 == kStructTypeMarker) {
      uint8_t len = r.u8();
      if (len != 2) return reply(req.service, st::kGeneral, std::array<uint16_t, 1>{0x2107});
      handle = r.u16();
    } else {
      given.code = uint16_t(b0 | (r.u8() << 8));
    }
    uint32_t n = r.u16();
    uint32_t offset = req.service == svc::kWriteFrag ? r.u32() : 0;
    auto data = r.rest();
    bool type_ok = t.type.udt ? (b0 == kStructTypeMarker && handle == t.type.udt->handle)
                              : (b0 != kStructTypeMarker && given.code == t.type.code);
    if (t.bit >= 0) type_ok = b0 != kStructTypeMarker && given.code == cip_type::kBool;
    if (!type_ok) return reply1(req.service, st::kGeneral, 0x2107);
    if (n == 0) n = 1;
    if (n > t.available) return reply1(req.service, st::kGeneral, 0x2105);
    if (t.bit >= 0) {
      if (data.empty()) return reply(req.service, st::kNotEnoughData);
      base[0] = data[0] ? uint8_t(base[0] | (1u << t.bit)) : uint8_t(base[0] & ~(1u << t.bit));
      return reply(req.service, st::kOk);
    }
    if (t.type.omron_string) {
      ByteReader s(data);
      for (uint32_t i = 0; i < n; ++i) {
        uint8_t* e = base + size_t(i) * t.type.elem_size;
        size_t len = s.u16();
        if (len > t.type.elem_size - 2) return reply(req.service, st::kTooMuchData);
        auto bytes = s.bytes(len);
        std::memset(e, 0, t.type.elem_size);
        e[0] = uint8_t(len);
        e[1] = uint8_t(len >> 8);
        std::copy(bytes.begin(), bytes.end(), e + 2);
      }
      return reply(req.service, st::kOk);
    }
    size_t total = size_t(n) * t.type.elem_size;
    size_t len = data.size();
    // The last fragment of an odd-sized value carries one pad byte.
    if (offset + len == total + 1 && total % 2 == 1) --len;
    if (req.service == svc::kWriteTag && t.type.raw_string && len != total) {
      // Packed strings may also come at their length: n strings (count, then the characters),
      // padded to even; the rest of their elements' room is cleared.
      size_t used = packed_strings_size(t.type.code, data, n);
      if (used == 0 || used > data.size()) return reply(req.service, st::kNotEnoughData);
      if (data.size() > used + (used % 2) || used > total) return reply(req.service, st::kTooMuchData);
      std::memset(base, 0, total);
      std::copy(data.begin(), data.begin() + used, base);
      return reply(req.service, st::kOk);
    }
    if (req.service == svc::kWriteTag) {
      if (len < total) return reply(req.service, st::kNotEnoughData);
      if (len > total) return reply(req.service, st::kTooMuchData);
    } else if (offset + len > total) {
      return reply1(req.service, st::kGeneral, 0x2104);
    }
    std::copy(data.begin(), data.begin() + len, base + offset);
    return reply(req.service, st::kOk);
  }

  // Read-Modify-Write: new = (old | or) & and.
  size_t n = r.u16();
  auto or_mask = r.bytes(n);
  auto and_mask = r.bytes(n);
  if (n == 0 || n > 16) return reply(req.service, st::kNotEnoughData);
  if (n > room_bytes) return reply1(req.service, st::kGeneral, 0x2105);
  for (size_t i = 0; i < n; ++i) base[i] = uint8_t((base[i] | or_mask[i]) & and_mask[i]);
  return reply(req.service, st::kOk);
}

std::vector<uint8_t> Controller::msp(Link& link, CipRequest& req, size_t limit, bool connected) {
  ByteReader r(req.data);
  size_t n = r.u16();
  std::vector<size_t> offsets(n);
  for (auto& o : offsets) o = r.u16();
  for (size_t i = 0; i < n; ++i) {
    size_t end = i + 1 < n ? offsets[i + 1] : req.data.size();
    if (offsets[i] < 2 + 2 * n || offsets[i] > end || end > req.data.size()) {
      count_stat([](PlcSimStats& s) { ++s.malformed; });
      return reply(req.service, st::kNotEnoughData);
    }
  }
  std::vector<std::vector<uint8_t>> replies;
  replies.reserve(n);
  size_t used = 4 + 2 + 2 * n;
  bool all_ok = true;
  for (size_t i = 0; i < n; ++i) {
    size_t end = i + 1 < n ? offsets[i + 1] : req.data.size();
    auto sub = req.data.subspan(offsets[i], end - offsets[i]);
    // Keep room for a bare error reply to each request still to come.
    size_t reserve = 4 * (n - i - 1);
    size_t space = limit > used + reserve ? limit - used - reserve : 0;
    std::vector<uint8_t> rep;
    {
      std::lock_guard lk(stats_mu_);
      ++stats_.packed_requests;
    }
    if (space < 4) {
      rep = reply(sub.empty() ? 0 : sub[0], st::kPartial);
    } else {
      CipRequest inner;
      try {
        parse_request(sub, inner);
        rep = dispatch(link, inner, space, connected, true);
      } catch (const ShortInput&) {
        count_stat([](PlcSimStats& s) { ++s.malformed; });
        rep = reply(sub.empty() ? 0 : sub[0], st::kPathSegment);
      }
    }
    if (reply_status_of(rep) != st::kOk) all_ok = false;
    used += rep.size();
    replies.push_back(std::move(rep));
  }
  std::vector<uint8_t> out;
  out.reserve(used);
  ByteWriter w(out);
  w.u8(uint8_t(req.service | 0x80)).u8(0).u8(all_ok ? st::kOk : st::kEmbedded).u8(0);
  w.u16(uint16_t(n));
  size_t off = 2 + 2 * n;
  for (const auto& rep : replies) {
    w.u16(uint16_t(off));
    off += rep.size();
  }
  for (const auto& rep : replies) w.bytes(rep);
  return out;
}

std::vector<uint8_t> Controller::symbol_list(CipRequest& req, size_t limit) {
  ByteReader r(req.data);
  size_t nattr = r.u16();
  std::vector<uint16_t> attrs(nattr);
  for (auto& a : attrs) a = r.u16();
  for (uint16_t a : attrs)
    if (a != 1 && a != 2 && a != 3 && a != 5 && a != 6 && a != 7 && a != 8 && a != 10)
      return reply(req.service, st::kAttrNotSupported);
  uint32_t start = req.inst.value_or(0);

  std::lock_guard lk(data_mu_);
  const Scope* scope = &model_.controller();
  bool controller = true;
  if (!req.names.empty()) {
    if (req.names.size() != 1 || lower(req.names[0].symbol).rfind("program:", 0) != 0)
      return reply(req.service, st::kPathSegment, std::array<uint16_t, 1>{0});
    const Program* p = model_.find_program(std::string_view(req.names[0].symbol).substr(8));
    if (!p) return reply(req.service, st::kPathSegment, std::array<uint16_t, 1>{0});
    scope = &p->scope;
    controller = false;
  }

  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.u8(uint8_t(req.service | 0x80)).u8(0).u8(st::kOk).u8(0);
  // Writes one entry if it fits; false when the page is full.
  auto put = [&](uint32_t id, std::string_view name, uint16_t type, uint16_t elem_size,
                 const std::vector<uint32_t>& dims) {
    size_t need = 4;
    for (uint16_t a : attrs) {
      switch (a) {
        case 1: need += 2 + name.size(); break;
        case 2: case 7: need += 2; break;
        case 8: need += 12; break;
        case 10: need += 1; break;
        default: need += 4; break;
      }
    }
    if (out.size() + need > limit) return false;
    w.u32(id);
    for (uint16_t a : attrs) {
      switch (a) {
        case 1: w.u16(uint16_t(name.size())).text(name); break;
        case 2: w.u16(type); break;
        case 7: w.u16(elem_size); break;
        case 8:
          for (size_t i = 0; i < 3; ++i) w.u32(i < dims.size() ? dims[i] : 0);
          break;
        case 10: w.u8(0); break;
        default: w.u32(0); break;
      }
    }
    return true;
  };
  // A scope's tags are in instance order; programs follow the controller's tags.
  auto first = std::lower_bound(scope->tags.begin(), scope->tags.end(), start,
                                [](const std::unique_ptr<Tag>& t, uint32_t id) { return t->instance_id < id; });
  bool full = false;
  for (auto it = first; it != scope->tags.end() && !full; ++it) {
    const Tag& t = **it;
    full = !put(t.instance_id, t.name, t.symbol_type, uint16_t(std::min<uint32_t>(t.type.elem_size, 0xFFFF)), t.dims);
  }
  if (controller) {
    static const std::vector<uint32_t> kNoDims;
    for (const auto& p : model_.programs()) {
      if (full) break;
      if (p->instance_id < start) continue;
      full = !put(p->instance_id, "Program:" + p->name, 0x1068, 0, kNoDims);
    }
  }
  if (full) out[2] = st::kPartial;
  return out;
}

std::vector<uint8_t> Controller::template_service(CipRequest& req, size_t limit) {
  std::lock_guard lk(data_mu_);
  const Udt* u = req.inst && *req.inst <= 0xFFFF ? model_.find_udt_by_id(uint16_t(*req.inst)) : nullptr;
  if (!u) return reply(req.service, st::kPathUnknown, std::array<uint16_t, 1>{0});
  ByteReader r(req.data);
  if (req.service == svc::kGetAttributeList) {
    size_t n = r.u16();
    std::vector<uint16_t> attrs(n);
    for (auto& a : attrs) a = r.u16();
    std::vector<uint8_t> out;
    ByteWriter w(out);
    w.u8(uint8_t(req.service | 0x80)).u8(0).u8(st::kOk).u8(0);
    w.u16(uint16_t(n));
    bool all_ok = true;
    for (uint16_t a : attrs) {
      w.u16(a);
      switch (a) {
        case 1: w.u16(0).u16(u->handle); break;
        case 2: w.u16(0).u16(uint16_t(u->members.size())); break;
        case 4: w.u16(0).u32(u->definition_words); break;
        case 5: w.u16(0).u32(u->size); break;
        default: w.u16(st::kAttrNotSupported); all_ok = false; break;
      }
    }
    if (!all_ok) out[2] = st::kAttrNotSupported;
    // No room left in a packed reply: answered as any request without room.
    if (out.size() > limit) return reply(req.service, st::kPartial);
    return out;
  }
  uint32_t offset = r.u32();
  size_t len = r.u16();
  const auto& bytes = u->template_bytes;
  if (offset > bytes.size()) return reply1(req.service, st::kGeneral, 0x2104);
  size_t want = std::min(len, bytes.size() - offset);
  size_t space = limit > 4 ? limit - 4 : 0;
  size_t chunk = std::min(want, space);
  auto out = reply(req.service, chunk < want ? st::kPartial : st::kOk, {},
                   std::span<const uint8_t>(bytes).subspan(offset, chunk));
  return out;
}

std::vector<uint8_t> Controller::forward_open(Link& link, CipRequest& req, bool large) {
  count(large ? Counted::kLargeForwardOpen : Counted::kForwardOpen);
  ByteReader r(req.data);
  r.u8();  // priority / tick
  r.u8();  // timeout ticks
  r.u32();  // proposed O->T id: the target chooses its own
  uint32_t to_id = r.u32();
  uint16_t serial = r.u16();
  uint16_t vendor = r.u16();
  uint32_t orig_serial = r.u32();
  r.u8();  // timeout multiplier
  r.skip(3);
  uint32_t ot_rpi = r.u32();
  uint32_t ot_params = large ? r.u32() : r.u16();
  uint32_t to_rpi = r.u32();
  uint32_t to_params = large ? r.u32() : r.u16();
  uint8_t trigger = r.u8();
  size_t words = r.u8();
  auto path = r.bytes(words * 2);

  auto fail = [&](std::vector<uint16_t> ext) {
    count_stat([](PlcSimStats& s) { ++s.forward_opens_rejected; });
    std::vector<uint8_t> data;
    ByteWriter w(data);
    w.u16(serial).u16(vendor).u32(orig_serial).u8(0).u8(0);
    return reply(req.service, st::kConnFailure, ext, data);
  };

  if (large && !large_fo_) {
    count_stat([](PlcSimStats& s) { ++s.forward_opens_rejected; });
    return reply(req.service, st::kNotSupported);
  }
  {
    std::lock_guard lk(fault_mu_);
    if (reject_fo_ > 0) {
      --reject_fo_;
      return fail({config_.faults.reject_forward_open_extended});
    }
  }
  size_t ot_size = large ? (ot_params & 0xFFFF) : (ot_params & 0x1FF);
  size_t to_size = large ? (to_params & 0xFFFF) : (to_params & 0x1FF);
  if (ot_size > max_conn_size_ || to_size > max_conn_size_ || to_size < 8)
    return fail({0x0109, uint16_t(max_conn_size_)});
  if ((trigger & 0x0F) != 3) return fail({0x0103});
  static constexpr uint8_t kRouter[4] = {0x20, 0x02, 0x24, 0x01};
  if (path.size() < 4 || !std::equal(path.end() - 4, path.end(), kRouter)) return fail({0x0315});
  auto route = path.first(path.size() - 4);
  if (!route_any_ && !std::equal(route.begin(), route.end(), route_.begin(), route_.end())) return fail({0x0312});
  for (const auto& [id, c] : link.connections)
    if (c.serial == serial && c.vendor == vendor && c.orig_serial == orig_serial) return fail({0x0100});
  if (link.connections.size() >= kMaxConnectionsPerLink) return fail({0x0113});

  CipConnection c;
  {
    std::lock_guard lk(fault_mu_);
    c.ot_id = next_conn_id_++;
  }
  c.to_id = to_id;
  c.serial = serial;
  c.vendor = vendor;
  c.orig_serial = orig_serial;
  c.size = to_size;
  link.connections[c.ot_id] = c;
  count_stat([](PlcSimStats& s) {
    ++s.forward_opens;
    ++s.connections;
    ++s.connections_open;
  });
  std::vector<uint8_t> data;
  ByteWriter w(data);
  w.u32(c.ot_id).u32(to_id).u16(serial).u16(vendor).u32(orig_serial).u32(ot_rpi).u32(to_rpi).u8(0).u8(0);
  return reply(req.service, st::kOk, {}, data);
}

std::vector<uint8_t> Controller::forward_close(Link& link, CipRequest& req) {
  count(Counted::kForwardClose);
  ByteReader r(req.data);
  r.u8();
  r.u8();
  uint16_t serial = r.u16();
  uint16_t vendor = r.u16();
  uint32_t orig_serial = r.u32();
  std::vector<uint8_t> data;
  ByteWriter w(data);
  w.u16(serial).u16(vendor).u32(orig_serial).u8(0).u8(0);
  for (auto it = link.connections.begin(); it != link.connections.end(); ++it) {
    if (it->second.serial == serial && it->second.vendor == vendor && it->second.orig_serial == orig_serial) {
      link.connections.erase(it);
      count_stat([](PlcSimStats& s) {
        ++s.forward_closes;
        if (s.connections_open) --s.connections_open;
      });
      return reply(req.service, st::kOk, {}, data);
    }
  }
  return reply(req.service, st::kConnFailure, std::array<uint16_t, 1>{0x0107}, data);
}

std::vector<uint8_t> Controller::unconnected_send(Link& link, CipRequest& req) {
  count(Counted::kUnconnectedSend);
  ByteReader r(req.data);
  r.u8();
  r.u8();
  size_t size = r.u16();
  auto inner = r.bytes(size);
  if (size % 2) r.skip(1);
  size_t words = r.u8();
  r.u8();
  auto route = r.bytes(words * 2);
  if (!route_any_ && !std::equal(route.begin(), route.end(), route_.begin(), route_.end())) {
    std::vector<uint8_t> data{uint8_t(words)};
    return reply(req.service, st::kConnFailure, std::array<uint16_t, 1>{0x0312}, data);
  }
  // The embedded request reaches the controller itself: no route check inside.
  Link& l = link;
  auto out = execute(l, inner, kUnconnectedLimit, /*connected=*/true);
  return out;
}

std::vector<uint8_t> Controller::execute_pccc(CipRequest& req) {
  if (!pccc_) return reply(req.service, st::kNotSupported);
  std::lock_guard lk(data_mu_);
  PcccContext ctx{config_.kind, model_.pccc_files()};
  auto result = pccc_->execute(req.data, ctx);
  if (!result) return reply(req.service, st::kNotEnoughData);
  return reply(req.service, st::kOk, {}, *result);
}

}  // namespace morvane::testkit::detail
