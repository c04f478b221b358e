#include "schema/value.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace morvane::schema {

std::string_view kind_name(ValueKind k) noexcept {
  switch (k) {
    case ValueKind::Null: return "Null";
    case ValueKind::I8: return "I8";
    case ValueKind::I16: return "I16";
    case ValueKind::I32: return "I32";
    case ValueKind::Double: return "Double";
    case ValueKind::String: return "String";
    case ValueKind::Bool: return "Bool";
    case ValueKind::Array: return "Array";
    case ValueKind::Object: return "Object";
  }
  return "Unknown";
}

std::string_view kind_name_lower(ValueKind k) noexcept {
  switch (k) {
    case ValueKind::Null: return "null";
    case ValueKind::I8: return "i8";
    case ValueKind::I16: return "i16";
    case ValueKind::I32: return "i32";
    case ValueKind::Double: return "double";
    case ValueKind::String: return "string";
    case ValueKind::Bool: return "bool";
    case ValueKind::Array: return "array";
    case ValueKind::Object: return "object";
  }
  return "unknown";
}

std::string quote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {

template <class F>
std::string plain_text_of(F x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // Shortest round-trip digits and their exponent, then the digits placed around the point.
  std::array<char, 64> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits(sci.substr(0, e));
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  const int point = exp + 1;  // digits before the decimal point
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

}  // namespace

std::string plain_float_text(double x) { return plain_text_of(x); }
std::string plain_float_text(float x) { return plain_text_of(x); }

std::string float_text(double x) {
  std::string s = plain_text_of(x);
  if (std::isfinite(x) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

namespace {

void debug_into(std::string& out, const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: out += "Null"; return;
    case ValueKind::I8: out += fmt::format("I8({})", v.get<std::int8_t>()); return;
    case ValueKind::I16: out += fmt::format("I16({})", v.get<std::int16_t>()); return;
    case ValueKind::I32: out += fmt::format("I32({})", v.get<std::int32_t>()); return;
    case ValueKind::Double: out += "Double(" + float_text(v.get<double>()) + ")"; return;
    case ValueKind::String: out += "String(" + quote_text(v.get<std::string>()) + ")"; return;
    case ValueKind::Bool: out += v.get<bool>() ? "Bool(true)" : "Bool(false)"; return;
    case ValueKind::Array: {
      out += "Array([";
      bool first = true;
      for (const auto& e : v.get<Array>()) {
        if (!first) out += ", ";
        first = false;
        debug_into(out, e);
      }
      out += "])";
      return;
    }
    case ValueKind::Object: {
      out += "Object({";
      bool first = true;
      for (const auto& [k, e] : v.get<Object>()) {
        if (!first) out += ", ";
        first = false;
        out += quote_text(k);
        out += ": ";
        debug_into(out, e);
      }
      out += "})";
      return;
    }
  }
}

}  // namespace

std::string debug_string(const Value& v) {
  std::string out;
  debug_into(out, v);
  return out;
}

}  // namespace morvane::schema
