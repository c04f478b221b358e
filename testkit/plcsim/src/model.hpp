// The controller's data: types, templates, tags, programs, and name resolution.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "testkit/plcsim/plcsim.hpp"

namespace morvane::testkit::detail {

struct Udt;

// How a value of some type travels: its reply/write type bytes and element size.
struct TypeRef {
  uint16_t code = 0;          // elementary CIP code; 0 for a structure
  const Udt* udt = nullptr;   // structure
  uint32_t elem_size = 0;
  bool omron_string = false;  // 2-byte count + bytes, sent at its actual length
  bool raw_string = false;    // one of the packed string layouts, kept as raw bytes

  bool is_struct() const { return udt != nullptr; }
  uint16_t handle() const;
  bool same(const TypeRef& o) const { return code == o.code && udt == o.udt; }
};

struct Member {
  std::string name;
  std::string key;         // lower-case name
  TypeRef type;
  uint32_t array_len = 0;  // 0 = not an array
  uint32_t offset = 0;
  int bit = -1;            // BOOL member: bit in the byte at offset
  uint16_t type_word = 0;  // as the template reports it
  uint16_t info = 0;
};

struct Udt {
  std::string name;
  uint16_t id = 0;
  uint16_t handle = 0;
  uint32_t size = 0;
  std::vector<Member> members;
  std::vector<uint8_t> template_bytes;  // member records, names, padding
  uint32_t definition_words = 0;

  const Member* find(std::string_view name) const;
};

struct Tag {
  std::string name;
  TypeRef type;
  std::vector<uint32_t> dims;
  uint32_t count = 1;
  uint32_t instance_id = 0;
  uint16_t symbol_type = 0;
  std::vector<uint8_t> data;
};

struct Scope {
  std::vector<std::unique_ptr<Tag>> tags;  // listing order
  std::unordered_map<std::string, Tag*> by_name;  // lower-case keys

  Tag* find(std::string_view name) const;
};

struct Program {
  std::string name;  // without prefix
  uint32_t instance_id = 0;
  Scope scope;
};

// A resolved name: the bytes an access starts at and what may be read from there.
struct Target {
  Tag* tag = nullptr;
  TypeRef type;
  uint32_t offset = 0;     // byte offset into tag->data
  uint32_t available = 1;  // elements from here to the end of the array
  int bit = -1;            // BOOL member
  bool whole_tag = false;
};

// One step of a name, as the request path or the text gives it.
struct NameSegment {
  enum Kind { Symbol, Element } kind = Symbol;
  std::string symbol;
  uint32_t index = 0;
};

struct ResolveError {
  uint8_t general = 0x04;
  std::vector<uint16_t> extended{0x0000};
};

class Model {
 public:
  // Throws std::runtime_error when the configuration does not make a controller.
  explicit Model(const PlcSimConfig& config);

  const Scope& controller() const { return controller_; }
  const std::vector<std::unique_ptr<Program>>& programs() const { return programs_; }
  const Program* find_program(std::string_view name) const;  // name without prefix
  const Udt* find_udt_by_id(uint16_t id) const;
  const Udt* find_udt(std::string_view name) const;
  Tag* find_by_instance(uint32_t id) const;

  // Resolves the name steps (the first symbol may be "Program:X").
  std::optional<Target> resolve(std::span<const NameSegment> segs, ResolveError& err) const;
  std::optional<Target> resolve_text(std::string_view name) const;

  std::vector<PcccDataFile>& pccc_files() { return pccc_files_; }
  const std::vector<PcccDataFile>& pccc_files() const { return pccc_files_; }

  // Resolves a type name for a tag or a member (nullopt if unknown).
  std::optional<TypeRef> type_by_name(std::string_view name, std::optional<uint16_t> elem_size) const;

 private:
  void build_udts(const PlcSimConfig& config);
  void add_tag(Scope& scope, const TagSpec& spec, uint32_t& next_id);

  PlcKind kind_;
  std::vector<std::unique_ptr<Udt>> udts_;
  Scope controller_;
  std::vector<std::unique_ptr<Program>> programs_;
  std::unordered_map<uint32_t, Tag*> by_instance_;
  std::vector<PcccDataFile> pccc_files_;
};

std::string lower(std::string_view s);
// "1, 2,3" as numbers (the inside of a name's brackets or of a declared dimension list).
std::optional<std::vector<uint32_t>> parse_index_list(std::string_view inner);
// Splits "A.B[1,2].C" / "Program:P.T" into steps; nullopt when malformed.
std::optional<std::vector<NameSegment>> parse_name(std::string_view name);
uint32_t elementary_size(uint16_t code);
std::optional<uint16_t> elementary_code(std::string_view upper_name);
std::string upper(std::string_view s);

}  // namespace morvane::testkit::detail
