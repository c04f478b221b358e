// Tag names and routes as CIP paths.
#pragma once

#include <cstdint>
#include <string_view>

#include "proto/bytes.hpp"

namespace morvane::plctag {

enum class NameKind { Data, ListTags, Udt };

struct ParsedName {
  NameKind kind = NameKind::Data;
  Bytes epath;        // Data: symbolic and element segments; ListTags: the program's segment (or empty)
  uint16_t udt_id = 0;
};

// Returns PLCTAG_STATUS_OK or a negative status.
int parse_tag_name(std::string_view name, ParsedName& out);

// "1,0", "18,10.1.2.3", ... into route bytes (padded to an even length); status as above.
int parse_route(std::string_view path, Bytes& out);

void append_symbolic(Bytes& out, std::string_view symbol);
void append_element(Bytes& out, uint32_t index);
// Logical segments: class 8/16-bit, instance 8/16/32-bit.
void append_class(Bytes& out, uint16_t cls);
void append_instance(Bytes& out, uint32_t inst);

}  // namespace morvane::plctag
