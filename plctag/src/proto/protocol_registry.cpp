#include "proto/protocol.hpp"

namespace morvane::plctag {

ProtocolChoice make_tag_protocol(const Attributes& attrs) {
  if (is_pccc_kind(attrs.kind)) return pccc::make_protocol(attrs);
  return make_logix_protocol(attrs);
}

}  // namespace morvane::plctag
