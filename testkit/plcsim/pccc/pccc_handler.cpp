// The simulator's PCCC command processor: answers Execute PCCC requests from the data files of
// the configuration as a PLC-5, an SLC 500, a MicroLogix or a Logix controller does.
//
// Files hold their elements little-endian in reading order (floats as IEEE single, strings as a
// 2-byte length and 82 characters). On the wire a PLC-5 float goes high word first and every
// string travels as 16-bit words holding two characters, the first in the high byte.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "testkit/plcsim/plcsim.hpp"

namespace morvane::testkit {
namespace {

// Status codes of the PCCC reply.
constexpr uint8_t kStsIllegalCommand = 0x10;
constexpr uint8_t kStsExtended = 0xF0;
// Extended status codes.
constexpr uint8_t kExtTooFewLevels = 0x02;
constexpr uint8_t kExtTooManyLevels = 0x03;
constexpr uint8_t kExtNoSuchFile = 0x06;
constexpr uint8_t kExtBeyondFile = 0x07;
constexpr uint8_t kExtTypeMismatch = 0x11;

constexpr size_t kMaxReplyData = 240;

struct Failure {
  uint8_t sts;
  uint8_t ext;
};

// Through Unconnected Send the library counts the embedded request's pad byte in its size, so
// a command may carry one byte more than its fields say.
bool exact_or_pad(size_t left, size_t want) { return left == want || left == want + 1; }

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  bool u8(uint8_t& v) {
    if (at_ + 1 > in_.size()) return false;
    v = in_[at_++];
    return true;
  }
  bool u16(uint16_t& v) {
    if (at_ + 2 > in_.size()) return false;
    v = static_cast<uint16_t>(in_[at_] | (in_[at_ + 1] << 8));
    at_ += 2;
    return true;
  }
  bool uint(size_t n, uint32_t& v) {
    if (n > 4 || at_ + n > in_.size()) return false;
    v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(in_[at_ + i]) << (8 * i);
    at_ += n;
    return true;
  }
  // One address field: a byte, or 0xFF and a 16-bit value.
  bool field(uint16_t& v) {
    uint8_t b;
    if (!u8(b)) return false;
    if (b != 0xFF) {
      v = b;
      return true;
    }
    return u16(v);
  }
  std::span<const uint8_t> rest() const { return in_.subspan(at_); }
  size_t left() const { return in_.size() - at_; }

 private:
  std::span<const uint8_t> in_;
  size_t at_ = 0;
};

std::string type_letters(uint8_t code) {
  switch (code) {
    case 0x82: return "O";
    case 0x83: return "I";
    case 0x84: return "S";
    case 0x85: return "B";
    case 0x86: return "T";
    case 0x87: return "C";
    case 0x88: return "R";
    case 0x89: return "N";
    case 0x8A: return "F";
    case 0x8D: return "ST";
    case 0x8E: return "A";
    case 0x91: return "L";
    default: return "";
  }
}

uint32_t typed_id(const PcccDataFile& f, bool sub_word) {
  if (sub_word) return 4;
  if (f.type == "F") return 8;
  if (f.type == "ST") return 3;
  if (f.type == "T") return 5;
  if (f.type == "C") return 6;
  if (f.type == "R") return 7;
  return 4;
}

void put_type_data(std::vector<uint8_t>& out, uint32_t id, uint32_t size) {
  auto width = [](uint32_t v) {
    size_t n = 1;
    while (n < 4 && (v >> (8 * n)) != 0) ++n;
    return n;
  };
  uint8_t flag = 0;
  std::vector<uint8_t> tail;
  if (id < 8) {
    flag = static_cast<uint8_t>(id << 4);
  } else {
    flag = static_cast<uint8_t>(0x80 | (width(id) << 4));
    for (size_t i = 0; i < width(id); ++i) tail.push_back(static_cast<uint8_t>(id >> (8 * i)));
  }
  if (size < 8) {
    flag |= static_cast<uint8_t>(size);
  } else {
    flag |= static_cast<uint8_t>(0x08 | width(size));
    for (size_t i = 0; i < width(size); ++i) tail.push_back(static_cast<uint8_t>(size >> (8 * i)));
  }
  out.push_back(flag);
  out.insert(out.end(), tail.begin(), tail.end());
}

bool take_type_data(Reader& r, uint32_t& id, uint32_t& size) {
  uint8_t flag;
  if (!r.u8(flag)) return false;
  if (flag & 0x80) {
    if (!r.uint((flag >> 4) & 7, id)) return false;
  } else {
    id = (flag >> 4) & 7;
  }
  if (flag & 0x08) return r.uint(flag & 7, size);
  size = flag & 7;
  return true;
}

class Handler final : public PcccHandler {
 public:
  explicit Handler(PlcKind kind) : kind_(kind) {}

