#include "proto/status.hpp"

#include "plctag/libplctag_api.h"

namespace morvane::plctag {

const char* status_name(int status) {
  switch (status) {
    case PLCTAG_STATUS_PENDING: return "PLCTAG_STATUS_PENDING";
    case PLCTAG_STATUS_OK: return "PLCTAG_STATUS_OK";
    case PLCTAG_ERR_ABORT: return "PLCTAG_ERR_ABORT";
    case PLCTAG_ERR_BAD_CONFIG: return "PLCTAG_ERR_BAD_CONFIG";
    case PLCTAG_ERR_BAD_CONNECTION: return "PLCTAG_ERR_BAD_CONNECTION";
    case PLCTAG_ERR_BAD_DATA: return "PLCTAG_ERR_BAD_DATA";
    case PLCTAG_ERR_BAD_DEVICE: return "PLCTAG_ERR_BAD_DEVICE";
    case PLCTAG_ERR_BAD_GATEWAY: return "PLCTAG_ERR_BAD_GATEWAY";
    case PLCTAG_ERR_BAD_PARAM: return "PLCTAG_ERR_BAD_PARAM";
    case PLCTAG_ERR_BAD_REPLY: return "PLCTAG_ERR_BAD_REPLY";
    case PLCTAG_ERR_BAD_STATUS: return "PLCTAG_ERR_BAD_STATUS";
    case PLCTAG_ERR_CLOSE: return "PLCTAG_ERR_CLOSE";
    case PLCTAG_ERR_CREATE: return "PLCTAG_ERR_CREATE";
    case PLCTAG_ERR_DUPLICATE: return "PLCTAG_ERR_DUPLICATE";
    case PLCTAG_ERR_ENCODE: return "PLCTAG_ERR_ENCODE";
    case PLCTAG_ERR_MUTEX_DESTROY: return "PLCTAG_ERR_MUTEX_DESTROY";
    case PLCTAG_ERR_MUTEX_INIT: return "PLCTAG_ERR_MUTEX_INIT";
    case PLCTAG_ERR_MUTEX_LOCK: return "PLCTAG_ERR_MUTEX_LOCK";
    case PLCTAG_ERR_MUTEX_UNLOCK: return "PLCTAG_ERR_MUTEX_UNLOCK";
    case PLCTAG_ERR_NOT_ALLOWED: return "PLCTAG_ERR_NOT_ALLOWED";
    case PLCTAG_ERR_NOT_FOUND: return "PLCTAG_ERR_NOT_FOUND";
    case PLCTAG_ERR_NOT_IMPLEMENTED: return "PLCTAG_ERR_NOT_IMPLEMENTED";
    case PLCTAG_ERR_NO_DATA: return "PLCTAG_ERR_NO_DATA";
    case PLCTAG_ERR_NO_MATCH: return "PLCTAG_ERR_NO_MATCH";
    case PLCTAG_ERR_NO_MEM: return "PLCTAG_ERR_NO_MEM";
    case PLCTAG_ERR_NO_RESOURCES: return "PLCTAG_ERR_NO_RESOURCES";
    case PLCTAG_ERR_NULL_PTR: return "PLCTAG_ERR_NULL_PTR";
    case PLCTAG_ERR_OPEN: return "PLCTAG_ERR_OPEN";
    case PLCTAG_ERR_OUT_OF_BOUNDS: return "PLCTAG_ERR_OUT_OF_BOUNDS";
    case PLCTAG_ERR_READ: return "PLCTAG_ERR_READ";
    case PLCTAG_ERR_REMOTE_ERR: return "PLCTAG_ERR_REMOTE_ERR";
    case PLCTAG_ERR_THREAD_CREATE: return "PLCTAG_ERR_THREAD_CREATE";
    case PLCTAG_ERR_THREAD_JOIN: return "PLCTAG_ERR_THREAD_JOIN";
    case PLCTAG_ERR_TIMEOUT: return "PLCTAG_ERR_TIMEOUT";
    case PLCTAG_ERR_TOO_LARGE: return "PLCTAG_ERR_TOO_LARGE";
    case PLCTAG_ERR_TOO_SMALL: return "PLCTAG_ERR_TOO_SMALL";
    case PLCTAG_ERR_UNSUPPORTED: return "PLCTAG_ERR_UNSUPPORTED";
    case PLCTAG_ERR_WINSOCK: return "PLCTAG_ERR_WINSOCK";
    case PLCTAG_ERR_WRITE: return "PLCTAG_ERR_WRITE";
    case PLCTAG_ERR_PARTIAL: return "PLCTAG_ERR_PARTIAL";
    case PLCTAG_ERR_BUSY: return "PLCTAG_ERR_BUSY";
    default: return "Unknown error.";
  }
}

int cip_status_to_plctag(uint8_t general, std::span<const uint16_t> extended, bool continuing) {
  const int ext = extended.empty() ? -1 : extended[0];
  switch (general) {
    case 0x00: return PLCTAG_STATUS_OK;
    case 0x01: return ext == 0x0100 ? PLCTAG_ERR_DUPLICATE : PLCTAG_ERR_REMOTE_ERR;
    case 0x03:
    case 0x05:
    case 0x20:
    case 0x26: return PLCTAG_ERR_BAD_PARAM;
    case 0x04: return PLCTAG_ERR_NOT_FOUND;
    case 0x06: return continuing ? PLCTAG_STATUS_PENDING : PLCTAG_ERR_TOO_LARGE;
    case 0x07: return PLCTAG_ERR_BAD_CONNECTION;
    case 0x08: return PLCTAG_ERR_UNSUPPORTED;
    case 0x13: return PLCTAG_ERR_TOO_SMALL;
    case 0x15: return PLCTAG_ERR_TOO_LARGE;
    case 0x1E: return PLCTAG_ERR_PARTIAL;
    case 0xFF:
      if (ext == 0x2104 || ext == 0x2105) return PLCTAG_ERR_OUT_OF_BOUNDS;
      if (ext == 0x2107) return PLCTAG_ERR_BAD_PARAM;
      return PLCTAG_ERR_REMOTE_ERR;
    default: return PLCTAG_ERR_REMOTE_ERR;
  }
}

}  // namespace morvane::plctag
