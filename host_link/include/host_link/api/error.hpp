#pragma once
// HostApiError: the one error type of the host link.
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "runtime/result.hpp"
#include "schema/error.hpp"

namespace morvane::host {

// An I/O error: a system error code, or a text of the link's own ("bytes remaining on stream").
struct IoError {
  std::error_code code;
  std::string text;  // when not empty, used in place of code.message()

  static IoError from(std::error_code ec) { return {ec, {}}; }
  static IoError custom(std::string t) { return {std::make_error_code(std::errc::io_error), std::move(t)}; }
  static IoError eof() { return {std::make_error_code(std::errc::io_error), "unexpected end of file"}; }
  std::string message() const { return text.empty() ? code.message() : text; }
  bool operator==(const IoError&) const = default;
};

class HostApiError;

class HostApiError {
 public:
  // Declaration order is the variants' order.
  enum class Kind : std::uint8_t {
    UnsupportedApiVersion,
    HandshakeError,
    SchemaError,
    ConnectionError,
    ConnectionClosed,
    ApiError,
    ApiCallError,
    ChannelClosed,
    UnknownData,
    CallMethodArgCount,
    CallMethodArgParse,
  };

  // The cause held by a HandshakeError.
  using HandshakeCause = std::variant<IoError, std::shared_ptr<const HostApiError>, std::string>;

  static HostApiError unsupported_api_version(std::uint16_t major, std::uint16_t minor);
  static HostApiError handshake(std::string message, IoError cause);
  static HostApiError handshake(std::string message, HostApiError cause);
  static HostApiError handshake(std::string message, std::string plain_cause);
  static HostApiError schema(schema::SchemaCodecError e);
  static HostApiError connection(IoError e);
  static HostApiError connection(std::error_code ec) { return connection(IoError::from(ec)); }
  static HostApiError connection_closed();
  static HostApiError api(std::string text);
  static HostApiError api_call(std::string text);
  static HostApiError channel_closed(std::string name);
  static HostApiError unknown_data();
  static HostApiError call_method_arg_count(std::size_t expected, std::size_t found);
  static HostApiError call_method_arg_parse(std::size_t index, std::string json_error);

  Kind kind() const noexcept { return kind_; }
  std::string_view kind_name() const noexcept;

  // Display text, e.g. "api connection has been closed".
  std::string to_string() const;
  // Debug form, e.g. ChannelClosed("API actor"), ConnectionClosed.
  std::string debug_string() const;

  // The underlying error: the codec error of SchemaError, the I/O error of ConnectionError.
  const schema::SchemaCodecError* schema_cause() const noexcept;
  const IoError* io_cause() const noexcept;
  bool has_cause() const noexcept { return schema_cause() || io_cause(); }

  // Payload accessors.
  const std::string& text() const noexcept { return text_; }  // message / text / name / json error
  std::uint64_t first() const noexcept { return a_; }         // major, expected, index
  std::uint64_t second() const noexcept { return b_; }        // minor, found
  const HandshakeCause* handshake_cause() const noexcept { return cause_ ? &*cause_ : nullptr; }

  bool operator==(const HostApiError& o) const;

 private:
  explicit HostApiError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string text_;
  std::uint64_t a_ = 0, b_ = 0;
  std::optional<schema::SchemaCodecError> schema_;
  std::optional<IoError> io_;
  std::optional<HandshakeCause> cause_;
};

template <class T>
using HostResult = morvane::Result<T, HostApiError>;

inline std::ostream& operator<<(std::ostream& os, const HostApiError& e) { return os << e.to_string(); }

}  // namespace morvane::host

template <>
struct fmt::formatter<morvane::host::HostApiError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const morvane::host::HostApiError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