  std::optional<std::vector<uint8_t>> execute(std::span<const uint8_t> request, PcccContext& ctx) override {
    if (request.empty()) return std::nullopt;
    const size_t id_len = request[0];
    if (id_len < 1 || request.size() < id_len + 4) return std::nullopt;
    Reader r(request.subspan(id_len));
    uint8_t cmd = 0, sts = 0, fnc = 0;
    uint16_t tns = 0;
    r.u8(cmd);
    r.u8(sts);
    r.u16(tns);
    std::vector<uint8_t> out(request.begin(), request.begin() + static_cast<std::ptrdiff_t>(id_len));
    out.push_back(static_cast<uint8_t>(cmd | 0x40));
    const size_t status_at = out.size();
    out.push_back(0);
    out.push_back(static_cast<uint8_t>(tns));
    out.push_back(static_cast<uint8_t>(tns >> 8));

    std::optional<Failure> fail;
    if (cmd != 0x0F || !r.u8(fnc)) {
      fail = Failure{kStsIllegalCommand, 0};
    } else {
      fail = dispatch(fnc, r, ctx.files, out);
    }
    if (fail) {
      out.resize(status_at + 3);
      out[status_at] = fail->sts;
      if (fail->sts == kStsExtended) out.push_back(fail->ext);
    }
    return out;
  }

 private:
  bool slc_like() const { return kind_ == PlcKind::Slc500 || kind_ == PlcKind::MicroLogix; }

  std::optional<Failure> dispatch(uint8_t fnc, Reader& r, std::vector<PcccDataFile>& files, std::vector<uint8_t>& out) {
    switch (fnc) {
      case 0xA2:
      case 0xAA:
      case 0xAB:
        // Logix controllers take the SLC commands too; a PLC-5 does not.
        if (kind_ == PlcKind::Plc5) break;
        return logical(fnc, r, files, out);
      case 0x00:
      case 0x01:
        if (kind_ != PlcKind::Plc5) break;
        return word_range(fnc, r, files, out);
      case 0x26:
        if (slc_like()) break;
        return read_modify_write(r, files);
      case 0x67:
      case 0x68:
        if (slc_like()) break;
        return typed(fnc, r, files, out);
      default: break;
    }
    return Failure{kStsIllegalCommand, 0};
  }

  static PcccDataFile* find(std::vector<PcccDataFile>& files, uint16_t number) {
    for (auto& f : files)
      if (f.number == number) return &f;
    return nullptr;
  }

  bool swaps_floats() const { return kind_ == PlcKind::Plc5; }

  // Wire image of the bytes [at, at + n) of a file.
  std::vector<uint8_t> to_wire(const PcccDataFile& f, size_t at, size_t n) const {
    std::vector<uint8_t> img(f.data.begin() + static_cast<std::ptrdiff_t>(at),
                             f.data.begin() + static_cast<std::ptrdiff_t>(at + n));
    transform(f, at, img);
    return img;
  }
  void from_wire(PcccDataFile& f, size_t at, std::span<const uint8_t> wire) const {
    // Convert the covering elements, patch them, convert back: the transforms are involutions.
    const size_t es = f.elem_size;
    const size_t first = at / es * es;
    const size_t last = std::min(f.data.size(), (at + wire.size() + es - 1) / es * es);
    std::vector<uint8_t> img = to_wire(f, first, last - first);
    std::copy(wire.begin(), wire.end(), img.begin() + static_cast<std::ptrdiff_t>(at - first));
    transform(f, first, img);
    std::copy(img.begin(), img.end(), f.data.begin() + static_cast<std::ptrdiff_t>(first));
  }
  // Swaps bytes inside elements; `img` starts at byte `at` of the file.
  void transform(const PcccDataFile& f, size_t at, std::vector<uint8_t>& img) const {
    const size_t es = f.elem_size;
    for (size_t i = 0; i < img.size(); ++i) {
      const size_t pos = at + i;
      const size_t in_elem = pos % es;
      size_t partner = pos;
      if (f.type == "F" && swaps_floats() && es == 4) {
        partner = pos - in_elem + (in_elem + 2) % 4;
      } else if (f.type == "ST" && in_elem >= 2) {
        partner = pos ^ 1;  // elements are 84 bytes, so pairs start at even offsets
      }
      if (partner > pos && partner < at + img.size()) std::swap(img[i], img[partner - at]);
    }
  }

