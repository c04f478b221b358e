// Kept in its own file: only programs that call libplctag_api() pull in the library's symbols,
// so tests built on the fake link without it.
#include "transport/plc_tag.hpp"
#include "transport/transport.hpp"

namespace morvane::transport {

const PlcTagApi& libplctag_api() {
  static const PlcTagApi api{
      plc_tag_create_ex,  plc_tag_destroy,      plc_tag_abort,       plc_tag_read,        plc_tag_write,
      plc_tag_status,     plc_tag_decode_error, plc_tag_get_size,    plc_tag_set_size,    plc_tag_get_uint8,
      plc_tag_get_int8,   plc_tag_get_uint16,   plc_tag_get_int16,   plc_tag_get_uint32,  plc_tag_get_int32,
      plc_tag_get_uint64, plc_tag_get_int64,    plc_tag_get_float32, plc_tag_get_float64, plc_tag_set_uint8,
      plc_tag_set_int8,   plc_tag_set_uint16,   plc_tag_set_int16,   plc_tag_set_uint32,  plc_tag_set_int32,
      plc_tag_set_uint64, plc_tag_set_int64,    plc_tag_set_float32, plc_tag_set_float64, plc_tag_get_raw_bytes,
      plc_tag_set_raw_bytes, plc_tag_get_string, plc_tag_get_string_length, plc_tag_get_string_total_length,
  };
  return api;
}

TransportHandle spawn_transport(asio::any_io_executor ex) { return spawn_transport(std::move(ex), libplctag_api()); }

}  // namespace morvane::transport
