// The C API over the engine.
#include <cfloat>
#include <climits>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>

#include <strings.h>

#include "engine/engine.hpp"
#include "engine/log.hpp"
#include "plctag/libplctag_api.h"
#include "proto/status.hpp"

using morvane::plctag::engine::Engine;
using morvane::plctag::engine::Tag;
using morvane::plctag::engine::TagPtr;

namespace {

TagPtr find_tag(int32_t id) {
  Engine* e = Engine::instance();
  return e ? e->find(id) : nullptr;
}

bool in_range(const Tag& t, int offset, size_t width) {
  return offset >= 0 && static_cast<size_t>(offset) <= t.buf.size() && width <= t.buf.size() - static_cast<size_t>(offset);
}

template <class U>
U load_le(const uint8_t* p) {
  U v = 0;
  for (size_t i = sizeof(U); i-- > 0;) v = static_cast<U>((v << 8) | p[i]);
  return v;
}

template <class U>
void store_le(uint8_t* p, U v) {
  for (size_t i = 0; i < sizeof(U); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A bit address's buffer holds its whole word: the addressed bit, or -1 when out of range.
int addressed_bit(const Tag& t) {
  const size_t byte = static_cast<size_t>(t.bit / 8);
  return byte < t.buf.size() ? (t.buf[byte] >> (t.bit % 8)) & 1 : -1;
}
void set_addressed_bit(Tag& t, bool on) {
  uint8_t& b = t.buf[static_cast<size_t>(t.bit / 8)];
  const uint8_t mask = static_cast<uint8_t>(1u << (t.bit % 8));
  b = on ? static_cast<uint8_t>(b | mask) : static_cast<uint8_t>(b & ~mask);
}

// A PLC-5 float travels high word first: word order 2,3,0,1 (its own inverse).
void swap_float_words(uint8_t* p) {
  std::swap(p[0], p[2]);
  std::swap(p[1], p[3]);
}

template <class T>
T get_value(int32_t id, int offset, T marker) {
  TagPtr t = find_tag(id);
  if (!t) return marker;
  std::lock_guard lock(t->mu);
  if constexpr (std::is_integral_v<T>) {
    if (t->bit >= 0) {  // the addressed bit, whatever the width asked
      const int b = addressed_bit(*t);
      t->status = b < 0 ? PLCTAG_ERR_OUT_OF_BOUNDS : PLCTAG_STATUS_OK;
      return b < 0 ? marker : static_cast<T>(b);
    }
  }
  if (!in_range(*t, offset, sizeof(T))) {
    t->status = PLCTAG_ERR_OUT_OF_BOUNDS;
    return marker;
  }
  using U = std::conditional_t<sizeof(T) == 1, uint8_t,
                               std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
  uint8_t raw[sizeof(T)];
  std::memcpy(raw, t->buf.data() + offset, sizeof(T));
  if constexpr (std::is_same_v<T, float>) {
    if (t->float_words_swapped) swap_float_words(raw);
  }
  U bits = load_le<U>(raw);
  T v;
  std::memcpy(&v, &bits, sizeof(T));
  t->status = PLCTAG_STATUS_OK;
  return v;
}

template <class T>
int set_value(int32_t id, int offset, T v) {
  TagPtr t = find_tag(id);
  if (!t) return PLCTAG_ERR_NOT_FOUND;
  std::lock_guard lock(t->mu);
  if (t->buf.empty()) return PLCTAG_ERR_NO_DATA;
  if constexpr (std::is_integral_v<T>) {
    if (t->bit >= 0) {
      if (addressed_bit(*t) < 0) return PLCTAG_ERR_OUT_OF_BOUNDS;
      set_addressed_bit(*t, v != 0);
      t->touch();
      return PLCTAG_STATUS_OK;
    }
  }
  if (!in_range(*t, offset, sizeof(T))) return PLCTAG_ERR_OUT_OF_BOUNDS;
  using U = std::conditional_t<sizeof(T) == 1, uint8_t,
                               std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
  U bits;
  std::memcpy(&bits, &v, sizeof(T));
  store_le<U>(t->buf.data() + offset, bits);
  if constexpr (std::is_same_v<T, float>) {
    if (t->float_words_swapped) swap_float_words(t->buf.data() + offset);
  }
  t->touch();
  return PLCTAG_STATUS_OK;
}

struct StringInfo {
  int status = PLCTAG_STATUS_OK;
  size_t data = 0;      // offset of the first character
  size_t length = 0;
  size_t capacity = 0;
  size_t total = 0;
};

StringInfo string_info(const Tag& t, int offset) {
  StringInfo s;
  const auto& l = t.strings;
  if (offset < 0 || static_cast<size_t>(offset) >= t.buf.size()) {
    s.status = PLCTAG_ERR_OUT_OF_BOUNDS;
    return s;
  }
  const size_t o = static_cast<size_t>(offset);
  if (l.count_bytes == 0) {
    const void* nul = std::memchr(t.buf.data() + o, 0, t.buf.size() - o);
    if (!nul) {
      s.status = PLCTAG_ERR_OUT_OF_BOUNDS;
      return s;
    }
    s.data = o;
    s.length = static_cast<size_t>(static_cast<const uint8_t*>(nul) - (t.buf.data() + o));
    s.capacity = s.length;
    s.total = s.length + 1;
    return s;
  }
  const size_t cb = static_cast<size_t>(l.count_bytes);
  if (!in_range(t, offset, cb)) {
    s.status = PLCTAG_ERR_OUT_OF_BOUNDS;
    return s;
  }
  uint64_t count = 0;
  for (size_t i = cb; i-- > 0;) count = (count << 8) | t.buf[o + i];
  if (l.capacity > 0 && count > static_cast<uint64_t>(l.capacity)) count = static_cast<uint64_t>(l.capacity);
  s.data = o + cb;
  s.length = static_cast<size_t>(count);
  s.capacity = l.capacity > 0 ? static_cast<size_t>(l.capacity) : s.length;
  s.total = l.total_length > 0 ? static_cast<size_t>(l.total_length) : cb + s.length + (l.zero_terminated ? 1 : 0);
  return s;
}

// Attribute names are compared without case.
bool is(const char* name, const char* want) { return strcasecmp(name, want) == 0; }

std::optional<int> tag_attribute(const Tag& t, const char* name) {
  if (is(name, "size")) return static_cast<int>(std::min<size_t>(t.buf.size(), INT_MAX));
  if (is(name, "read_cache_ms")) return t.attrs.read_cache_ms;
  if (is(name, "auto_sync_read_ms")) return t.attrs.auto_sync_read_ms;
  if (is(name, "auto_sync_write_ms")) return t.attrs.auto_sync_write_ms;
  if (is(name, "bit_num")) return t.bit;
  if (is(name, "connection_group_id")) return t.attrs.connection_group_id;
  if (is(name, "elem_count")) return t.attrs.elem_count;
  if (is(name, "elem_size")) {
    // Known from the buffer once it has its size; the attribute's hint until then.
    if (!t.buf.empty() && t.attrs.elem_count > 0) return static_cast<int>(t.buf.size() / static_cast<size_t>(t.attrs.elem_count));
    return t.attrs.elem_size;
  }
  if (is(name, "elem_type")) return t.proto->elem_type();
  return std::nullopt;
}

template <class F>
int with_tag(int32_t id, F&& f) {
  TagPtr t = find_tag(id);
  if (!t) return PLCTAG_ERR_NOT_FOUND;
  std::lock_guard lock(t->mu);
  return f(*t);
}

}  // namespace

extern "C" {

const char* plc_tag_decode_error(int err) { return morvane::plctag::status_name(err); }

int plc_tag_check_lib_version(int req_major, int req_minor, int req_patch) {
  constexpr int major = 2, minor = 5, patch = 5;
  if (req_major != major) return PLCTAG_ERR_UNSUPPORTED;
  if (req_minor > minor || (req_minor == minor && req_patch > patch)) return PLCTAG_ERR_UNSUPPORTED;
  return PLCTAG_STATUS_OK;
}

void plc_tag_shutdown(void) {
  if (Engine* e = Engine::instance()) e->shutdown();
}

int32_t plc_tag_create(const char* attrib_str, int timeout) { return plc_tag_create_ex(attrib_str, nullptr, nullptr, timeout); }

int32_t plc_tag_create_ex(const char* attrib_str, void (*cb)(int32_t, int, int, void*), void* userdata, int timeout) {
  Engine* e = Engine::instance();
  return e ? e->create(attrib_str, cb, userdata, timeout) : PLCTAG_ERR_CREATE;
}

int plc_tag_destroy(int32_t tag) {
  Engine* e = Engine::instance();
  return e ? e->destroy(tag) : PLCTAG_ERR_NOT_FOUND;
}
int plc_tag_abort(int32_t tag) {
  Engine* e = Engine::instance();
  return e ? e->abort(tag) : PLCTAG_ERR_NOT_FOUND;
}
int plc_tag_read(int32_t tag, int timeout) {
  Engine* e = Engine::instance();
  return e ? e->read(tag, timeout) : PLCTAG_ERR_NOT_FOUND;
}
int plc_tag_write(int32_t tag, int timeout) {
  Engine* e = Engine::instance();
  return e ? e->write(tag, timeout) : PLCTAG_ERR_NOT_FOUND;
}
int plc_tag_status(int32_t tag) {
  Engine* e = Engine::instance();
  return e ? e->status(tag) : PLCTAG_ERR_NOT_FOUND;
}

void plc_tag_set_debug_level(int debug_level) { morvane::plctag::engine::set_debug_level(debug_level); }

int plc_tag_register_logger(void (*log_callback_func)(int32_t tag_id, int debug_level, const char* message)) {
  if (!log_callback_func) return PLCTAG_ERR_NULL_PTR;
  return morvane::plctag::engine::register_logger(log_callback_func);
}

int plc_tag_unregister_logger(void) { return morvane::plctag::engine::unregister_logger(); }

int plc_tag_register_callback(int32_t tag_id, void (*tag_callback_func)(int32_t tag_id, int event, int status)) {
  if (!tag_callback_func) return PLCTAG_ERR_NULL_PTR;
  return with_tag(tag_id, [=](Tag& t) {
    if (t.cb || t.simple_cb) return PLCTAG_ERR_DUPLICATE;
    t.simple_cb = tag_callback_func;
    return PLCTAG_STATUS_OK;
  });
}

int plc_tag_register_callback_ex(int32_t tag_id, void (*tag_callback_func)(int32_t, int, int, void*), void* userdata) {
  if (!tag_callback_func) return PLCTAG_ERR_NULL_PTR;
  return with_tag(tag_id, [=](Tag& t) {
    if (t.cb || t.simple_cb) return PLCTAG_ERR_DUPLICATE;
    t.cb = tag_callback_func;
    t.user = userdata;
    return PLCTAG_STATUS_OK;
  });
}

int plc_tag_unregister_callback(int32_t tag_id) {
  return with_tag(tag_id, [](Tag& t) {
    if (!t.cb && !t.simple_cb) return PLCTAG_ERR_NOT_FOUND;
    t.cb = nullptr;
    t.simple_cb = nullptr;
    t.user = nullptr;
    return PLCTAG_STATUS_OK;
  });
}

int plc_tag_lock(int32_t tag) {
  Engine* e = Engine::instance();
  return e ? e->lock(tag) : PLCTAG_ERR_NOT_FOUND;
}

int plc_tag_unlock(int32_t tag) {
  Engine* e = Engine::instance();
  return e ? e->unlock(tag) : PLCTAG_ERR_NOT_FOUND;
}

int plc_tag_get_int_attribute(int32_t tag, const char* attrib_name, int default_value) {
  if (!attrib_name || !*attrib_name) return default_value;
  if (tag == 0) {
    if (is(attrib_name, "version_major")) return 2;
    if (is(attrib_name, "version_minor")) return 5;
    if (is(attrib_name, "version_patch")) return 5;
    if (is(attrib_name, "debug") || is(attrib_name, "debug_level")) return morvane::plctag::engine::debug_level();
    return default_value;
  }
  TagPtr t = find_tag(tag);
  if (!t) return default_value;
  std::lock_guard lock(t->mu);
  if (std::optional<int> v = tag_attribute(*t, attrib_name)) return *v;
  t->status = PLCTAG_ERR_UNSUPPORTED;
  return default_value;
}

int plc_tag_set_int_attribute(int32_t tag, const char* attrib_name, int new_value) {
  if (!attrib_name || !*attrib_name) return PLCTAG_ERR_BAD_PARAM;
  if (tag == 0) {
    if (!is(attrib_name, "debug") && !is(attrib_name, "debug_level")) return PLCTAG_ERR_UNSUPPORTED;
    if (new_value < PLCTAG_DEBUG_ERROR || new_value > PLCTAG_DEBUG_DETAIL) return PLCTAG_ERR_OUT_OF_BOUNDS;
    morvane::plctag::engine::set_debug_level(new_value);
    return PLCTAG_STATUS_OK;
  }
  Engine* e = Engine::instance();
  TagPtr t = find_tag(tag);
  if (!e || !t) return PLCTAG_ERR_NOT_FOUND;
  std::lock_guard lock(t->mu);
  if (t->destroyed) return PLCTAG_ERR_NOT_FOUND;
  int st = PLCTAG_ERR_UNSUPPORTED;
  const bool cache = is(attrib_name, "read_cache_ms");
  const bool sync_read = is(attrib_name, "auto_sync_read_ms"), sync_write = is(attrib_name, "auto_sync_write_ms");
  if (cache || sync_read || sync_write) {
    st = new_value < 0 ? PLCTAG_ERR_OUT_OF_BOUNDS : PLCTAG_STATUS_OK;
    if (st == PLCTAG_STATUS_OK && cache) {
      t->attrs.read_cache_ms = new_value;
      t->has_read = false;  // the next read goes to the controller
    } else if (st == PLCTAG_STATUS_OK) {
      (sync_read ? t->attrs.auto_sync_read_ms : t->attrs.auto_sync_write_ms) = new_value;
      e->restart_sync(t);
    }
  }
  t->status = st;
  return st;
}

int plc_tag_get_size(int32_t tag) {
  return with_tag(tag, [](Tag& t) { return static_cast<int>(std::min<size_t>(t.buf.size(), INT_MAX)); });
}

int plc_tag_set_size(int32_t tag, int new_size) {
  if (new_size < 0) return PLCTAG_ERR_BAD_PARAM;
  return with_tag(tag, [new_size](Tag& t) {
    int old = static_cast<int>(std::min<size_t>(t.buf.size(), INT_MAX));
    t.buf.resize(static_cast<size_t>(new_size), 0);
    return old;
  });
}

int plc_tag_get_bit(int32_t tag, int offset_bit) {
  return with_tag(tag, [offset_bit](Tag& t) mutable {
    if (t.bit >= 0) offset_bit = t.bit;  // a bit address: its own bit, whatever is asked
    if (offset_bit < 0 || static_cast<size_t>(offset_bit / 8) >= t.buf.size()) {
      t.status = PLCTAG_ERR_OUT_OF_BOUNDS;
      return PLCTAG_ERR_OUT_OF_BOUNDS;
    }
    t.status = PLCTAG_STATUS_OK;
    return (t.buf[static_cast<size_t>(offset_bit / 8)] >> (offset_bit % 8)) & 1;
  });
}

int plc_tag_set_bit(int32_t tag, int offset_bit, int val) {
  return with_tag(tag, [offset_bit, val](Tag& t) mutable {
    if (t.buf.empty()) return PLCTAG_ERR_NO_DATA;
    if (t.bit >= 0) offset_bit = t.bit;
    if (offset_bit < 0 || static_cast<size_t>(offset_bit / 8) >= t.buf.size()) return PLCTAG_ERR_OUT_OF_BOUNDS;
    uint8_t& b = t.buf[static_cast<size_t>(offset_bit / 8)];
    const uint8_t mask = static_cast<uint8_t>(1u << (offset_bit % 8));
    b = val ? static_cast<uint8_t>(b | mask) : static_cast<uint8_t>(b & ~mask);
    t.touch();
    return PLCTAG_STATUS_OK;
  });
}

uint64_t plc_tag_get_uint64(int32_t tag, int offset) { return get_value<uint64_t>(tag, offset, UINT64_MAX); }
int plc_tag_set_uint64(int32_t tag, int offset, uint64_t val) { return set_value(tag, offset, val); }
int64_t plc_tag_get_int64(int32_t tag, int offset) { return get_value<int64_t>(tag, offset, INT64_MIN); }
int plc_tag_set_int64(int32_t tag, int offset, int64_t val) { return set_value(tag, offset, val); }
uint32_t plc_tag_get_uint32(int32_t tag, int offset) { return get_value<uint32_t>(tag, offset, UINT32_MAX); }
int plc_tag_set_uint32(int32_t tag, int offset, uint32_t val) { return set_value(tag, offset, val); }
int32_t plc_tag_get_int32(int32_t tag, int offset) { return get_value<int32_t>(tag, offset, INT32_MIN); }
int plc_tag_set_int32(int32_t tag, int offset, int32_t val) { return set_value(tag, offset, val); }
uint16_t plc_tag_get_uint16(int32_t tag, int offset) { return get_value<uint16_t>(tag, offset, UINT16_MAX); }
int plc_tag_set_uint16(int32_t tag, int offset, uint16_t val) { return set_value(tag, offset, val); }
int16_t plc_tag_get_int16(int32_t tag, int offset) { return get_value<int16_t>(tag, offset, INT16_MIN); }
int plc_tag_set_int16(int32_t tag, int offset, int16_t val) { return set_value(tag, offset, val); }
uint8_t plc_tag_get_uint8(int32_t tag, int offset) { return get_value<uint8_t>(tag, offset, UINT8_MAX); }
int plc_tag_set_uint8(int32_t tag, int offset, uint8_t val) { return set_value(tag, offset, val); }
int8_t plc_tag_get_int8(int32_t tag, int offset) { return get_value<int8_t>(tag, offset, INT8_MIN); }
int plc_tag_set_int8(int32_t tag, int offset, int8_t val) { return set_value(tag, offset, val); }
double plc_tag_get_float64(int32_t tag, int offset) { return get_value<double>(tag, offset, DBL_MIN); }
int plc_tag_set_float64(int32_t tag, int offset, double val) { return set_value(tag, offset, val); }
float plc_tag_get_float32(int32_t tag, int offset) { return get_value<float>(tag, offset, FLT_MIN); }
int plc_tag_set_float32(int32_t tag, int offset, float val) { return set_value(tag, offset, val); }

int plc_tag_get_raw_bytes(int32_t tag, int offset, uint8_t* buffer, int buffer_length) {
  return with_tag(tag, [=](Tag& t) {
    if (!buffer) return PLCTAG_ERR_NULL_PTR;
    if (buffer_length <= 0) return PLCTAG_ERR_BAD_PARAM;
    // A bit address is a bit to the library, its word no bytes of the caller's.
    if (t.bit >= 0) return PLCTAG_ERR_UNSUPPORTED;
    if (!in_range(t, offset, static_cast<size_t>(buffer_length))) {
      t.status = PLCTAG_ERR_OUT_OF_BOUNDS;
      return PLCTAG_ERR_OUT_OF_BOUNDS;
    }
    std::memcpy(buffer, t.buf.data() + offset, static_cast<size_t>(buffer_length));
    t.status = PLCTAG_STATUS_OK;
    return PLCTAG_STATUS_OK;
  });
}

int plc_tag_set_raw_bytes(int32_t tag, int offset, uint8_t* buffer, int buffer_length) {
  return with_tag(tag, [=](Tag& t) {
    if (!buffer) return PLCTAG_ERR_NULL_PTR;
    if (buffer_length <= 0) return PLCTAG_ERR_BAD_PARAM;
    if (t.bit >= 0) return PLCTAG_ERR_UNSUPPORTED;
    if (!in_range(t, offset, static_cast<size_t>(buffer_length))) return PLCTAG_ERR_OUT_OF_BOUNDS;
    std::memcpy(t.buf.data() + offset, buffer, static_cast<size_t>(buffer_length));
    t.touch();
    return PLCTAG_STATUS_OK;
  });
}

int plc_tag_get_string(int32_t tag, int string_start_offset, char* buffer, int buffer_length) {
  return with_tag(tag, [=](Tag& t) {
    if (!buffer) return PLCTAG_ERR_NULL_PTR;
    if (buffer_length < 0) return PLCTAG_ERR_BAD_PARAM;
    std::memset(buffer, 0, static_cast<size_t>(buffer_length));
    StringInfo s = string_info(t, string_start_offset);
    if (s.status != PLCTAG_STATUS_OK) return s.status;
    const size_t n = std::min(s.length, static_cast<size_t>(buffer_length));
    // Swapped pairs take whole words: the last character may sit in the word's first byte.
    const size_t span = t.strings.swapped_pairs ? (n + 1) / 2 * 2 : n;
    if (s.data > t.buf.size() || span > t.buf.size() - s.data) return PLCTAG_ERR_OUT_OF_BOUNDS;
    if (t.strings.swapped_pairs) {
      for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>(t.buf[s.data + (i ^ 1)]);
    } else if (n) {
      std::memcpy(buffer, t.buf.data() + s.data, n);
    }
    return PLCTAG_STATUS_OK;
  });
}

int plc_tag_set_string(int32_t tag, int string_start_offset, const char* string_val) {
  return with_tag(tag, [=](Tag& t) {
    if (!string_val) return PLCTAG_ERR_NULL_PTR;
    if (t.buf.empty()) return PLCTAG_ERR_NO_DATA;
    if (string_start_offset < 0) return PLCTAG_ERR_OUT_OF_BOUNDS;
    const size_t len = std::strlen(string_val);
    const auto& l = t.strings;
    const size_t o = static_cast<size_t>(string_start_offset);
    if (l.count_bytes == 0) {
      if (o > t.buf.size() || len + 1 > t.buf.size() - o) return PLCTAG_ERR_OUT_OF_BOUNDS;
      std::memcpy(t.buf.data() + o, string_val, len);
      t.buf[o + len] = 0;
      t.touch();
      return PLCTAG_STATUS_OK;
    }
    const size_t cb = static_cast<size_t>(l.count_bytes);
    if (l.capacity > 0 && len > static_cast<size_t>(l.capacity)) return PLCTAG_ERR_TOO_LARGE;
    const size_t room = l.capacity > 0 ? static_cast<size_t>(l.capacity) : len + (l.zero_terminated ? 1 : 0);
    if (l.capacity == 0) {
      // A counted string without a fixed size may grow when it is the last thing in the buffer.
      StringInfo old = string_info(t, string_start_offset);
      const size_t end = old.data + old.length + (l.zero_terminated && old.data + old.length < t.buf.size() ? 1 : 0);
      if (old.status == PLCTAG_STATUS_OK && end == t.buf.size() && o + cb + room > t.buf.size())
        t.buf.resize(o + cb + room, 0);
    }
    if (o > t.buf.size() || cb + room > t.buf.size() - o) return PLCTAG_ERR_OUT_OF_BOUNDS;
    for (size_t i = 0; i < cb; ++i) t.buf[o + i] = static_cast<uint8_t>(static_cast<uint64_t>(len) >> (8 * i));
    std::memset(t.buf.data() + o + cb, 0, room);
    if (l.swapped_pairs) {
      for (size_t i = 0; i < len; ++i) t.buf[o + cb + (i ^ 1)] = static_cast<uint8_t>(string_val[i]);
    } else {
      std::memcpy(t.buf.data() + o + cb, string_val, len);
    }
    t.touch();
    return PLCTAG_STATUS_OK;
  });
}

int plc_tag_get_string_length(int32_t tag, int string_start_offset) {
  return with_tag(tag, [=](Tag& t) {
    StringInfo s = string_info(t, string_start_offset);
    return s.status != PLCTAG_STATUS_OK ? s.status : static_cast<int>(s.length);
  });
}

int plc_tag_get_string_capacity(int32_t tag, int string_start_offset) {
  return with_tag(tag, [=](Tag& t) {
    StringInfo s = string_info(t, string_start_offset);
    return s.status != PLCTAG_STATUS_OK ? s.status : static_cast<int>(s.capacity);
  });
}

int plc_tag_get_string_total_length(int32_t tag, int string_start_offset) {
  return with_tag(tag, [=](Tag& t) {
    StringInfo s = string_info(t, string_start_offset);
    return s.status != PLCTAG_STATUS_OK ? s.status : static_cast<int>(s.total);
  });
}

}  // extern "C"