  // SLC protected typed logical read / write / masked write with three address fields.
  std::optional<Failure> logical(uint8_t fnc, Reader& r, std::vector<PcccDataFile>& files, std::vector<uint8_t>& out) {
    uint8_t size = 0, type = 0;
    uint16_t file = 0, element = 0, sub = 0;
    if (!r.u8(size) || !r.field(file) || !r.u8(type) || !r.field(element) || !r.field(sub))
      return Failure{kStsIllegalCommand, 0};
    PcccDataFile* f = find(files, file);
    if (!f) return Failure{kStsExtended, kExtNoSuchFile};
    if (type_letters(type) != f->type) return Failure{kStsExtended, kExtTypeMismatch};
    if (element >= f->elements || static_cast<size_t>(sub) * 2 >= f->elem_size) return Failure{kStsExtended, kExtBeyondFile};
    const size_t at = static_cast<size_t>(element) * f->elem_size + static_cast<size_t>(sub) * 2;
    if (size == 0 || at + size > f->data.size()) return Failure{kStsExtended, kExtBeyondFile};
    if (fnc == 0xA2) {
      if (size > kMaxReplyData) return Failure{kStsIllegalCommand, 0};
      auto w = to_wire(*f, at, size);
      out.insert(out.end(), w.begin(), w.end());
      return std::nullopt;
    }
    if (fnc == 0xAA) {
      if (!exact_or_pad(r.left(), size)) return Failure{kStsIllegalCommand, 0};
      from_wire(*f, at, r.rest().first(size));
      return std::nullopt;
    }
    // Masked write: a mask and a value of `size` bytes each, applied to the word(s) there.
    if (!exact_or_pad(r.left(), 2u * size) || (size != 2 && size != 4)) return Failure{kStsIllegalCommand, 0};
    auto mask = r.rest().first(size);
    auto value = r.rest().subspan(size, size);
    auto word = to_wire(*f, at, size);
    for (size_t i = 0; i < size; ++i) word[i] = static_cast<uint8_t>((word[i] & ~mask[i]) | (value[i] & mask[i]));
    from_wire(*f, at, word);
    return std::nullopt;
  }

  struct SystemAddress {
    uint16_t file = 0;
    uint16_t element = 0;
    uint16_t sub = 0;
    bool has_sub = false;  // level 4 given: one word of the element
  };
  static std::optional<Failure> take_address(Reader& r, SystemAddress& a) {
    uint8_t mask = 0;
    if (!r.u8(mask)) return Failure{kStsIllegalCommand, 0};
    if (mask & 0xF0) return Failure{kStsExtended, kExtTooManyLevels};
    if ((mask & 0x02) == 0) return Failure{kStsExtended, kExtTooFewLevels};
    uint16_t levels[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i)
      if ((mask & (1 << i)) && !r.field(levels[i])) return Failure{kStsIllegalCommand, 0};
    if (levels[0] != 0) return Failure{kStsExtended, kExtNoSuchFile};  // only the data table
    a.file = levels[1];
    a.element = levels[2];
    a.sub = levels[3];
    a.has_sub = (mask & 0x08) != 0;
    return std::nullopt;
  }

  // Locates `bytes` bytes at a word offset from a system address.
  static std::optional<Failure> locate(std::vector<PcccDataFile>& files, const SystemAddress& a, size_t word_offset,
                                       size_t bytes, PcccDataFile*& f, size_t& at) {
    f = find(files, a.file);
    if (!f) return Failure{kStsExtended, kExtNoSuchFile};
    if (a.element >= f->elements || static_cast<size_t>(a.sub) * 2 >= f->elem_size)
      return Failure{kStsExtended, kExtBeyondFile};
    at = static_cast<size_t>(a.element) * f->elem_size + static_cast<size_t>(a.sub) * 2 + 2 * word_offset;
    if (at + bytes > f->data.size()) return Failure{kStsExtended, kExtBeyondFile};
    return std::nullopt;
  }

  // PLC-5 word range read / write: packet offset and total in words from one start address.
  std::optional<Failure> word_range(uint8_t fnc, Reader& r, std::vector<PcccDataFile>& files, std::vector<uint8_t>& out) {
    uint16_t offset = 0, total = 0;
    SystemAddress a;
    if (!r.u16(offset) || !r.u16(total)) return Failure{kStsIllegalCommand, 0};
    if (auto e = take_address(r, a)) return e;
    size_t bytes = 0;
    if (fnc == 0x01) {
      uint8_t size = 0;
      if (!r.u8(size) || !exact_or_pad(r.left(), 0) || size == 0 || size % 2 || size > kMaxReplyData)
        return Failure{kStsIllegalCommand, 0};
      bytes = size;
    } else {
      bytes = r.left() / 2 * 2;  // words, and perhaps a pad byte
      if (bytes == 0) return Failure{kStsIllegalCommand, 0};
    }
    if (offset + bytes / 2 > total) return Failure{kStsIllegalCommand, 0};
    PcccDataFile* f = nullptr;
    size_t at = 0;
    if (auto e = locate(files, a, offset, bytes, f, at)) return e;
    if (fnc == 0x01) {
      auto w = to_wire(*f, at, bytes);
      out.insert(out.end(), w.begin(), w.end());
    } else {
      from_wire(*f, at, r.rest().first(bytes));
    }
    return std::nullopt;
  }

