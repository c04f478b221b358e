#pragma once
// The node's side of the API wire: frames, the messages the node writes, and readers for
// the messages the module writes. Written independently of the module's codec so that the
// stand-in checks it rather than mirrors it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "schema/value.hpp"

namespace morvane::nodesim {

using Bytes = std::vector<std::uint8_t>;
using schema::Value;

// Namespace codes by direction.
namespace ns {
inline constexpr std::uint8_t NodeLog = 0, NodeModule = 1, NodeTag = 3;
inline constexpr std::uint8_t ModLog = 6, ModModule = 7, ModTag = 11;
}  // namespace ns

class Writer {
 public:
  Bytes& bytes() { return b_; }
  Writer& u8(std::uint8_t v);
  Writer& u16(std::uint16_t v);
  Writer& u32(std::uint32_t v);
  Writer& u48(std::uint64_t v);
  Writer& f64(double v);
  Writer& text(std::string_view s);
  Writer& value(const Value& v);  // self-describing form
  Writer& raw(std::span<const std::uint8_t> b);

 private:
  Bytes b_;
};

// A bounds-checked cursor; every read reports failure instead of running past the end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  std::optional<std::uint8_t> u8();
  std::optional<std::uint32_t> u32();
  std::optional<std::uint64_t> u48();
  std::optional<double> f64();
  std::optional<std::string> text();
  std::optional<Value> value();
  std::span<const std::uint8_t> rest() const { return b_; }
  bool empty() const { return b_.empty(); }

 private:
  std::span<const std::uint8_t> b_;
};

// A frame around one message.
Bytes frame(const Bytes& message);

// JSON as the node would hold it, to a Value: integers take the smallest of I8/I16/I32 that
// holds them, else Double.
Value json_to_value(const nlohmann::json& j);
nlohmann::json value_to_json(const Value& v);

// TagValue (typed form) from JSON: null, number, string, bool.
void write_tag_value(Writer& w, const nlohmann::json& v);
std::optional<nlohmann::json> read_tag_value(Reader& r);

// Messages the node sends.
Bytes request_message(std::uint32_t id, std::uint8_t ns, std::uint8_t sub, const Bytes& payload);
Bytes event_message(std::uint8_t ns, std::uint8_t sub, const Bytes& payload);
Bytes reply_ok(std::uint32_t id, const Value* value);
Bytes reply_error(std::uint32_t id, std::string_view text);

// One entry of the tag model, from JSON {"fullPath", "remote"?, "type"?, "extension"?}.
void write_tag_model_entry(Writer& w, const nlohmann::json& entry);

// Log subscription options from the script's short form
// {"level", "name_filter", "message_filter", "sprintf"} or, when "raw" is given, that JSON as is.
Value subscribe_options_value(const nlohmann::json& script);

// A message the module wrote.
struct ModuleMessage {
  enum Kind { Request, Reply, Event } kind = Request;
  std::uint32_t id = 0;
  std::uint8_t ns = 0, sub = 0;
  Bytes body;  // after the sub-code (requests, events) or after the id (replies)
};
std::optional<ModuleMessage> parse_module_message(std::span<const std::uint8_t> message);

}  // namespace morvane::nodesim
