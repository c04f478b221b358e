#include "schema/value_codec.hpp"

#include "bytes.hpp"

namespace morvane::schema {

using detail::end_of_input;
using detail::put_be;

std::optional<std::uint8_t> string_opcode_for_length(std::size_t n) noexcept {
  if (n < 0xFF) return opcode::StringShort;
  if (n < 0xFFFF) return opcode::StringMedium;
  if (n < kMaxValueStringLen) return opcode::StringLong;
  return std::nullopt;
}

namespace {

SchemaResult<void> string_into(std::string_view text, Bytes& out) {
  auto code = string_opcode_for_length(text.size());
  if (!code) return Err{SchemaCodecError::slice_too_long()};
  out.push_back(*code);
  switch (*code) {
    case opcode::StringShort: out.push_back(static_cast<std::uint8_t>(text.size())); break;
    case opcode::StringMedium: put_be(out, static_cast<std::uint16_t>(text.size())); break;
    default: put_be(out, static_cast<std::uint32_t>(text.size())); break;
  }
  out.insert(out.end(), text.begin(), text.end());
  return ok();
}

SchemaResult<void> value_into(const Value& v, Bytes& out) {
  switch (v.kind()) {
    case ValueKind::Null: out.push_back(opcode::Null); return ok();
    case ValueKind::Bool: out.push_back(v.get<bool>() ? opcode::True : opcode::False); return ok();
    case ValueKind::I8:
      out.push_back(opcode::I8);
      out.push_back(static_cast<std::uint8_t>(v.get<std::int8_t>()));
      return ok();
    case ValueKind::I16:
      out.push_back(opcode::I16);
      put_be(out, static_cast<std::uint16_t>(v.get<std::int16_t>()));
      return ok();
    case ValueKind::I32:
      out.push_back(opcode::I32);
      put_be(out, static_cast<std::uint32_t>(v.get<std::int32_t>()));
      return ok();
    case ValueKind::Double:
      out.push_back(opcode::Double);
      put_be(out, detail::double_to_bits(v.get<double>()));
      return ok();
    case ValueKind::String: return string_into(v.get<std::string>(), out);
    case ValueKind::Array:
      out.push_back(opcode::ArrayStart);
      for (const auto& e : v.get<Array>()) {
        if (auto r = value_into(e, out); !r) return r;
      }
      out.push_back(opcode::ArrayEnd);
      return ok();
    case ValueKind::Object:
      out.push_back(opcode::ObjectStart);
      for (const auto& [k, e] : v.get<Object>()) {
        if (auto r = string_into(k, out); !r) return r;
        if (auto r = value_into(e, out); !r) return r;
      }
      out.push_back(opcode::ObjectEnd);
      return ok();
  }
  return Err{SchemaCodecError::serialization("unknown value kind")};
}

SchemaCodecError too_deep() {
  return SchemaCodecError::deserialization(fmt::format("nesting deeper than {} levels", kMaxValueDepth));
}

SchemaResult<Value> read_at(ByteCursor& in, std::size_t depth);

SchemaResult<Value> read_string_body(ByteCursor& in, std::size_t len_bytes) {
  auto n = detail::take_be(in, len_bytes);
  if (!n) return Err{end_of_input()};
  auto s = detail::take_string(in, *n);
  if (!s) return Err{end_of_input()};
  return Value(std::move(*s));
}

SchemaResult<Value> read_array_body(ByteCursor& in, std::uint8_t end_code, std::size_t depth) {
  if (depth > kMaxValueDepth) return Err{too_deep()};
  Array items;
  for (;;) {
    if (in.empty()) return Err{end_of_input()};
    if (in[0] == end_code) {
      in = in.subspan(1);
      return Value(std::move(items));
    }
    auto e = read_at(in, depth);
    if (!e) return Err{std::move(e).error()};
    items.push_back(std::move(*e));
  }
}

SchemaResult<Value> read_object_body(ByteCursor& in, std::uint8_t end_code, std::size_t depth) {
  if (depth > kMaxValueDepth) return Err{too_deep()};
  Object entries;
  for (;;) {
    if (in.empty()) return Err{end_of_input()};
    if (in[0] == end_code) {
      in = in.subspan(1);
      return Value(std::move(entries));
    }
    auto key = read_at(in, depth);
    if (!key) return Err{std::move(key).error()};
    auto val = read_at(in, depth);
    if (!val) return Err{std::move(val).error()};
    auto* k = key->get_if<std::string>();
    if (!k) {
      return Err{SchemaCodecError::deserialization(
          fmt::format("Expected Value::String, found {}", kind_name(key->kind())))};
    }
    entries.insert_or_assign(std::move(*k), std::move(*val));
  }
}

// depth: nesting level of the enclosing array/object (0 at top level).
SchemaResult<Value> read_at(ByteCursor& in, std::size_t depth) {
  auto code = detail::take_u8(in);
  if (!code) return Err{end_of_input()};
  switch (*code) {
    case opcode::False: return Value(false);
    case opcode::True: return Value(true);
    case opcode::Double: {
      auto b = detail::take_be(in, 8);
      if (!b) return Err{end_of_input()};
      return Value(detail::bits_to_double(*b));
    }
    case opcode::I8: {
      auto b = detail::take_be(in, 1);
      if (!b) return Err{end_of_input()};
      return Value(static_cast<std::int8_t>(static_cast<std::uint8_t>(*b)));
    }
    case opcode::I16: {
      auto b = detail::take_be(in, 2);
      if (!b) return Err{end_of_input()};
      return Value(static_cast<std::int16_t>(static_cast<std::uint16_t>(*b)));
    }
    case opcode::I32: {
      auto b = detail::take_be(in, 4);
      if (!b) return Err{end_of_input()};
      return Value(static_cast<std::int32_t>(static_cast<std::uint32_t>(*b)));
    }
    case opcode::StringShort: return read_string_body(in, 1);
    case opcode::StringMedium: return read_string_body(in, 2);
    case opcode::StringLong: return read_string_body(in, 4);
    case opcode::ArrayStart: return read_array_body(in, opcode::ArrayEnd, depth + 1);
    case opcode::ArrayEnd: return Err{SchemaCodecError::unmatched_sequence_opcode("ArrayEnd")};
    case opcode::ObjectStart: return read_object_body(in, opcode::ObjectEnd, depth + 1);
    case opcode::ObjectEnd: return Err{SchemaCodecError::unmatched_sequence_opcode("ObjectEnd")};
    case opcode::Null: return Value(Null{});
    default: return Err{SchemaCodecError::unknown_opcode(*code)};
  }
}

}  // namespace

SchemaResult<void> write_value(const Value& v, Bytes& out) {
  detail::BufferGuard guard(out);
  auto r = value_into(v, out);
  if (r) guard.commit();
  return r;
}

SchemaResult<void> write_value_string(std::string_view text, Bytes& out) {
  detail::BufferGuard guard(out);
  auto r = string_into(text, out);
  if (r) guard.commit();
  return r;
}

SchemaResult<Bytes> encode_value(const Value& v) {
  Bytes out;
  if (auto r = value_into(v, out); !r) return Err{std::move(r).error()};
  return out;
}

SchemaResult<Value> read_value(ByteCursor& in) { return read_at(in, 0); }

SchemaResult<Value> read_value_array(ByteCursor& in, std::uint8_t end_code, std::size_t depth) {
  return read_array_body(in, end_code, depth);
}

SchemaResult<Value> read_value_object(ByteCursor& in, std::uint8_t end_code, std::size_t depth) {
  return read_object_body(in, end_code, depth);
}

bool is_too_deep(const SchemaCodecError& e) {
  static const SchemaCodecError deep = too_deep();
  return e.kind() == deep.kind() && e.text() == deep.text();
}

SchemaResult<void> skip_value(ByteCursor& in) {
  // One entry per open array or object: what the next item must be. No recursion, so any depth.
  enum class Next : std::uint8_t { Element, Key, Value };
  std::vector<Next> open;
  do {
    auto code = detail::take_u8(in);
    if (!code) return Err{end_of_input()};
    const bool in_object = !open.empty() && open.back() != Next::Element;
    if (*code == opcode::ArrayEnd || *code == opcode::ObjectEnd) {
      const bool closes = !open.empty() && (*code == opcode::ArrayEnd ? open.back() == Next::Element
                                                                       : open.back() == Next::Key);
      if (!closes) return Err{SchemaCodecError::unmatched_sequence_opcode(*code == opcode::ArrayEnd ? "ArrayEnd" : "ObjectEnd")};
      open.pop_back();
      continue;
    }
    if (in_object) open.back() = open.back() == Next::Key ? Next::Value : Next::Key;
    std::size_t payload = 0;
    switch (*code) {
      case opcode::False:
      case opcode::True:
      case opcode::Null: break;
      case opcode::Double: payload = 8; break;
      case opcode::I8: payload = 1; break;
      case opcode::I16: payload = 2; break;
      case opcode::I32: payload = 4; break;
      case opcode::StringShort:
      case opcode::StringMedium:
      case opcode::StringLong: {
        const std::size_t len_bytes = *code == opcode::StringShort ? 1 : *code == opcode::StringMedium ? 2 : 4;
        auto n = detail::take_be(in, len_bytes);
        if (!n) return Err{end_of_input()};
        payload = static_cast<std::size_t>(*n);
        break;
      }
      case opcode::ArrayStart: open.push_back(Next::Element); break;
      case opcode::ObjectStart: open.push_back(Next::Key); break;
      default: return Err{SchemaCodecError::unknown_opcode(*code)};
    }
    if (in.size() < payload) return Err{end_of_input()};
    in = in.subspan(payload);
  } while (!open.empty());
  return ok();
}

SchemaResult<Value> decode_value(std::span<const std::uint8_t> bytes) {
  ByteCursor in = bytes;
  auto v = read_value(in);
  if (v && !in.empty()) {
    return Err{SchemaCodecError::deserialization(fmt::format("{} trailing bytes after the value", in.size()))};
  }
  return v;
}

}  // namespace morvane::schema
