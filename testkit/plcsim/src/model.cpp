/*
 * Turns a configuration into an in-memory controller and resolves names to byte positions in its
 * data. The constructor builds the data types first, because tags look up their type by name, then
 * the controller tags, then the programs and their tags, all drawing instance ids from one
 * counter. Text names pass through parse_name into segments, which resolve walks from tag to
 * member or element while adding up an offset. Types, tags and programs sit behind unique_ptr, so
 * the raw pointers kept in maps and TypeRefs survive container growth. A bad configuration throws
 * std::runtime_error; a name that does not resolve gives nullopt.
 */
#include "model.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

namespace morvane::testkit::detail {

namespace {

// 16,777,216 bytes. Sizes are computed in 64 bits and compared with this before they are narrowed
// to 32.
constexpr uint32_t kMaxTagBytes = 16u << 20;
constexpr uint16_t kDefaultRawStringSize = 84;

// A structure aligns to its widest member but to no less than 4: two INTs give 4, a LINT anywhere
// inside gives 8. The recursion ends because build_udts refuses a type that contains itself.
uint32_t alignment_of(const TypeRef& t) {
  if (t.udt) {
    uint32_t a = 4;
    for (const auto& m : t.udt->members) a = std::max(a, alignment_of(m.type));
    return a;
  }
  switch (t.code) {
    case cip_type::kInt: case cip_type::kUint: case cip_type::kWord: return 2;
    case cip_type::kDint: case cip_type::kUdint: case cip_type::kReal: case cip_type::kDword: return 4;
    case cip_type::kLint: case cip_type::kUlint: case cip_type::kLreal: case cip_type::kLword: return 8;
    default: return 1;
  }
}

// Integer division does the rounding: (5 + 3) / 4 * 4 is 8, and 8 stays 8. The alignment must not
// be zero.
uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// FNV-1a over the type name and the members' names, type words and low offset bytes, folded to 16
// bits. It depends on the definition alone, so the same configuration gives the same handle on
// each run. The type name is hashed in lower case, member names as written.
uint16_t derive_handle(const Udt& u) {
  uint32_t h = 2166136261u;
  auto mix = [&](uint8_t b) { h = (h ^ b) * 16777619u; };
  for (char c : u.name) mix(uint8_t(std::tolower(uint8_t(c))));
  for (const auto& m : u.members) {
    for (char c : m.name) mix(uint8_t(c));
    mix(uint8_t(m.type_word));
    mix(uint8_t(m.type_word >> 8));
    mix(uint8_t(m.offset));
  }
  uint16_t v = uint16_t(h ^ (h >> 16));
  // Zero is what TypeRef::handle reports for a non-structure, and the other value belongs to the
  // built-in STRING. XOR with a non-zero constant is certain to move the result off either.
  if (v == 0 || v == kLogixStringHandle) v ^= 0x5A5A;
  return v;
}

// Writes one 8-byte little-endian record per member (info, type word, offset), then the type name
// and the member names, each ended by a zero byte. Names follow the order of the records, which is
// what pairs them up, so the members must be final before this runs.
void build_template_bytes(Udt& u) {
  std::vector<uint8_t> out;
  for (const auto& m : u.members) {
    out.push_back(uint8_t(m.info));
    out.push_back(uint8_t(m.info >> 8));
    out.push_back(uint8_t(m.type_word));
    out.push_back(uint8_t(m.type_word >> 8));
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(m.offset >> (8 * i)));
  }
  std::string name = u.name + ";n";
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0);
  for (const auto& m : u.members) {
    out.insert(out.end(), m.name.begin(), m.name.end());
    out.push_back(0);
  }
  // A client reads (words * 4 - 23) bytes of the definition; pad so that is exact.
  while ((out.size() + 23) % 4 != 0) out.push_back(0);
  u.template_bytes = std::move(out);
  // For the built-in STRING: 16 record bytes, 9 for its name and 9 for LEN and DATA make 34,
  // padded to 37. That gives (37 + 23) / 4 = 15 words, and 15 * 4 - 23 is 37 again.
  u.definition_words = uint32_t((u.template_bytes.size() + 23) / 4);
}

}  // namespace

std::string lower(std::string_view s) {
  std::string r(s);
  // The cast matters: std::tolower is undefined for negative values other than EOF, which a plain
  // char above 127 may be.
  for (auto& c : r) c = char(std::tolower(uint8_t(c)));
  return r;
}

