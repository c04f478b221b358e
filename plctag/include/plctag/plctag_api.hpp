#pragma once
// The libplctag functions the module uses, reached through one table so that an in-process fake
// can stand in for the library in tests without clashing with its symbols at link time.
#include <cstdint>

#include "plctag/libplctag_api.h"

namespace morvane::plctag {

using PlcTagCallback = void (*)(int32_t tag_id, int event, int status, void* userdata);

struct PlcTagApi {
  int32_t (*create_ex)(const char* attrs, PlcTagCallback cb, void* userdata, int timeout);
  int (*destroy)(int32_t tag);
  int (*abort)(int32_t tag);
  int (*read)(int32_t tag, int timeout);
  int (*write)(int32_t tag, int timeout);
  int (*status)(int32_t tag);
  const char* (*decode_error)(int status);

  int (*get_size)(int32_t tag);
  int (*set_size)(int32_t tag, int new_size);

  uint8_t (*get_uint8)(int32_t tag, int offset);
  int8_t (*get_int8)(int32_t tag, int offset);
  uint16_t (*get_uint16)(int32_t tag, int offset);
  int16_t (*get_int16)(int32_t tag, int offset);
  uint32_t (*get_uint32)(int32_t tag, int offset);
  int32_t (*get_int32)(int32_t tag, int offset);
  uint64_t (*get_uint64)(int32_t tag, int offset);
  int64_t (*get_int64)(int32_t tag, int offset);
  float (*get_float32)(int32_t tag, int offset);
  double (*get_float64)(int32_t tag, int offset);

  int (*set_uint8)(int32_t tag, int offset, uint8_t v);
  int (*set_int8)(int32_t tag, int offset, int8_t v);
  int (*set_uint16)(int32_t tag, int offset, uint16_t v);
  int (*set_int16)(int32_t tag, int offset, int16_t v);
  int (*set_uint32)(int32_t tag, int offset, uint32_t v);
  int (*set_int32)(int32_t tag, int offset, int32_t v);
  int (*set_uint64)(int32_t tag, int offset, uint64_t v);
  int (*set_int64)(int32_t tag, int offset, int64_t v);
  int (*set_float32)(int32_t tag, int offset, float v);
  int (*set_float64)(int32_t tag, int offset, double v);

  int (*get_raw_bytes)(int32_t tag, int offset, uint8_t* buf, int len);
  int (*set_raw_bytes)(int32_t tag, int offset, uint8_t* buf, int len);
  int (*get_string)(int32_t tag, int offset, char* buf, int len);
  int (*get_string_length)(int32_t tag, int offset);
  int (*get_string_total_length)(int32_t tag, int offset);
};

}  // namespace morvane::plctag
