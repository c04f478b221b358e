#include "nodesim/wire.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "schema/value_codec.hpp"

namespace morvane::nodesim {

Writer& Writer::u8(std::uint8_t v) {
  b_.push_back(v);
  return *this;
}
Writer& Writer::u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v)); }
Writer& Writer::u32(std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b_.push_back(static_cast<std::uint8_t>(v >> s));
  return *this;
}
Writer& Writer::u48(std::uint64_t v) {
  for (int s = 40; s >= 0; s -= 8) b_.push_back(static_cast<std::uint8_t>(v >> s));
  return *this;
}
Writer& Writer::f64(double v) {
  auto bits = std::bit_cast<std::uint64_t>(v);
  for (int s = 56; s >= 0; s -= 8) b_.push_back(static_cast<std::uint8_t>(bits >> s));
  return *this;
}
Writer& Writer::text(std::string_view s) {
  u32(static_cast<std::uint32_t>(s.size()));
  b_.insert(b_.end(), s.begin(), s.end());
  return *this;
}
Writer& Writer::value(const Value& v) {
  (void)schema::write_value(v, b_);
  return *this;
}
Writer& Writer::raw(std::span<const std::uint8_t> b) {
  b_.insert(b_.end(), b.begin(), b.end());
  return *this;
}

std::optional<std::uint8_t> Reader::u8() {
  if (b_.empty()) return std::nullopt;
  auto v = b_[0];
  b_ = b_.subspan(1);
  return v;
}
std::optional<std::uint32_t> Reader::u32() {
  if (b_.size() < 4) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | b_[i];
  b_ = b_.subspan(4);
  return v;
}
std::optional<std::uint64_t> Reader::u48() {
  if (b_.size() < 6) return std::nullopt;
  std::uint64_t v = 0;
  for (int i = 0; i < 6; ++i) v = (v << 8) | b_[i];
  b_ = b_.subspan(6);
  return v;
}
std::optional<double> Reader::f64() {
  if (b_.size() < 8) return std::nullopt;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b_[i];
  b_ = b_.subspan(8);
  return std::bit_cast<double>(v);
}
std::optional<std::string> Reader::text() {
  auto n = u32();
  if (!n || b_.size() < *n) return std::nullopt;
  std::string s(b_.begin(), b_.begin() + *n);
  b_ = b_.subspan(*n);
  return s;
}
std::optional<Value> Reader::value() {
  schema::ByteCursor c = b_;
  auto v = schema::read_value(c);
  if (!v) return std::nullopt;
  b_ = c;
  return std::move(*v);
}

Bytes frame(const Bytes& message) {
  Writer w;
  w.u32(static_cast<std::uint32_t>(message.size())).raw(message);
  return std::move(w.bytes());
}

Value json_to_value(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return Value{};
    case nlohmann::json::value_t::boolean:
      return Value{j.get<bool>()};
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: {
      if (j.is_number_unsigned() && j.get<std::uint64_t>() > std::uint64_t{std::numeric_limits<std::int32_t>::max()})
        return Value{static_cast<double>(j.get<std::uint64_t>())};
      auto v = j.get<std::int64_t>();
      if (v >= -128 && v <= 127) return Value{static_cast<std::int8_t>(v)};
      if (v >= -32768 && v <= 32767) return Value{static_cast<std::int16_t>(v)};
      if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max())
        return Value{static_cast<std::int32_t>(v)};
      return Value{static_cast<double>(v)};
    }
    case nlohmann::json::value_t::number_float:
      return Value{j.get<double>()};
    case nlohmann::json::value_t::string:
      return Value{j.get<std::string>()};
    case nlohmann::json::value_t::array: {
      schema::Array a;
      for (const auto& e : j) a.push_back(json_to_value(e));
      return Value{std::move(a)};
    }
    case nlohmann::json::value_t::object: {
      schema::Object o;
      for (const auto& [k, e] : j.items()) o.emplace(k, json_to_value(e));
      return Value{std::move(o)};
    }
    default:
      return Value{};
  }
}

nlohmann::json value_to_json(const Value& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, schema::Null>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, schema::Array>) {
          auto a = nlohmann::json::array();
          for (const auto& e : x) a.push_back(value_to_json(e));
          return a;
        } else if constexpr (std::is_same_v<T, schema::Object>) {
          auto o = nlohmann::json::object();
          for (const auto& [k, e] : x) o[k] = value_to_json(e);
          return o;
        } else if constexpr (std::is_same_v<T, double>) {
          if (!std::isfinite(x)) return nullptr;
          return x;
        } else {
          return x;
        }
      },
      v.variant());
}

