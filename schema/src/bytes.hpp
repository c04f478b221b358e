#pragma once
// Big-endian helpers shared by the two encodings.
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "schema/error.hpp"
#include "schema/value_codec.hpp"

namespace morvane::schema::detail {

inline SchemaCodecError end_of_input() { return SchemaCodecError::deserialization("unexpected end of input"); }

template <class U>
inline void put_be(Bytes& out, U v) {
  static_assert(std::is_unsigned_v<U>);
  for (int i = static_cast<int>(sizeof(U)) - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void put_be_n(Bytes& out, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Takes n bytes off the front of the cursor as an unsigned big-endian number.
inline std::optional<std::uint64_t> take_be(ByteCursor& in, std::size_t n) {
  if (in.size() < n) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | in[i];
  in = in.subspan(n);
  return v;
}

inline std::optional<std::uint8_t> take_u8(ByteCursor& in) {
  if (in.empty()) return std::nullopt;
  std::uint8_t b = in[0];
  in = in.subspan(1);
  return b;
}

inline std::optional<std::string> take_string(ByteCursor& in, std::uint64_t n) {
  if (in.size() < n) return std::nullopt;
  std::string s(reinterpret_cast<const char*>(in.data()), static_cast<std::size_t>(n));
  in = in.subspan(static_cast<std::size_t>(n));
  return s;
}

inline double bits_to_double(std::uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

inline std::uint64_t double_to_bits(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

// Restores the buffer to its size at construction unless committed.
class BufferGuard {
 public:
  explicit BufferGuard(Bytes& out) : out_(out), size_(out.size()) {}
  ~BufferGuard() {
    if (!committed_) out_.resize(size_);
  }
  void commit() { committed_ = true; }
  BufferGuard(const BufferGuard&) = delete;
  BufferGuard& operator=(const BufferGuard&) = delete;

 private:
  Bytes& out_;
  std::size_t size_;
  bool committed_ = false;
};

}  // namespace morvane::schema::detail