std::string upper(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = char(std::toupper(uint8_t(c)));
  return r;
}

// Gives 0 for a code outside these lists, so check the result before using it as an element size.
uint32_t elementary_size(uint16_t code) {
  switch (code) {
    case cip_type::kBool: case cip_type::kSint: case cip_type::kUsint: case cip_type::kByte: return 1;
    case cip_type::kInt: case cip_type::kUint: case cip_type::kWord: return 2;
    case cip_type::kDint: case cip_type::kUdint: case cip_type::kReal: case cip_type::kDword: return 4;
    case cip_type::kLint: case cip_type::kUlint: case cip_type::kLreal: case cip_type::kLword: return 8;
    default: return 0;
  }
}

// The name must already be in upper case. The map can hold string_view keys because they point at
// literals.
std::optional<uint16_t> elementary_code(std::string_view u) {
  static const std::unordered_map<std::string_view, uint16_t> names = {
      {"BOOL", cip_type::kBool},   {"SINT", cip_type::kSint},   {"INT", cip_type::kInt},
      {"DINT", cip_type::kDint},   {"LINT", cip_type::kLint},   {"USINT", cip_type::kUsint},
      {"UINT", cip_type::kUint},   {"UDINT", cip_type::kUdint}, {"ULINT", cip_type::kUlint},
      {"REAL", cip_type::kReal},   {"LREAL", cip_type::kLreal}, {"BYTE", cip_type::kByte},
      {"WORD", cip_type::kWord},   {"DWORD", cip_type::kDword}, {"LWORD", cip_type::kLword},
  };
  auto it = names.find(u);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

uint16_t TypeRef::handle() const { return udt ? udt->handle : 0; }

// Compares against the lower-case key stored at build time. The result points into the members
// vector and lasts as long as that vector is left alone.
const Member* Udt::find(std::string_view n) const {
  std::string key = lower(n);
  for (const auto& m : members)
    if (m.key == key) return &m;
  return nullptr;
}

Tag* Scope::find(std::string_view name) const {
  auto it = by_name.find(lower(name));
  return it == by_name.end() ? nullptr : it->second;
}

// Elementary names are tried first, then the string layouts, then structures, so a structure
// called DINT cannot hide the elementary type. STRING depends on the controller kind; where
// neither branch takes it, it falls through to the structures, which is how Logix kinds reach
// their built-in one. elem_size matters to the string layouts alone.
std::optional<TypeRef> Model::type_by_name(std::string_view name,
                                           std::optional<uint16_t> elem_size) const {
  std::string u = upper(name);
  if (auto code = elementary_code(u)) return TypeRef{*code, nullptr, elementary_size(*code)};
  auto raw = [&](uint16_t code) {
    uint16_t size = elem_size.value_or(kDefaultRawStringSize);
    // A zero element size would give tags without data, so it is raised to 1.
    if (size == 0) size = 1;
    TypeRef t{code, nullptr, size};
    t.raw_string = true;
    return t;
  };
  if (u == "SHORT_STRING") return raw(cip_type::kShortString);
  if (u == "COUNTED_STRING") return raw(cip_type::kByte);
  if (u == "UTF16_STRING") return raw(cip_type::kWord);
  if (u == "STRING") {
    if (kind_ == PlcKind::OmronNjnx) {
      TypeRef t = raw(cip_type::kOmronString);
      // The element must at least hold the 2-byte count, so a requested size of 0 or 1 becomes 2.
      t.elem_size = std::max<uint32_t>(t.elem_size, 2);
      t.raw_string = false;
      t.omron_string = true;
      return t;
    }
    if (kind_ == PlcKind::Micro800) return raw(cip_type::kShortString);
  }
  // The size is copied here, so the structure must be complete by now. build_udts ensures this by
  // adding a type to udts_ as its last step.
  if (const Udt* udt = find_udt(name)) return TypeRef{0, udt, udt->size};
  return std::nullopt;
}

const Udt* Model::find_udt(std::string_view name) const {
  std::string l = lower(name);
  for (const auto& u : udts_)
    if (lower(u->name) == l) return u.get();
  return nullptr;
}

// Ids are unique across udts_, the built-in STRING included, so the first match is the one.
const Udt* Model::find_udt_by_id(uint16_t id) const {
  for (const auto& u : udts_)
    if (u->id == id) return u.get();
  return nullptr;
}

const Program* Model::find_program(std::string_view name) const {
  std::string l = lower(name);
  for (const auto& p : programs_)
    if (lower(p->name) == l) return p.get();
  return nullptr;
}

// Programs draw from the same id counter but are not entered in this map, so a program's id gives
// nullptr.
Tag* Model::find_by_instance(uint32_t id) const {
  auto it = by_instance_.find(id);
  return it == by_instance_.end() ? nullptr : it->second;
}

// Adds the built-in STRING on Logix kinds, reserves the configured ids, then builds the types
// depth first so that a member's type is finished before the type that holds it.
void Model::build_udts(const PlcSimConfig& config) {
  bool logix = kind_ == PlcKind::ControlLogix || kind_ == PlcKind::LogixPccc;
  if (logix) {
    auto s = std::make_unique<Udt>();
    s->name = "STRING";
    s->id = kLogixStringTemplateId;
    s->handle = kLogixStringHandle;
    // LEN takes bytes 0 to 3 and DATA 82 bytes from 4, ending at 86, which rounds up to 88.
    s->size = 88;
    s->members.push_back(Member{"LEN", "len", TypeRef{cip_type::kDint, nullptr, 4}, 0, 0, -1, cip_type::kDint, 0});
    s->members.push_back(Member{"DATA", "data", TypeRef{cip_type::kSint, nullptr, 1}, 82, 4, -1,
                                uint16_t(cip_type::kSint | 0x2000), 82});
    build_template_bytes(*s);
    udts_.push_back(std::move(s));
  }

  // Configured ids are collected before any type is built, so automatic numbering cannot take one
  // that a later type asks for.
  std::set<uint16_t> used_ids;
  for (const auto& u : udts_) used_ids.insert(u->id);
  for (const auto& spec : config.udts)
    if (spec.id) {
      // The id shares a 16-bit word with the array bits from 0x2000 and the structure flag 0x8000;
      // the limit keeps it clear of both.
      if (*spec.id == 0 || *spec.id > 0xEFF) throw std::runtime_error(fmt::format("udt {}: id {} out of range 1..3839", spec.name, *spec.id));
      if (!used_ids.insert(*spec.id).second) throw std::runtime_error(fmt::format("udt {}: id {} used twice", spec.name, *spec.id));
    }
  uint16_t next_id = 0x100;
  std::vector<bool> done(config.udts.size(), false);
  std::vector<bool> busy(config.udts.size(), false);

  std::function<void(size_t)> build = [&](size_t i) {
    if (done[i]) return;
    const UdtSpec& spec = config.udts[i];
    // busy marks types on the current recursion path. If A holds B and B holds A, building A
    // reaches A again while it is still busy, and this stops the endless descent.
    if (busy[i]) throw std::runtime_error(fmt::format("udt {} contains itself", spec.name));
    busy[i] = true;
    if (spec.name.empty()) throw std::runtime_error("udt without a name");
    // On Logix kinds this also refuses a configured type named STRING, since the built-in one is
    // already there.
    if (find_udt(spec.name)) throw std::runtime_error(fmt::format("udt {} defined twice", spec.name));
    auto u = std::make_unique<Udt>();
    u->name = spec.name;
    if (spec.id) {
      u->id = *spec.id;
    } else {
      while (used_ids.count(next_id)) ++next_id;
      u->id = next_id;
      // Reserved before the members are read, because a member may trigger a nested build that
      // also needs an id.
      used_ids.insert(next_id);
    }
    // cursor is the first byte past everything placed so far. The two last_bool variables remember
    // where the current run of BOOLs stands, with -1 for no open run.
    uint32_t cursor = 0;
    int last_bool_bit = -1;
    uint32_t last_bool_offset = 0;
    uint32_t align = 4;
    for (const auto& ms : spec.members) {
      if (ms.name.empty()) throw std::runtime_error(fmt::format("udt {}: member without a name", spec.name));
      // No element size is passed, so a raw string member gets the default of 84 bytes.
      auto t = type_by_name(ms.type_name, std::nullopt);
      if (!t) {
        // A member of a type defined later in the file.
        for (size_t j = 0; j < config.udts.size(); ++j)
          if (lower(config.udts[j].name) == lower(ms.type_name)) build(j);
        t = type_by_name(ms.type_name, std::nullopt);
      }
      if (!t) throw std::runtime_error(fmt::format("udt {}: member {} has unknown type {}", spec.name, ms.name, ms.type_name));
      Member m;
      m.name = ms.name;
      m.key = lower(ms.name);
      for (const auto& prev : u->members)
        if (prev.key == m.key) throw std::runtime_error(fmt::format("udt {}: member {} defined twice", spec.name, ms.name));
      m.type = *t;
      m.array_len = ms.array_len;
      // An array of BOOL is not packed; it takes the other branch and one byte per element.
      bool is_bool = !t->udt && t->code == cip_type::kBool && ms.array_len == 0;
      align = std::max(align, alignment_of(*t));
      // Neighbouring BOOLs share a byte. After a DINT at 0, three BOOLs become bits 0 to 2 of byte
      // 4; a ninth in a row opens byte 5. An explicit offset restarts the run from that position.
      if (is_bool) {
        if (ms.offset) {
          m.offset = *ms.offset;
          m.bit = ms.bit.value_or(0);
        } else if (last_bool_bit >= 0 && last_bool_bit < 7) {
          m.offset = last_bool_offset;
          m.bit = last_bool_bit + 1;
        } else {
          m.offset = cursor;
          m.bit = 0;
        }
        if (m.bit > 7) throw std::runtime_error(fmt::format("udt {}: member {} bit above 7", spec.name, ms.name));
        last_bool_bit = m.bit;
        last_bool_offset = m.offset;
        cursor = std::max(cursor, m.offset + 1);
        m.type_word = cip_type::kBool;
        m.info = uint16_t(m.bit);
      } else {
        // Ends the run, so a BOOL after this member opens a new byte instead of going back to the
        // earlier one.
        last_bool_bit = -1;
        uint64_t bytes = uint64_t(t->elem_size) * std::max<uint32_t>(1, ms.array_len);
        m.offset = ms.offset ? *ms.offset : align_up(cursor, alignment_of(*t));
        if (m.offset + bytes > kMaxTagBytes) throw std::runtime_error(fmt::format("udt {} too large", spec.name));
        cursor = std::max<uint32_t>(cursor, uint32_t(m.offset + bytes));
        // A structure with id 0x100 gives 0x8100, and an array of it 0xA100.
        uint16_t word = t->udt ? uint16_t(0x8000 | t->udt->id) : t->code;
        if (ms.array_len) word |= 0x2000;
        m.type_word = word;
        // Capped because plain truncation would turn a length of 65536 into 0, which means no
        // array.
        m.info = uint16_t(std::min<uint32_t>(ms.array_len, 0xFFFF));
      }
      u->members.push_back(std::move(m));
    }
    // A DINT and a BOOL end at 5 and round up to 8; a type without members still takes 4. A
    // configured size is not rounded but must cover the members.
    u->size = spec.size ? *spec.size : std::max<uint32_t>(align_up(cursor, align), 4);
    if (u->size < cursor) throw std::runtime_error(fmt::format("udt {}: size {} below its members' {}", spec.name, u->size, cursor));
    // The handle hashes the finished members, so it comes after the loop.
    u->handle = spec.handle ? *spec.handle : derive_handle(*u);
    build_template_bytes(*u);
    udts_.push_back(std::move(u));
    busy[i] = false;
    done[i] = true;
  };
  for (size_t i = 0; i < config.udts.size(); ++i) build(i);
}

// All checks come before the id is taken and the maps are touched, so a refused tag leaves the
// scope and the counter unchanged.
void Model::add_tag(Scope& scope, const TagSpec& spec, uint32_t& next_id) {
  if (spec.name.empty()) throw std::runtime_error("tag without a name");
  auto t = type_by_name(spec.type_name, spec.elem_size);
  if (!t) throw std::runtime_error(fmt::format("tag {}: unknown type {}", spec.name, spec.type_name));
  if (spec.dims.size() > 3) throw std::runtime_error(fmt::format("tag {}: more than 3 dimensions", spec.name));
  uint64_t count = 1;
  for (uint32_t d : spec.dims) {
    if (d == 0) throw std::runtime_error(fmt::format("tag {}: zero dimension", spec.name));
    count *= d;
    // Checked after each factor rather than once at the end, so that the product cannot wrap past
    // 64 bits and look small.
    if (count * t->elem_size > kMaxTagBytes) throw std::runtime_error(fmt::format("tag {}: too large", spec.name));
  }
  if (scope.find(spec.name)) throw std::runtime_error(fmt::format("tag {} defined twice", spec.name));
  auto tag = std::make_unique<Tag>();
  tag->name = spec.name;
  tag->type = *t;
  tag->dims = spec.dims;
  tag->count = uint32_t(count);
  tag->instance_id = next_id++;
  uint16_t base = t->udt ? uint16_t(0x8000 | t->udt->id) : t->code;
  // The number of dimensions goes in bits 13 and 14, which is why 3 is the limit. A
  // two-dimensional array of structure 0x100 gives 0x8100 | 0x4000 = 0xC100.
  tag->symbol_type = uint16_t(base | (spec.dims.size() << 13));
  tag->data = spec.data;
  // Short initial data is filled up with zeros and long data is cut to the tag's size.
  tag->data.resize(size_t(count) * t->elem_size, 0);
  scope.by_name.emplace(lower(spec.name), tag.get());
  by_instance_.emplace(tag->instance_id, tag.get());
  scope.tags.push_back(std::move(tag));
}

Model::Model(const PlcSimConfig& config) : kind_(config.kind) {
  build_udts(config);
  uint32_t next_id = 1;
  for (const auto& t : config.tags) {
    // resolve takes this prefix as the start of a program name, so a controller tag named this way
    // could not be reached.
    if (lower(t.name).rfind("program:", 0) == 0) throw std::runtime_error(fmt::format("tag {}: program tags belong in programs", t.name));
    add_tag(controller_, t, next_id);
  }
  for (const auto& p : config.programs) {
    if (p.name.empty()) throw std::runtime_error("program without a name");
    if (find_program(p.name)) throw std::runtime_error(fmt::format("program {} defined twice", p.name));
    auto prog = std::make_unique<Program>();
    prog->name = p.name;
    prog->instance_id = next_id++;
    programs_.push_back(std::move(prog));
  }
  // A second pass, so programs get consecutive ids ahead of their tags. programs_ has the order of
  // config.programs, which makes the shared index valid.
  for (size_t i = 0; i < config.programs.size(); ++i)
    for (const auto& t : config.programs[i].tags) add_tag(programs_[i]->scope, t, next_id);
  for (const auto& f : config.pccc_files) {
    PcccDataFile file;
    file.type = upper(f.type);
    file.number = f.number;
    file.elements = f.elements;
    static const std::unordered_map<std::string, uint16_t> sizes = {
        {"N", 2}, {"B", 2}, {"S", 2}, {"O", 2}, {"I", 2}, {"A", 2}, {"F", 4}, {"L", 4},
        {"T", 6}, {"C", 6}, {"R", 6}, {"ST", 84}};
    auto it = sizes.find(file.type);
    // A type outside the table counts as 2 bytes per element. Ten elements of T take 60 bytes.
    file.elem_size = it == sizes.end() ? 2 : it->second;
    file.data = f.data;
    file.data.resize(size_t(file.elements) * file.elem_size, 0);
    pccc_files_.push_back(std::move(file));
  }
}

// Walks the steps while keeping offset, type and remaining elements current. err starts at its
// defaults and changes just for an index out of range; other failures return nullopt with the
// defaults in place.
std::optional<Target> Model::resolve(std::span<const NameSegment> segs, ResolveError& err) const {
  err = ResolveError{};
  if (segs.empty() || segs[0].kind != NameSegment::Symbol) return std::nullopt;
  size_t i = 0;
  const Scope* scope = &controller_;
  if (lower(segs[0].symbol).rfind("program:", 0) == 0) {
    const Program* p = find_program(std::string_view(segs[0].symbol).substr(8));
    // A program on its own is not a target; a tag name must follow the prefix step.
    if (!p || segs.size() < 2 || segs[1].kind != NameSegment::Symbol) return std::nullopt;
    scope = &p->scope;
    i = 1;
  }
  Tag* tag = scope->find(segs[i].symbol);
  if (!tag) return std::nullopt;
  ++i;
  Target t;
  t.tag = tag;
  t.type = tag->type;
  t.available = tag->count;
  t.whole_tag = true;
  // Array steps still owed: the tag's dims, then a member's length.
  std::vector<uint32_t> pending = tag->dims;
  auto out_of_range = [&] {
    err.general = 0xFF;
    err.extended = {0x2105};
    return std::nullopt;
  };
  while (i < segs.size()) {
    if (segs[i].kind == NameSegment::Element) {
      size_t n = 0;
      while (i + n < segs.size() && segs[i + n].kind == NameSegment::Element) ++n;
      // The indexes of an array must come as one complete run: two dimensions need exactly two,
      // and a scalar takes none.
      if (pending.empty() || n != pending.size()) return std::nullopt;
      // Row-major order, last index fastest. In a [3,4] array of DINT, [1,2] gives 1 * 4 + 2 = 6,
      // so the offset grows by 24 and 6 of the 12 elements remain available.
      uint64_t linear = 0;
      for (size_t k = 0; k < n; ++k) {
        if (segs[i + k].index >= pending[k]) return out_of_range();
        linear = linear * pending[k] + segs[i + k].index;
      }
      uint64_t total = 1;
      for (uint32_t d : pending) total *= d;
      t.offset += uint32_t(linear * t.type.elem_size);
      t.available = uint32_t(total - linear);
      t.whole_tag = false;
      pending.clear();
      i += n;
    } else {
      // An array of structures must be indexed before one of its members can be named.
      if (!pending.empty() || !t.type.udt) return std::nullopt;
      const Member* m = t.type.udt->find(segs[i].symbol);
      if (!m) return std::nullopt;
      t.offset += m->offset;
      t.type = m->type;
      t.bit = m->bit;
      t.available = m->array_len ? m->array_len : 1;
      t.whole_tag = false;
      if (m->array_len) pending = {m->array_len};
      ++i;
    }
  }
  // Indexes may still be owed here. An array named without them stands for its first element, with
  // the whole array available.
  return t;
}

std::optional<std::vector<uint32_t>> parse_index_list(std::string_view inner) {
  std::vector<uint32_t> out;
  size_t p = 0;
  while (true) {
    size_t comma = inner.find(',', p);
    std::string_view num = inner.substr(p, comma == std::string_view::npos ? std::string_view::npos : comma - p);
    while (!num.empty() && num.front() == ' ') num.remove_prefix(1);
    while (!num.empty() && num.back() == ' ') num.remove_suffix(1);
    uint32_t v = 0;
    auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    // Refuses empty entries such as in "1,,2", signs, values above 32 bits, and trailing
    // characters as in "12x".
    if (num.empty() || ec != std::errc{} || ptr != num.data() + num.size()) return std::nullopt;
    out.push_back(v);
    if (comma == std::string_view::npos) return out;
    p = comma + 1;
  }
}

std::optional<std::vector<NameSegment>> parse_name(std::string_view name) {
  std::vector<NameSegment> out;
  size_t pos = 0;
  // With <= an empty name still enters the loop once and fails the empty-symbol test, instead of
  // returning an empty list.
  while (pos <= name.size()) {
    size_t end = pos;
    while (end < name.size() && name[end] != '.' && name[end] != '[') ++end;
    std::string_view sym = name.substr(pos, end - pos);
    if (sym.empty()) return std::nullopt;
    // An all-digit step such as the 5 in "A.5" is refused, so bits cannot be addressed by number
    // in text.
    if (std::all_of(sym.begin(), sym.end(), [](char c) { return std::isdigit(uint8_t(c)); })) return std::nullopt;
    out.push_back(NameSegment{NameSegment::Symbol, std::string(sym), 0});
    pos = end;
    if (pos < name.size() && name[pos] == '[') {
      size_t close = name.find(']', pos);
      if (close == std::string_view::npos) return std::nullopt;
      auto indexes = parse_index_list(name.substr(pos + 1, close - pos - 1));
      // The same limit of three that add_tag puts on dimensions.
      if (!indexes || indexes->size() > 3) return std::nullopt;
      for (uint32_t v : *indexes) out.push_back(NameSegment{NameSegment::Element, {}, v});
      pos = close + 1;
    }
    if (pos == name.size()) break;
    if (name[pos] != '.') return std::nullopt;
    ++pos;
    if (pos == name.size()) return std::nullopt;
  }
  return out;
}

// Malformed, unknown and out-of-range names all come back as nullopt; the error detail is dropped.
std::optional<Target> Model::resolve_text(std::string_view name) const {
  auto segs = parse_name(name);
  if (!segs) return std::nullopt;
  ResolveError err;
  return resolve(*segs, err);
}

}  // namespace morvane::testkit::detail
