#include "tag/config.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>

#include "device/record_reader.hpp"
#include "runtime/debug.hpp"
#include "schema/value.hpp"

namespace morvane::tag {

namespace {
struct TypeRow {
  const char* text;
  const char* debug;
  uint32_t size;
};
constexpr std::array<TypeRow, kDataTypeCount> kTypes = {{
    {"boolean", "Boolean", 1},
    {"uint8", "UInt8", 1},
    {"int8", "Int8", 1},
    {"uint16", "UInt16", 2},
    {"int16", "Int16", 2},
    {"uint32", "UInt32", 4},
    {"int32", "Int32", 4},
    {"uint64", "UInt64", 8},
    {"int64", "Int64", 8},
    {"float32", "Float32", 4},
    {"double64", "Double64", 8},
    {"string", "String", 1},
    {"string2", "String2", 1},
    {"short_string", "ShortString", 1},
}};
const TypeRow& row(DataType t) { return kTypes[static_cast<size_t>(t)]; }
}  // namespace

Result<DataType, std::string> parse_data_type(const std::string& text) {
  for (size_t i = 0; i < kTypes.size(); ++i)
    if (text == kTypes[i].text) return static_cast<DataType>(i);
  return Err{fmt::format("Unknown data type {}", text)};
}
const char* format_data_type(DataType t) { return row(t).text; }
const char* debug_data_type(DataType t) { return row(t).debug; }
uint32_t element_size(DataType t) { return row(t).size; }

std::string debug_struct_type(const StructType& s) {
  if (s.is_array()) return fmt::format("Array {{ index: {} }}", s.index);
  return "Single";
}

SchemaResult<TagConfig> visit_tag_config(Value v) {
  namespace r = device::reader;
  using T = TagConfig;
  static const std::vector<r::FieldRule<T>> rules = {
      r::rule("device", true, &T::device, schema::string_from_value),
      r::rule("variableName", true, &T::variable_name, schema::string_from_value),
      r::rule("type", true, &T::type, schema::string_from_value),
      r::rule("rate", true, &T::rate, schema::u64_from_value),
      r::rule("structType", true, &T::struct_type, schema::string_from_value),
      r::rule("index", false, &T::index, schema::optional_u32_from_value),
  };
  return r::read_record<T>(std::move(v), "TagConfig", rules);
}

Result<Tag, TagConfigError> tag_from_config(const std::string& id, SharedDevice device, const TagConfig& config) {
  StructType shape;
  if (config.struct_type == "array" && config.index) {
    shape = StructType::array(*config.index);
  } else if (config.struct_type == "single" && !config.index) {
    shape = StructType::single();
  } else {
    return Err{TagConfigError{fmt::format("Unknown struct type {} with index {}", config.struct_type,
                                          rt::debug_optional(config.index))}};
  }
  auto type = parse_data_type(config.type);
  if (!type) return Err{TagConfigError{type.error()}};
  // A zero period would poll without pause.
  if (config.rate == 0) return Err{TagConfigError{"Rate 0 ms is not a polling rate"}};
  return Tag{id, config.variable_name, shape, *type, rt::Duration::from_millis(config.rate), std::move(device),
             std::make_shared<const PathKey>(id)};
}

SharedPathKey path_key(const Tag& t) {
  if (t.key && t.key->path == t.id) return t.key;
  return std::make_shared<const PathKey>(t.id);
}

bool tag_eq(const Tag& a, const Tag& b) {
  return a.id == b.id && a.plc_tag_name == b.plc_tag_name && a.struct_type == b.struct_type && a.type == b.type &&
         a.rate == b.rate && device::device_eq(a.device, b.device);
}

size_t hash_tag(const Tag& t, size_t seed) {
  std::hash<std::string> hs;
  size_t h = device::hash_mix(seed, hs(t.id));
  h = device::hash_mix(h, hs(t.plc_tag_name));
  h = device::hash_mix(h, static_cast<size_t>(t.struct_type.kind));
  if (t.struct_type.is_array()) h = device::hash_mix(h, t.struct_type.index);
  h = device::hash_mix(h, static_cast<size_t>(t.type));
  h = device::hash_mix(h, t.rate.secs);
  h = device::hash_mix(h, t.rate.nanos);
  if (t.device) h = device::hash_device(*t.device, h);
  return h;
}

std::string debug_tag(const Tag& t) {
  return fmt::format("Tag {{ id: {}, plc_tag_name: {}, struct_type: {}, type: {}, rate: {}, device: {} }}",
                     schema::quote_text(t.id), schema::quote_text(t.plc_tag_name), debug_struct_type(t.struct_type),
                     debug_data_type(t.type), rt::debug_duration(t.rate),
                     t.device ? device::debug_device(*t.device) : std::string("None"));
}

}  // namespace morvane::tag
