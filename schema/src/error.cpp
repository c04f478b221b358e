#include "schema/error.hpp"

#include <fmt/format.h>

#include "schema/value.hpp"

namespace morvane::schema {

std::string_view SchemaCodecError::kind_name() const noexcept {
  switch (kind_) {
    case Kind::UnsupportedType: return "UnsupportedType";
    case Kind::UnsupportedValueType: return "UnsupportedValueType";
    case Kind::IntegerTooBig: return "IntegerTooBig";
    case Kind::SliceTooLong: return "SliceTooLong";
    case Kind::SerializationError: return "SerializationError";
    case Kind::TooManyVariants: return "TooManyVariants";
    case Kind::UnknownLength: return "UnknownLength";
    case Kind::InvalidKeyType: return "InvalidKeyType";
    case Kind::DeserializationError: return "DeserializationError";
    case Kind::UnknownSchema: return "UnknownSchema";
    case Kind::UnknownOpcode: return "UnknownOpcode";
    case Kind::UnmatchedSequenceOpCode: return "UnmatchedSequenceOpCode";
  }
  return "UnknownError";
}

std::string SchemaCodecError::to_string() const {
  switch (kind_) {
    case Kind::UnsupportedType:
    case Kind::UnsupportedValueType: return fmt::format("Unsupported type: {}", text_);
    case Kind::IntegerTooBig: return "Integer is too big, the maximum supported resolution is 6 bytes";
    case Kind::SliceTooLong: return "Slice is too long, the max slice length is 4 bytes";
    case Kind::SerializationError: return fmt::format("Error during serialization: {}", text_);
    case Kind::TooManyVariants: return "Enum has too many variants, only 256 variants are supported";
    case Kind::UnknownLength: return "Unknown sequence/map length";
    case Kind::InvalidKeyType: return fmt::format("Invalid object key type: {}, expected string", text_);
    case Kind::DeserializationError: return fmt::format("Deserialization error: {}", text_);
    case Kind::UnknownSchema:
      return "Unknown schema: this format cannot read a value whose type is not named by the caller";
    case Kind::UnknownOpcode:
      return fmt::format("Unknown opcode ({}) when trying to deserialize a Value", static_cast<unsigned>(opcode_));
    case Kind::UnmatchedSequenceOpCode:
      return fmt::format("Unmatched sequence OpCode ({}) when trying to deserialize a Value", text_);
  }
  return std::string(kind_name());
}

std::string SchemaCodecError::debug_string() const {
  switch (kind_) {
    case Kind::IntegerTooBig:
    case Kind::SliceTooLong:
    case Kind::TooManyVariants:
    case Kind::UnknownLength:
    case Kind::UnknownSchema: return std::string(kind_name());
    case Kind::UnknownOpcode: return fmt::format("UnknownOpcode({})", static_cast<unsigned>(opcode_));
    default: return fmt::format("{}({})", kind_name(), quote_text(text_));
  }
}

}  // namespace morvane::schema