  // Read-modify-write: address, AND mask, OR mask; repeated.
  std::optional<Failure> read_modify_write(Reader& r, std::vector<PcccDataFile>& files) {
    if (r.left() == 0) return Failure{kStsIllegalCommand, 0};
    while (r.left() > 1) {
      SystemAddress a;
      uint16_t and_mask = 0, or_mask = 0;
      if (auto e = take_address(r, a)) return e;
      if (!r.u16(and_mask) || !r.u16(or_mask)) return Failure{kStsIllegalCommand, 0};
      PcccDataFile* f = nullptr;
      size_t at = 0;
      if (auto e = locate(files, a, 0, 2, f, at)) return e;
      auto w = to_wire(*f, at, 2);
      uint16_t v = static_cast<uint16_t>(w[0] | (w[1] << 8));
      v = static_cast<uint16_t>((v & and_mask) | or_mask);
      const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
      from_wire(*f, at, b);
    }
    return std::nullopt;
  }

  // Typed read / write: offsets and totals in elements, data described by type/data parameters.
  std::optional<Failure> typed(uint8_t fnc, Reader& r, std::vector<PcccDataFile>& files, std::vector<uint8_t>& out) {
    uint16_t offset = 0, total = 0;
    SystemAddress a;
    if (!r.u16(offset) || !r.u16(total)) return Failure{kStsIllegalCommand, 0};
    if (auto e = take_address(r, a)) return e;
    PcccDataFile* f = find(files, a.file);
    if (!f) return Failure{kStsExtended, kExtNoSuchFile};
    const bool sub_word = a.has_sub;
    const size_t es = sub_word ? 2 : f->elem_size;
    if (fnc == 0x68) {
      uint16_t count = 0;
      if (!r.u16(count) || !exact_or_pad(r.left(), 0) || count == 0) return Failure{kStsIllegalCommand, 0};
      if (offset + count > total) return Failure{kStsIllegalCommand, 0};
      const size_t bytes = static_cast<size_t>(count) * es;
      if (bytes + 8 > kMaxReplyData) return Failure{kStsIllegalCommand, 0};
      size_t at = 0;
      if (auto e = typed_locate(*f, a, offset, bytes, es, at)) return e;
      std::vector<uint8_t> elem;
      put_type_data(elem, typed_id(*f, sub_word), static_cast<uint32_t>(es));
      put_type_data(out, 9, static_cast<uint32_t>(elem.size() + bytes));
      out.insert(out.end(), elem.begin(), elem.end());
      auto w = to_wire(*f, at, bytes);
      out.insert(out.end(), w.begin(), w.end());
      return std::nullopt;
    }
    uint32_t id = 0, size = 0;
    if (!take_type_data(r, id, size)) return Failure{kStsIllegalCommand, 0};
    size_t bytes = size;  // one element: its size
    if (id == 9) {
      // An array: its parameter's size covers the element's parameter and the data.
      const size_t total = size, before = r.left();
      if (!exact_or_pad(before, total)) return Failure{kStsIllegalCommand, 0};
      if (!take_type_data(r, id, size) || before - r.left() > total) return Failure{kStsIllegalCommand, 0};
      bytes = total - (before - r.left());
    }
    if (id != typed_id(*f, sub_word) || size != es) return Failure{kStsExtended, kExtTypeMismatch};
    if (bytes == 0 || bytes % es || !exact_or_pad(r.left(), bytes)) return Failure{kStsIllegalCommand, 0};
    if (offset + bytes / es > total) return Failure{kStsIllegalCommand, 0};
    size_t at = 0;
    if (auto e = typed_locate(*f, a, offset, bytes, es, at)) return e;
    from_wire(*f, at, r.rest().first(bytes));
    return std::nullopt;
  }

  static std::optional<Failure> typed_locate(const PcccDataFile& f, const SystemAddress& a, size_t offset, size_t bytes,
                                             size_t es, size_t& at) {
    if (a.element >= f.elements || static_cast<size_t>(a.sub) * 2 >= f.elem_size) return Failure{kStsExtended, kExtBeyondFile};
    at = static_cast<size_t>(a.element) * f.elem_size + static_cast<size_t>(a.sub) * 2 + offset * es;
    if (at + bytes > f.data.size()) return Failure{kStsExtended, kExtBeyondFile};
    return std::nullopt;
  }

  PlcKind kind_;
};

}  // namespace

std::unique_ptr<PcccHandler> make_pccc_handler(const PlcSimConfig& config) {
  switch (config.kind) {
    case PlcKind::Plc5:
    case PlcKind::Slc500:
    case PlcKind::MicroLogix:
    case PlcKind::LogixPccc: return std::make_unique<Handler>(config.kind);
    default: return nullptr;
  }
}

}  // namespace morvane::testkit
