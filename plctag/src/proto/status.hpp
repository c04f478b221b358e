// Library status names and the mapping of CIP replies to library statuses.
#pragma once

#include <cstdint>
#include <span>

namespace morvane::plctag {

const char* status_name(int status);

// Maps a CIP general status (and its first extended status word, if any) to a library status.
// `continuing` is true when a 0x06 answers a transfer that is being continued in parts.
int cip_status_to_plctag(uint8_t general, std::span<const uint16_t> extended, bool continuing = false);

}  // namespace morvane::plctag
