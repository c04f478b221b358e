#pragma once
// Tag configuration as the node sends it, PLC data types, and the runtime Tag.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "device/config.hpp"
#include "runtime/result.hpp"
#include "schema/error.hpp"
#include "schema/value.hpp"
#include "runtime/duration.hpp"

namespace morvane::tag {

using device::SharedDevice;
using schema::SchemaResult;
using schema::Value;

enum class DataType : uint8_t {
  Boolean,
  UInt8,
  Int8,
  UInt16,
  Int16,
  UInt32,
  Int32,
  UInt64,
  Int64,
  Float32,
  Double64,
  String,
  String2,
  ShortString,
};
inline constexpr int kDataTypeCount = 14;

// "Unknown data type {}" on any other text.
Result<DataType, std::string> parse_data_type(const std::string& text);
// "boolean", "uint8", ..., "short_string".
const char* format_data_type(DataType t);
// Debug (variant) name: "Boolean", ..., "ShortString".
const char* debug_data_type(DataType t);
// Element size that libplctag is given for a tag of this type.
uint32_t element_size(DataType t);

struct StructType {
  enum class Kind : uint8_t { Single, Array };
  Kind kind = Kind::Single;
  uint32_t index = 0;  // meaningful for Array only

  static StructType single() { return {Kind::Single, 0}; }
  static StructType array(uint32_t i) { return {Kind::Array, i}; }
  bool is_array() const { return kind == Kind::Array; }
  // Single counts as index 0.
  uint32_t sort_index() const { return is_array() ? index : 0; }
  bool operator==(const StructType& o) const { return kind == o.kind && (!is_array() || index == o.index); }
};
std::string debug_struct_type(const StructType& s);

struct TagConfig {
  std::string device;
  std::string variable_name;
  std::string type;
  uint64_t rate = 0;  // milliseconds
  std::string struct_type;
  std::optional<uint32_t> index;
  bool operator==(const TagConfig&) const = default;
};

SchemaResult<TagConfig> visit_tag_config(Value v);

struct TagConfigError {
  std::string message;
  // "Bad config: {message}"
  std::string to_string() const { return "Bad config: " + message; }
  bool operator==(const TagConfigError&) const = default;
};

// A tag's path as the host side knows it, shared by every copy of the tag: the id the host
// link gave the path is kept beside it, so the path is looked up once rather than per update.
struct PathKey {
  explicit PathKey(std::string p) : path(std::move(p)) {}
  const std::string path;
  mutable std::atomic<std::uint64_t> host_id{0};  // the host link's stamp; 0: none yet
};
using SharedPathKey = std::shared_ptr<const PathKey>;

struct Tag {
  std::string id;
  std::string plc_tag_name;
  StructType struct_type;
  DataType type = DataType::Boolean;
  rt::Duration rate;
  SharedDevice device;
  SharedPathKey key;  // not part of the tag's identity: equality, hash and debug form leave it out
};

// The tag's own key, or a fresh one for a tag made without it.
SharedPathKey path_key(const Tag& t);

bool tag_eq(const Tag& a, const Tag& b);
inline bool operator==(const Tag& a, const Tag& b) { return tag_eq(a, b); }
size_t hash_tag(const Tag& t, size_t seed = 0);
std::string debug_tag(const Tag& t);

// Hashing with a seed drawn per map.
struct TagHash {
  size_t seed = device::random_hash_seed();
  size_t operator()(const Tag& t) const { return hash_tag(t, seed); }
};

Result<Tag, TagConfigError> tag_from_config(const std::string& id, SharedDevice device, const TagConfig& config);

}  // namespace morvane::tag

template <>
struct fmt::formatter<morvane::tag::Tag> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const morvane::tag::Tag& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(morvane::tag::debug_tag(t), ctx);
  }
};

template <>
struct fmt::formatter<morvane::tag::DataType> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(morvane::tag::DataType t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(morvane::tag::debug_data_type(t), ctx);
  }
};
