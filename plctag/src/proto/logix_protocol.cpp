// Logix-family tag services: symbolic Read/Write Tag (fragmented where allowed), the symbol
// listing and the template object.
#include <algorithm>

#include "plctag/libplctag_api.h"
#include "proto/cip.hpp"
#include "proto/cip_path.hpp"
#include "proto/protocol.hpp"
#include "proto/status.hpp"

namespace morvane::plctag {

namespace {

constexpr size_t kMaxTagBytes = size_t{64} << 20;  // refuse to assemble more than this
// A reply cut short counts as no reply at all: the library reports TIMEOUT for it.
constexpr int kCutShort = PLCTAG_ERR_TIMEOUT;

// Bytes of one element of an elementary CIP type; 0 for others (structures, strings).
size_t elementary_size(uint16_t type) {
  switch (type) {
    case 0xC1: case 0xC2: case 0xC6: case 0xD1: return 1;
    case 0xC3: case 0xC7: case 0xD2: return 2;
    case 0xC4: case 0xC8: case 0xCA: case 0xD3: return 4;
    case 0xC5: case 0xC9: case 0xCB: case 0xD4: return 8;
    default: return 0;
  }
}

int reply_status(const cip::Reply& r, bool continuing) {
  return cip_status_to_plctag(r.general, r.extended(), continuing);
}

enum class Flavor { Logix, Micro800, Omron };

class DataProtocol final : public TagProtocol {
 public:
  DataProtocol(Flavor flavor, Bytes path, int elem_count, int elem_size)
      : flavor_(flavor), path_(std::move(path)), count_(static_cast<uint32_t>(elem_count)),
        elem_size_(static_cast<size_t>(elem_size)) {}

  StringLayout string_layout() const override {
    if (flavor_ == Flavor::Omron) return {2, 0, 0, true};
    return {};
  }
  int elem_type() const override { return type_.size() >= 2 ? type_[0] | (type_[1] << 8) : 0; }

  int begin_read() override {
    op_ = Op::Read;
    offset_ = 0;
    alone_ = false;
    scratch_.clear();
    return PLCTAG_STATUS_OK;
  }

  int begin_write(const Bytes& data) override {
    wdata_ = data;
    offset_ = 0;
    op_ = type_.empty() ? Op::Probe : Op::Write;
    return PLCTAG_STATUS_OK;
  }

  int next_request(Request& out, size_t max_request, size_t max_reply) override {
    out.message.clear();
    Bytes& m = out.message;
    ByteWriter w(m);
    switch (op_) {
      case Op::Read:
      case Op::Probe: {
        const uint16_t count = op_ == Op::Probe ? 1 : static_cast<uint16_t>(std::min<uint32_t>(count_, 0xFFFF));
        if (flavor_ == Flavor::Omron) {
          cip::begin_request(m, cip::kReadTag, path_);
          w.u16(count);
        } else {
          cip::begin_request(m, cip::kReadTagFragmented, path_);
          w.u16(count).u32(static_cast<uint32_t>(offset_));
        }
        size_t expect = known_size_ ? known_size_ - std::min(known_size_, offset_)
                                    : std::max<size_t>(elem_size_, 1) * count_;
        out.reply_estimate = alone_ ? max_reply : std::min(max_reply, 4 + 4 + expect);
        return PLCTAG_STATUS_OK;
      }
      case Op::Write: {
        const size_t header = 2 + path_.size() + type_.size() + 2;
        const size_t padded = wdata_.size() + (wdata_.size() % 2);
        out.reply_estimate = 4;
        if (offset_ == 0 && header + padded <= max_request) {
          cip::begin_request(m, cip::kWriteTag, path_);
          w.bytes(type_).u16(static_cast<uint16_t>(count_)).bytes(wdata_);
          if (wdata_.size() % 2) w.u8(0);
          chunk_ = wdata_.size();
          return PLCTAG_STATUS_OK;
        }
        if (flavor_ == Flavor::Omron) return PLCTAG_ERR_TOO_LARGE;
        const size_t room = max_request > header + 4 ? max_request - header - 4 : 0;
        size_t unit = (count_ > 0 && wdata_.size() % count_ == 0) ? wdata_.size() / count_ : 2;
        if (unit == 0 || unit > room) unit = 2;
        size_t chunk = std::min(wdata_.size() - offset_, room / unit * unit);
        if (chunk == 0) return PLCTAG_ERR_TOO_LARGE;
        cip::begin_request(m, cip::kWriteTagFragmented, path_);
        w.bytes(type_).u16(static_cast<uint16_t>(count_)).u32(static_cast<uint32_t>(offset_));
        w.bytes(ByteSpan(wdata_).subspan(offset_, chunk));
        if (chunk % 2) w.u8(0);
        chunk_ = chunk;
        return PLCTAG_STATUS_OK;
      }
      case Op::None: break;
    }
    return PLCTAG_ERR_BAD_STATUS;
  }