void write_tag_value(Writer& w, const nlohmann::json& v) {
  if (v.is_null()) {
    w.u8(0);
  } else if (v.is_number()) {
    w.u8(1).f64(v.get<double>());
  } else if (v.is_string()) {
    w.u8(2).text(v.get<std::string>());
  } else if (v.is_boolean()) {
    w.u8(3).u8(v.get<bool>() ? 1 : 0);
  } else {
    w.u8(0);
  }
}

std::optional<nlohmann::json> read_tag_value(Reader& r) {
  auto tag = r.u8();
  if (!tag) return std::nullopt;
  switch (*tag) {
    case 0:
      return nlohmann::json(nullptr);
    case 1: {
      auto d = r.f64();
      if (!d) return std::nullopt;
      if (!std::isfinite(*d)) return nlohmann::json(std::isnan(*d) ? "NaN" : (*d > 0 ? "inf" : "-inf"));
      return nlohmann::json(*d);
    }
    case 2: {
      auto s = r.text();
      if (!s) return std::nullopt;
      return nlohmann::json(*s);
    }
    case 3: {
      auto b = r.u8();
      if (!b || *b > 1) return std::nullopt;
      return nlohmann::json(*b == 1);
    }
    default:
      return std::nullopt;
  }
}

Bytes request_message(std::uint32_t id, std::uint8_t ns, std::uint8_t sub, const Bytes& payload) {
  Writer w;
  w.u8(0).u32(id).u8(ns).u8(sub).raw(payload);
  return std::move(w.bytes());
}
Bytes event_message(std::uint8_t ns, std::uint8_t sub, const Bytes& payload) {
  Writer w;
  w.u8(2).u8(ns).u8(sub).raw(payload);
  return std::move(w.bytes());
}
Bytes reply_ok(std::uint32_t id, const Value* value) {
  Writer w;
  w.u8(1).u32(id).u8(1);
  if (value) w.value(*value);
  return std::move(w.bytes());
}
Bytes reply_error(std::uint32_t id, std::string_view text) {
  Writer w;
  w.u8(1).u32(id).u8(0).text(text);
  return std::move(w.bytes());
}

namespace {
void write_tag_type(Writer& w, const nlohmann::json& t) {
  static const char* numbers[] = {"f32", "f64", "i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64"};
  std::string s = t.is_string() ? t.get<std::string>() : "f64";
  if (s == "string") {
    w.u8(1);
  } else if (s == "bool") {
    w.u8(2);
  } else {
    std::uint8_t n = 1;
    for (std::uint8_t i = 0; i < 10; ++i)
      if (s == numbers[i]) n = i;
    w.u8(0).u8(n);
  }
}
}  // namespace

void write_tag_model_entry(Writer& w, const nlohmann::json& e) {
  w.text(e.value("fullPath", std::string()));
  if (e.contains("remote") && e["remote"].is_string()) {
    w.u8(1).text(e["remote"].get<std::string>());
  } else {
    w.u8(0);
  }
  write_tag_type(w, e.contains("type") ? e["type"] : nlohmann::json("f64"));
  // data: the last sample (none yet)
  write_tag_value(w, e.contains("value") ? e["value"] : nlohmann::json(nullptr));
  w.u8(0).u48(0);
  // status: online at time 0
  w.u8(0).u48(0);
  if (e.contains("extension") && !e["extension"].is_null()) {
    w.u8(1).value(json_to_value(e["extension"]));
  } else {
    w.u8(0);
  }
}

Value subscribe_options_value(const nlohmann::json& script) {
  if (script.contains("raw")) return json_to_value(script["raw"]);
  schema::Object sprintf;
  sprintf.emplace("enable", Value{script.value("sprintf", true)});
  sprintf.emplace("messageFilter", Value{script.value("message_filter", std::string())});
  schema::Object options;
  options.emplace("sprintf", Value{std::move(sprintf)});
  options.emplace("filterLevel", json_to_value(script.value("level", 0)));
  options.emplace("nameFilter", Value{script.value("name_filter", std::string())});
  return Value{std::move(options)};
}

std::optional<ModuleMessage> parse_module_message(std::span<const std::uint8_t> message) {
  Reader r(message);
  auto kind = r.u8();
  if (!kind) return std::nullopt;
  ModuleMessage m;
  if (*kind == 0 || *kind == 1) {
    auto id = r.u32();
    if (!id) return std::nullopt;
    m.id = *id;
  }
  if (*kind == 0 || *kind == 2) {
    auto n = r.u8();
    auto s = r.u8();
    if (!n || !s) return std::nullopt;
    m.ns = *n;
    m.sub = *s;
  }
  if (*kind > 2) return std::nullopt;
  m.kind = static_cast<ModuleMessage::Kind>(*kind);
  m.body.assign(r.rest().begin(), r.rest().end());
  return m;
}

}  // namespace morvane::nodesim
