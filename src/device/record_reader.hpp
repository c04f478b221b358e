#pragma once
// Configuration records read with the schema's lenient record reader: each record lists its keys
// with a member and the schema cast that fills it.
#include <functional>
#include <span>
#include <vector>

#include "schema/convert.hpp"
#include "schema/error.hpp"
#include "schema/value.hpp"

namespace morvane::device::reader {

using schema::SchemaResult;
using schema::Value;

template <class Rec>
struct FieldRule {
  schema::RecordField field;
  std::function<SchemaResult<void>(Value, Rec&)> set;
};

template <class Rec, class T, class Conv>
FieldRule<Rec> rule(const char* key, bool required, T Rec::*member, Conv conv) {
  return FieldRule<Rec>{schema::RecordField{key, required}, [member, conv](Value v, Rec& r) -> SchemaResult<void> {
                          auto res = conv(std::move(v));
                          if (!res) return Err{std::move(res).error()};
                          r.*member = std::move(res).value();
                          return ok();
                        }};
}

template <class Rec>
SchemaResult<Rec> read_record(Value v, const char* struct_name, const std::vector<FieldRule<Rec>>& rules) {
  std::vector<schema::RecordField> fields;
  fields.reserve(rules.size());
  for (const auto& r : rules) fields.push_back(r.field);
  Rec rec{};
  auto res = schema::read_record(std::move(v), struct_name, std::span<const schema::RecordField>(fields),
                                 [&](std::size_t i, Value val) { return rules[i].set(std::move(val), rec); });
  if (!res) return Err{std::move(res).error()};
  return rec;
}

}  // namespace morvane::device::reader