  int on_reply(ByteSpan bytes, Bytes& buffer) override {
    cip::Reply r;
    if (!cip::parse_reply(bytes, r)) return fail(kCutShort);
    if (op_ == Op::Read || op_ == Op::Probe) {
      const uint8_t expect = flavor_ == Flavor::Omron ? cip::kReadTag : cip::kReadTagFragmented;
      if (r.service != (expect | 0x80)) return fail(PLCTAG_ERR_BAD_REPLY);
      if (flavor_ == Flavor::Omron && r.general == 0x06 && op_ == Op::Read) {
        // Read Tag has nothing to continue: the library asks again until the caller's time runs
        // out, so the caller sees TIMEOUT; here the asking is paced.
        return kAskAgainLater;
      }
      const bool more = r.general == 0x06 && flavor_ != Flavor::Omron;
      if (r.general != 0 && !more && !(op_ == Op::Probe && r.general == 0x06)) return fail(reply_status(r, false));
      if (more && op_ == Op::Read && r.data.size() <= (r.data.size() >= 2 && r.data[0] == 0xA0 ? 4u : 2u)) {
        // No room was left for this request in a shared packet (the size hint was too small):
        // ask again in a packet of its own, and after that (the same offset) only at the
        // engine's pace.
        if (alone_) return kAskAgainLater;
        alone_ = true;
        return PLCTAG_STATUS_PENDING;
      }
      ByteReader rd(r.data);
      uint16_t type = rd.u16();
      if (!rd.ok()) return fail(kCutShort);
      Bytes type_bytes;
      ByteWriter tw(type_bytes);
      tw.u16(type);
      if (type == 0x02A0) {
        uint16_t handle = rd.u16();
        if (!rd.ok()) return fail(kCutShort);
        tw.u16(handle);
      }
      ByteSpan data = rd.rest();
      type_ = std::move(type_bytes);
      if (op_ == Op::Probe) {
        op_ = Op::Write;
        return PLCTAG_STATUS_PENDING;
      }
      if (scratch_.size() + data.size() > kMaxTagBytes) return fail(PLCTAG_ERR_TOO_LARGE);
      // A fragmented read never holds more than the tag: a fragment beyond its size, or one more
      // announced once the size is reached, is a controller's fault.
      if (more || offset_ > 0) {
        const size_t bound = size_bound(type);
        const size_t total = offset_ + data.size();
        if (total > bound || (more && total == bound)) {
          // A structure may have grown in the controller since the size was learned: the next
          // read may hold twice as much, so a real change is read after a few tries while a
          // controller that never stops stays bounded.
          if (known_size_ > 0) known_size_ = std::min(kMaxTagBytes, 2 * known_size_);
          return fail(PLCTAG_ERR_BAD_REPLY);
        }
      }
      scratch_.resize(offset_);
      scratch_.insert(scratch_.end(), data.begin(), data.end());
      if (more) {
        offset_ = scratch_.size();
        return PLCTAG_STATUS_PENDING;
      }
      buffer.swap(scratch_);
      scratch_.clear();
      known_size_ = buffer.size();
      op_ = Op::None;
      return PLCTAG_STATUS_OK;
    }
    if (op_ == Op::Write) {
      if (r.service != (cip::kWriteTag | 0x80) && r.service != (cip::kWriteTagFragmented | 0x80))
        return fail(PLCTAG_ERR_BAD_REPLY);
      if (r.general != 0) return fail(reply_status(r, false));
      offset_ += chunk_;
      if (offset_ < wdata_.size()) return PLCTAG_STATUS_PENDING;
      op_ = Op::None;
      return PLCTAG_STATUS_OK;
    }
    return PLCTAG_ERR_BAD_STATUS;
  }

 private:
  enum class Op { None, Read, Probe, Write };
  int fail(int status) {
    op_ = Op::None;
    Bytes().swap(scratch_);  // a failed read keeps none of its memory
    return status;
  }
  // The most a read of this tag may assemble: what an earlier read found, else, for an
  // elementary type, the elements times their size (the larger of the hint and the type's).
  // A structure's size is not in the reply, and callers' hints for it are often 1 (strings).
  size_t size_bound(uint16_t type) const {
    if (known_size_ > 0) return known_size_;
    const size_t elem = elementary_size(type);
    if (elem == 0) return kMaxTagBytes;
    return std::min(kMaxTagBytes, std::max(elem, elem_size_) * std::max<size_t>(count_, 1));
  }

