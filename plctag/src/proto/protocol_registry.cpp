#include "plctag/libplctag_api.h"
#include "proto/protocol.hpp"

namespace morvane::plctag {

ProtocolChoice make_tag_protocol(const Attributes& attrs) {
  if (is_pccc_kind(attrs.kind)) {
#ifdef MORVANE_PLCTAG_HAVE_PCCC
    return pccc::make_protocol(attrs);
#else
    ProtocolChoice none;
    none.status = PLCTAG_ERR_UNSUPPORTED;
    return none;
#endif
  }
  return make_logix_protocol(attrs);
}

}  // namespace morvane::plctag
