#pragma once
// Self-describing form of a Value: one type byte, then a big-endian payload.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "schema/error.hpp"
#include "schema/value.hpp"

namespace morvane::schema {

// Growable output buffer owned by the caller.
using Bytes = std::vector<std::uint8_t>;
// View of the remaining input; readers advance it past what they consumed.
using ByteCursor = std::span<const std::uint8_t>;

namespace opcode {
inline constexpr std::uint8_t False = 0x00;
inline constexpr std::uint8_t True = 0x01;
inline constexpr std::uint8_t Double = 0x02;
inline constexpr std::uint8_t I8 = 0x03;
inline constexpr std::uint8_t I16 = 0x04;
inline constexpr std::uint8_t I32 = 0x05;
inline constexpr std::uint8_t StringShort = 0x06;
inline constexpr std::uint8_t StringMedium = 0x07;
inline constexpr std::uint8_t StringLong = 0x08;
inline constexpr std::uint8_t ArrayStart = 0x09;
inline constexpr std::uint8_t ArrayEnd = 0x0A;
inline constexpr std::uint8_t ObjectStart = 0x0B;
inline constexpr std::uint8_t ObjectEnd = 0x0C;
inline constexpr std::uint8_t Null = 0x0D;
}  // namespace opcode

// Arrays and objects nested deeper than this are refused on reading (hostile input would
// otherwise exhaust the stack).
inline constexpr std::size_t kMaxValueDepth = 128;
// Strings of this many bytes or more cannot be written in the self-describing form.
inline constexpr std::size_t kMaxValueStringLen = 0x1FFFFFE8;

// Code of the string form used for a text of n bytes, or nothing when n is too long.
std::optional<std::uint8_t> string_opcode_for_length(std::size_t n) noexcept;

// Appends v to out. On failure out is left exactly as it was before the call.
SchemaResult<void> write_value(const Value& v, Bytes& out);
// Appends one String (also used for object keys). On failure out is unchanged.
SchemaResult<void> write_value_string(std::string_view text, Bytes& out);
// Convenience: the encoding of v alone.
SchemaResult<Bytes> encode_value(const Value& v);

// Reads one Value; on success the cursor stands just behind it. On failure the cursor is
// somewhere inside the bad Value and the rest of the input should be discarded.
SchemaResult<Value> read_value(ByteCursor& in);
// Body of an array or object whose start code was already consumed, up to and including end_code.
// depth is the nesting level of this array or object (1 for a top-level one).
SchemaResult<Value> read_value_array(ByteCursor& in, std::uint8_t end_code, std::size_t depth = 1);
SchemaResult<Value> read_value_object(ByteCursor& in, std::uint8_t end_code, std::size_t depth = 1);

// Steps over one Value without building it, at any depth: what follows a Value too deep to read
// can still be read. Fails as read_value does on input that is not one Value.
SchemaResult<void> skip_value(ByteCursor& in);
// The error read_value gives for nesting deeper than kMaxValueDepth.
bool is_too_deep(const SchemaCodecError& e);

// Decodes exactly one Value from bytes; trailing bytes are an error.
SchemaResult<Value> decode_value(std::span<const std::uint8_t> bytes);

}  // namespace morvane::schema
