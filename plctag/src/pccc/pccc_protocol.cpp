// The PCCC kinds behind the engine's TagProtocol: every read or write is a run of Execute
// PCCC requests, one per packet, sent unconnected (through Unconnected Send along the route
// when there is one).
#include <algorithm>
#include <atomic>

#include "pccc/pccc_codec.hpp"
#include "plctag/libplctag_api.h"
#include "proto/cip_path.hpp"
#include "proto/protocol.hpp"

namespace morvane::plctag::pccc {
namespace {

std::atomic<uint16_t> g_tns{1};

uint16_t next_tns() {
  uint16_t t = g_tns.fetch_add(1, std::memory_order_relaxed);
  if (t == 0) t = g_tns.fetch_add(1, std::memory_order_relaxed);
  return t;
}

Family family_of(PlcKind kind) {
  switch (kind) {
    case PlcKind::Plc5: return Family::Plc5;
    case PlcKind::MicroLogix: return Family::MicroLogix;
    case PlcKind::LogixPccc: return Family::LogixPccc;
    default: return Family::Slc500;
  }
}

constexpr size_t kStringSize = 84;
constexpr uint16_t kStringCapacity = 82;

class PcccProtocol final : public TagProtocol {
 public:
  explicit PcccProtocol(TagCodec codec) : codec_(std::move(codec)) {}

  // The buffer holds strings as they travel; the string functions undo the swapped pairs.
  StringLayout string_layout() const override {
    return {2, kStringCapacity, static_cast<int>(kStringSize), false, true};
  }
  bool float_words_swapped() const override {
    const Address& a = codec_.address();
    return codec_.family() == Family::Plc5 && a.type == FileType::Float && a.sub_element == kNone && a.bit == kNone;
  }
  int bit() const override { return codec_.address().bit; }
  int elem_type() const override { return file_type_code(codec_.address().type); }

  int begin_read() override {
    // Beyond this the library cannot read the tag (it refuses Logix over PCCC, and the others'
    // replies overflow its buffer): refused at once, so nobody comes to rely on such a size.
    if (codec_.buffer_size() > max_read_bytes(codec_.family())) return PLCTAG_ERR_TOO_LARGE;
    writing_ = false;
    next_ = 0;
    scratch_.assign(codec_.buffer_size(), 0);
    return PLCTAG_STATUS_OK;
  }

  int begin_write(const Bytes& data) override {
    const size_t size = codec_.buffer_size();
    if (codec_.address().type == FileType::String && codec_.address().sub_element == kNone) {
      // The string writers size the buffer of a one-string tag to the text: it is padded to the
      // element's size. A length beyond the element's capacity is cut to it.
      if (data.size() > size) return PLCTAG_ERR_TOO_LARGE;
      if (data.size() < size && codec_.elem_count() > 1) return PLCTAG_ERR_TOO_SMALL;
      scratch_.assign(size, 0);
      std::copy(data.begin(), data.end(), scratch_.begin());
      for (size_t e = 0; e + kStringSize <= size; e += kStringSize) {
        const uint16_t len = static_cast<uint16_t>(scratch_[e] | (scratch_[e + 1] << 8));
        if (len > kStringCapacity) {
          scratch_[e] = kStringCapacity;
          scratch_[e + 1] = 0;
        }
      }
    } else {
      if (data.size() < size) return PLCTAG_ERR_TOO_SMALL;
      scratch_.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size));
    }
    writing_ = true;
    next_ = 0;
    return PLCTAG_STATUS_OK;
  }

  int next_request(Request& out, size_t max_request, size_t max_reply) override {
    const auto& chunks = writing_ ? codec_.write_chunks() : codec_.read_chunks();
    if (next_ >= chunks.size()) return PLCTAG_ERR_BAD_PARAM;
    tns_ = next_tns();
    out.message = writing_ ? codec_.write_request(next_, tns_, scratch_) : codec_.read_request(next_, tns_);
    // Reply: CIP header, requester id, CMD/STS/TNS, then the data (with type/data parameters).
    const size_t data = writing_ ? 1 : static_cast<size_t>(chunks[next_].count) * codec_.wire_elem_size() + 8;
    out.reply_estimate = 4 + 7 + 4 + data;
    if (out.message.size() > max_request || out.reply_estimate > max_reply) return PLCTAG_ERR_TOO_LARGE;
    return PLCTAG_STATUS_OK;
  }

  int on_reply(ByteSpan reply, Bytes& buffer) override {
    // An SLC or MicroLogix reply is checked against the tag's buffer as it now is: one shrunk
    // by plc_tag_set_size makes every later read fail, as with the library.
    const bool slc = codec_.family() == Family::Slc500 || codec_.family() == Family::MicroLogix;
    if (!writing_ && slc && !buffer.empty() && buffer.size() < codec_.buffer_size()) return PLCTAG_ERR_TOO_LARGE;
    const int st = writing_ ? codec_.check_write_reply(next_, tns_, reply)
                            : codec_.apply_read_reply(next_, tns_, reply, scratch_);
    if (st != PLCTAG_STATUS_OK) return st;
    ++next_;
    const auto& chunks = writing_ ? codec_.write_chunks() : codec_.read_chunks();
    if (next_ < chunks.size()) return PLCTAG_STATUS_PENDING;
    if (!writing_) buffer.swap(scratch_);
    scratch_.clear();
    return PLCTAG_STATUS_OK;
  }

 private:
  TagCodec codec_;
  bool writing_ = false;
  size_t next_ = 0;
  uint16_t tns_ = 0;
  Bytes scratch_;
};

}  // namespace

ProtocolChoice make_protocol(const Attributes& attrs) {
  ProtocolChoice c;
  if (attrs.has_path && !attrs.path.empty()) {
    c.status = parse_route(attrs.path, c.params.route);
    if (c.status != PLCTAG_STATUS_OK) return c;
  }
  // PCCC needs no connection and takes no Multiple Service Packet.
  c.params.connected = false;
  c.params.packing = false;
  c.params.large_fo_size = 0;
  auto created = TagCodec::create(family_of(attrs.kind), attrs.name, attrs.elem_count);
  if (!created.codec) {
    c.status = created.status;
    return c;
  }
  c.protocol = std::make_unique<PcccProtocol>(std::move(*created.codec));
  c.status = PLCTAG_STATUS_OK;
  return c;
}

}  // namespace morvane::plctag::pccc
