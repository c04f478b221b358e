#pragma once
// UTF-8: the one encoder, decoder and checker of the module's texts. Valid means the shortest
// form of Unicode scalar values (no surrogates, nothing above U+10FFFF).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::schema::utf8 {

// Where bytes stop being UTF-8: the sequence at `index` is invalid over its first `length`
// bytes, or, with `length` 0, the bytes end inside it.
struct Fault {
  std::size_t index = 0;
  std::size_t length = 0;
  friend bool operator==(const Fault&, const Fault&) = default;
};

std::optional<Fault> first_fault(std::string_view bytes);
inline bool valid(std::string_view bytes) { return !first_fault(bytes); }

// "invalid utf-8 sequence of {length} bytes from index {index}", or
// "incomplete utf-8 byte sequence from index {index}".
std::string fault_text(const Fault& fault);

// Appends the UTF-8 form of a scalar value; false, appending nothing, for a surrogate or a
// value above U+10FFFF.
bool append(std::string& out, char32_t c);

// The scalar values of valid UTF-8; nothing when the bytes are not.
std::optional<std::u32string> decode(std::string_view bytes);

// A byte that continues a sequence (never the first byte of a character).
inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace morvane::schema::utf8