  Flavor flavor_;
  Bytes path_;
  uint32_t count_;
  size_t elem_size_;
  Bytes type_;  // type as the controller reported it (2 bytes, or 4 for a structure)
  size_t known_size_ = 0;
  Op op_ = Op::None;
  size_t offset_ = 0;
  size_t chunk_ = 0;
  bool alone_ = false;  // keep this read out of shared packets
  Bytes scratch_;
  Bytes wdata_;
};

// "@tags" / "Program:X.@tags": Get Instance Attribute List on the Symbol class, paged by instance.
class ListTagsProtocol final : public TagProtocol {
 public:
  explicit ListTagsProtocol(Bytes program) : program_(std::move(program)) {}
  bool read_on_create() const override { return false; }
  StringLayout string_layout() const override { return {2, 0, 0}; }
  int begin_read() override {
    next_instance_ = 0;
    scratch_.clear();
    return PLCTAG_STATUS_OK;
  }
  int begin_write(const Bytes&) override { return PLCTAG_ERR_UNSUPPORTED; }
  int next_request(Request& out, size_t, size_t max_reply) override {
    Bytes path = program_;
    append_class(path, 0x6B);
    append_instance(path, next_instance_);
    out.message.clear();
    cip::begin_request(out.message, cip::kGetInstanceAttributeList, path);
    ByteWriter(out.message).u16(4).u16(2).u16(7).u16(8).u16(1);
    out.reply_estimate = max_reply;
    return PLCTAG_STATUS_OK;
  }
  int on_reply(ByteSpan bytes, Bytes& buffer) override {
    cip::Reply r;
    if (!cip::parse_reply(bytes, r) || r.service != (cip::kGetInstanceAttributeList | 0x80)) return PLCTAG_ERR_BAD_REPLY;
    const bool more = r.general == 0x06;
    if (r.general != 0 && !more) return reply_status(r, false);
    ByteReader rd(r.data);
    uint32_t last = 0;
    bool any = false;
    while (rd.remaining() > 0) {
      size_t start = rd.pos();
      uint32_t id = rd.u32();
      rd.skip(2 + 2 + 12);
      uint16_t len = rd.u16();
      rd.skip(len);
      if (!rd.ok()) return PLCTAG_ERR_BAD_REPLY;
      if (any && id <= last) return PLCTAG_ERR_BAD_REPLY;  // ids must grow, or paging never ends
      last = id;
      any = true;
      scratch_.insert(scratch_.end(), r.data.begin() + static_cast<std::ptrdiff_t>(start),
                      r.data.begin() + static_cast<std::ptrdiff_t>(rd.pos()));
      if (scratch_.size() > kMaxTagBytes) return PLCTAG_ERR_TOO_LARGE;
    }
    if (more) {
      if (!any || last == 0xFFFFFFFFu || last + 1 <= next_instance_) return PLCTAG_ERR_BAD_REPLY;
      next_instance_ = last + 1;
      return PLCTAG_STATUS_PENDING;
    }
    buffer.swap(scratch_);
    scratch_.clear();
    return PLCTAG_STATUS_OK;
  }

