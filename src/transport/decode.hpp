#pragma once
// Decoding of libplctag tag buffers into PlcValues, through the library's getters.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/config.hpp"
#include "runtime/result.hpp"
#include "tag/config.hpp"
#include "transport/error.hpp"
#include "plctag/plctag_api.hpp"
#include "types/block.hpp"
#include "types/value.hpp"

namespace morvane::transport {

using plctag::PlcTagApi;
using plctag::PlcTagCallback;

using types::PlcValue;

struct StringElement {
  std::string text;     // UTF-8
  uint32_t stored = 0;  // the stored length L (bytes after the prefix)
};

// How a family's tag buffers hold text elements: the counted layouts of the data types, or the
// PCCC ST element (84 bytes: a 16-bit count of at most 82, then 41 words of two characters each,
// the earlier character in the word's second byte) whatever the text type.
enum class TextLayout { Native, PcccString };
TextLayout text_layout(device::PlcFamily family);

inline constexpr uint32_t kPcccStringBytes = 84;
inline constexpr uint32_t kPcccStringCapacity = 82;

// Each returns the text of one string element, or the libplctag status that failed it.
Result<StringElement, int> read_short_string(const PlcTagApi& api, int32_t tag, uint32_t offset);
Result<StringElement, int> read_u16_prefixed_string(const PlcTagApi& api, int32_t tag, uint32_t offset);
Result<StringElement, int> read_u16_prefixed_utf16_string(const PlcTagApi& api, int32_t tag, uint32_t offset);
// `stored` is the count as the element holds it (capped at 82 for the text).
Result<StringElement, int> read_pccc_string(const PlcTagApi& api, int32_t tag, uint32_t offset);

// One element at offset (advanced past it), or the failing status.
Result<PlcValue, int> read_element(const PlcTagApi& api, int32_t tag, tag::DataType type, uint32_t& offset,
                                   TextLayout layout = TextLayout::Native);

// `total` elements after the first `skip` elements of the buffer; the first failing element
// fails the whole read (PLCTAG_ERR_TIMEOUT gives Timeout, anything else Codec "TagError - {}").
Result<std::vector<PlcValue>, TransportError> read_elements(const PlcTagApi& api, int32_t tag, tag::DataType type,
                                                            uint32_t total, TextLayout layout = TextLayout::Native,
                                                            uint32_t skip = 0);

// The same decoded into `out`, whose slots are overwritten in place (a text keeps its capacity)
// and which ends up holding `total` values. A failed read leaves `out` partly overwritten: give
// it storage nobody else looks at.
Result<void, TransportError> read_elements_into(const PlcTagApi& api, int32_t tag, tag::DataType type, uint32_t total,
                                                std::vector<PlcValue>& out, TextLayout layout = TextLayout::Native,
                                                uint32_t skip = 0);

// The elements of a block from its tag's buffer, laid out as the block's family and request
// (block_request) put them there, decoded into `out` as read_elements_into does.
Result<void, TransportError> read_block_elements(const PlcTagApi& api, int32_t tag, const types::Block& block,
                                                 std::vector<PlcValue>& out);

// One value at offset 0; every failure is Codec "TagError - {}".
Result<PlcValue, TransportError> decode_single_value(const PlcTagApi& api, int32_t tag, tag::DataType type,
                                                     TextLayout layout = TextLayout::Native);

struct MemberDescriptor {
  uint16_t info = 0;
  uint16_t type = 0;
  uint32_t offset = 0;
  bool operator==(const MemberDescriptor&) const = default;
};

// Template readers over an offset the caller owns; failures are Codec with the bare status name.
Result<MemberDescriptor, TransportError> read_udt_member(const PlcTagApi& api, int32_t tag, uint32_t& offset);
Result<std::string, TransportError> read_udt_member_name(const PlcTagApi& api, int32_t tag, uint32_t& offset);


// Getter helpers with the marker rule: the marker stands for a failure only when
// plc_tag_status says so.
Result<uint16_t, int> get_u16_checked(const PlcTagApi& api, int32_t tag, uint32_t offset);
Result<uint32_t, int> get_u32_checked(const PlcTagApi& api, int32_t tag, uint32_t offset);

}  // namespace morvane::transport
