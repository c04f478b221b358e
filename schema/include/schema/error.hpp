#pragma once
// The one error type of every schema codec operation.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "runtime/result.hpp"

namespace morvane::schema {

class SchemaCodecError {
 public:
  // Declaration order matters: it is the order of the error's variants.
  enum class Kind : std::uint8_t {
    UnsupportedType,
    UnsupportedValueType,
    IntegerTooBig,
    SliceTooLong,
    SerializationError,
    TooManyVariants,
    UnknownLength,
    InvalidKeyType,
    DeserializationError,
    UnknownSchema,
    UnknownOpcode,
    UnmatchedSequenceOpCode,
  };

  static SchemaCodecError unsupported_type(std::string_view type_name) {
    return {Kind::UnsupportedType, std::string(type_name)};
  }
  static SchemaCodecError unsupported_value_type(std::string_view type_name) {
    return {Kind::UnsupportedValueType, std::string(type_name)};
  }
  static SchemaCodecError integer_too_big() { return {Kind::IntegerTooBig, {}}; }
  static SchemaCodecError slice_too_long() { return {Kind::SliceTooLong, {}}; }
  static SchemaCodecError serialization(std::string message) {
    return {Kind::SerializationError, std::move(message)};
  }
  static SchemaCodecError too_many_variants() { return {Kind::TooManyVariants, {}}; }
  static SchemaCodecError unknown_length() { return {Kind::UnknownLength, {}}; }
  // kind_name: lower-case Value kind ("null", "i8", ..., "object").
  static SchemaCodecError invalid_key_type(std::string_view kind_name) {
    return {Kind::InvalidKeyType, std::string(kind_name)};
  }
  static SchemaCodecError deserialization(std::string message) {
    return {Kind::DeserializationError, std::move(message)};
  }
  static SchemaCodecError unknown_schema() { return {Kind::UnknownSchema, {}}; }
  static SchemaCodecError unknown_opcode(std::uint8_t byte) {
    SchemaCodecError e{Kind::UnknownOpcode, {}};
    e.opcode_ = byte;
    return e;
  }
  // which: "ArrayEnd" or "ObjectEnd".
  static SchemaCodecError unmatched_sequence_opcode(std::string_view which) {
    return {Kind::UnmatchedSequenceOpCode, std::string(which)};
  }

  Kind kind() const noexcept { return kind_; }
  // Text payload (type name, message, key kind, end code name); empty for the other variants.
  const std::string& text() const noexcept { return text_; }
  // Payload of UnknownOpcode.
  std::uint8_t opcode() const noexcept { return opcode_; }

  // Variant name, e.g. "DeserializationError".
  std::string_view kind_name() const noexcept;
  // Display text, e.g. "Deserialization error: missing field `ip`".
  std::string to_string() const;
  // Debug form: variant name and payload, e.g. UnknownOpcode(14).
  std::string debug_string() const;

  bool operator==(const SchemaCodecError&) const = default;

 private:
  SchemaCodecError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::uint8_t opcode_ = 0;
  std::string text_;
};

template <class T>
using SchemaResult = morvane::Result<T, SchemaCodecError>;

inline std::ostream& operator<<(std::ostream& os, const SchemaCodecError& e) { return os << e.to_string(); }

}  // namespace morvane::schema

template <>
struct fmt::formatter<morvane::schema::SchemaCodecError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const morvane::schema::SchemaCodecError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