 private:
  Bytes program_;
  uint32_t next_instance_ = 0;
  Bytes scratch_;
};

// "@udt/N": template attributes, then Read Template in pages.
class UdtProtocol final : public TagProtocol {
 public:
  explicit UdtProtocol(uint16_t id) : id_(id) {}
  bool read_on_create() const override { return false; }
  StringLayout string_layout() const override { return {0, 0, 0}; }
  int begin_read() override {
    step_ = Step::Attributes;
    scratch_.clear();
    offset_ = 0;
    return PLCTAG_STATUS_OK;
  }
  int begin_write(const Bytes&) override { return PLCTAG_ERR_UNSUPPORTED; }
  int next_request(Request& out, size_t, size_t max_reply) override {
    Bytes path;
    append_class(path, 0x6C);
    append_instance(path, id_);
    out.message.clear();
    ByteWriter w(out.message);
    if (step_ == Step::Attributes) {
      cip::begin_request(out.message, cip::kGetAttributeList, path);
      w.u16(4).u16(4).u16(5).u16(2).u16(1);
      // Header, count, then id and status of each attribute with its value (4 + 4 + 2 + 2).
      out.reply_estimate = 4 + 2 + 4 * 4 + 12;
    } else {
      cip::begin_request(out.message, cip::kReadTemplate, path);
      uint32_t remaining = total_ > offset_ ? total_ - offset_ : 0;
      w.u32(offset_).u16(static_cast<uint16_t>(std::min<uint32_t>(remaining, 0xFFFF)));
      out.reply_estimate = max_reply;
    }
    return PLCTAG_STATUS_OK;
  }
  int on_reply(ByteSpan bytes, Bytes& buffer) override {
    cip::Reply r;
    if (!cip::parse_reply(bytes, r)) return PLCTAG_ERR_BAD_REPLY;
    if (step_ == Step::Attributes) {
      if (r.service != (cip::kGetAttributeList | 0x80)) return PLCTAG_ERR_BAD_REPLY;
      if (r.general != 0) return reply_status(r, false);
      ByteReader rd(r.data);
      uint16_t n = rd.u16();
      uint32_t def_size = 0, struct_size = 0;
      uint16_t members = 0, handle = 0;
      int seen = 0;
      for (uint16_t i = 0; i < n && rd.ok(); ++i) {
        uint16_t attr = rd.u16();
        uint16_t status = rd.u16();
        if (!rd.ok()) break;
        if (status != 0) return PLCTAG_ERR_REMOTE_ERR;
        switch (attr) {
          case 4: def_size = rd.u32(); seen |= 1; break;
          case 5: struct_size = rd.u32(); seen |= 2; break;
          case 2: members = rd.u16(); seen |= 4; break;
          case 1: handle = rd.u16(); seen |= 8; break;
          default: return PLCTAG_ERR_BAD_REPLY;  // unknown width: cannot go on
        }
      }
      if (!rd.ok() || seen != 15) return PLCTAG_ERR_BAD_REPLY;
      if (def_size > (kMaxTagBytes / 4)) return PLCTAG_ERR_TOO_LARGE;
      total_ = def_size * 4 > 23 ? def_size * 4 - 23 : 0;
      ByteWriter h(scratch_);
      h.u16(id_).u32(def_size).u32(struct_size).u16(members).u16(handle);
      step_ = Step::Template;
      if (total_ == 0) return finish(buffer);
      return PLCTAG_STATUS_PENDING;
    }
    if (r.service != (cip::kReadTemplate | 0x80)) return PLCTAG_ERR_BAD_REPLY;
    const bool more = r.general == 0x06;
    if (r.general != 0 && !more) return reply_status(r, false);
    if (scratch_.size() + r.data.size() > kMaxTagBytes) return PLCTAG_ERR_TOO_LARGE;
    // The definition's size is known: pages beyond it, or more announced once it is complete,
    // are a controller's fault.
    const size_t total = static_cast<size_t>(offset_) + r.data.size();
    if (total > total_ || (more && total == total_)) return fail(PLCTAG_ERR_BAD_REPLY);
    scratch_.insert(scratch_.end(), r.data.begin(), r.data.end());
    offset_ += static_cast<uint32_t>(r.data.size());
    if (more) {
      if (r.data.empty()) return fail(PLCTAG_ERR_BAD_REPLY);
      return PLCTAG_STATUS_PENDING;
    }
    return finish(buffer);
  }

 private:
  int finish(Bytes& buffer) {
    buffer.swap(scratch_);
    scratch_.clear();
    return PLCTAG_STATUS_OK;
  }
  int fail(int status) {
    Bytes().swap(scratch_);
    return status;
  }
  enum class Step { Attributes, Template };
  uint16_t id_;
  Step step_ = Step::Attributes;
  uint32_t total_ = 0;
  uint32_t offset_ = 0;
  Bytes scratch_;
};

}  // namespace

ProtocolChoice make_logix_protocol(const Attributes& attrs) {
  ProtocolChoice c;
  Flavor flavor = attrs.kind == PlcKind::Micro800 ? Flavor::Micro800
                  : attrs.kind == PlcKind::Omron  ? Flavor::Omron
                                                  : Flavor::Logix;
  if (attrs.has_path) {
    c.status = parse_route(attrs.path, c.params.route);
    if (c.status != PLCTAG_STATUS_OK) return c;
  }
  c.params.connected = attrs.use_connected_msg;
  c.params.large_fo_size = flavor == Flavor::Omron ? 1996 : 4002;
  c.params.small_fo_size = 508;
  c.params.packing = flavor != Flavor::Micro800;

  ParsedName name;
  c.status = parse_tag_name(attrs.name, name);
  if (c.status != PLCTAG_STATUS_OK) return c;
  switch (name.kind) {
    case NameKind::Data:
      c.protocol = std::make_unique<DataProtocol>(flavor, std::move(name.epath), attrs.elem_count, attrs.elem_size);
      break;
    case NameKind::ListTags:
      c.protocol = std::make_unique<ListTagsProtocol>(std::move(name.epath));
      break;
    case NameKind::Udt:
      c.protocol = std::make_unique<UdtProtocol>(name.udt_id);
      break;
  }
  return c;
}

}  // namespace morvane::plctag
