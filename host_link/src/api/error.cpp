#include "host_link/api/error.hpp"

#include "host_link/value/tag_value.hpp"
#include "schema/value.hpp"

namespace morvane::host {

HostApiError HostApiError::unsupported_api_version(std::uint16_t major, std::uint16_t minor) {
  HostApiError e(Kind::UnsupportedApiVersion);
  e.a_ = major;
  e.b_ = minor;
  return e;
}
HostApiError HostApiError::handshake(std::string message, IoError cause) {
  HostApiError e(Kind::HandshakeError);
  e.text_ = std::move(message);
  e.cause_ = HandshakeCause(std::move(cause));
  return e;
}
HostApiError HostApiError::handshake(std::string message, HostApiError cause) {
  HostApiError e(Kind::HandshakeError);
  e.text_ = std::move(message);
  e.cause_ = HandshakeCause(std::make_shared<const HostApiError>(std::move(cause)));
  return e;
}
HostApiError HostApiError::handshake(std::string message, std::string plain_cause) {
  HostApiError e(Kind::HandshakeError);
  e.text_ = std::move(message);
  e.cause_ = HandshakeCause(std::move(plain_cause));
  return e;
}
HostApiError HostApiError::schema(schema::SchemaCodecError err) {
  HostApiError e(Kind::SchemaError);
  e.schema_ = std::move(err);
  return e;
}
HostApiError HostApiError::connection(IoError err) {
  HostApiError e(Kind::ConnectionError);
  e.io_ = std::move(err);
  return e;
}
HostApiError HostApiError::connection_closed() { return HostApiError(Kind::ConnectionClosed); }
HostApiError HostApiError::api(std::string text) {
  HostApiError e(Kind::ApiError);
  e.text_ = std::move(text);
  return e;
}
HostApiError HostApiError::api_call(std::string text) {
  HostApiError e(Kind::ApiCallError);
  e.text_ = std::move(text);
  return e;
}
HostApiError HostApiError::channel_closed(std::string name) {
  HostApiError e(Kind::ChannelClosed);
  e.text_ = std::move(name);
  return e;
}
HostApiError HostApiError::unknown_data() { return HostApiError(Kind::UnknownData); }
HostApiError HostApiError::call_method_arg_count(std::size_t expected, std::size_t found) {
  HostApiError e(Kind::CallMethodArgCount);
  e.a_ = expected;
  e.b_ = found;
  return e;
}
HostApiError HostApiError::call_method_arg_parse(std::size_t index, std::string json_error) {
  HostApiError e(Kind::CallMethodArgParse);
  e.a_ = index;
  e.text_ = std::move(json_error);
  return e;
}

std::string_view HostApiError::kind_name() const noexcept {
  switch (kind_) {
    case Kind::UnsupportedApiVersion: return "UnsupportedApiVersion";
    case Kind::HandshakeError: return "HandshakeError";
    case Kind::SchemaError: return "SchemaError";
    case Kind::ConnectionError: return "ConnectionError";
    case Kind::ConnectionClosed: return "ConnectionClosed";
    case Kind::ApiError: return "ApiError";
    case Kind::ApiCallError: return "ApiCallError";
    case Kind::ChannelClosed: return "ChannelClosed";
    case Kind::UnknownData: return "UnknownData";
    case Kind::CallMethodArgCount: return "CallMethodArgCount";
    case Kind::CallMethodArgParse: return "CallMethodArgParse";
  }
  return "HostApiError";
}

namespace {
std::string cause_text(const HostApiError::HandshakeCause& c) {
  if (auto io = std::get_if<IoError>(&c)) return io->message();
  if (auto e = std::get_if<std::shared_ptr<const HostApiError>>(&c)) return (*e)->to_string();
  return std::get<std::string>(c);
}
std::string cause_debug(const HostApiError::HandshakeCause& c) {
  if (auto io = std::get_if<IoError>(&c)) return fmt::format("IoError({})", debug_quoted(io->message()));
  if (auto e = std::get_if<std::shared_ptr<const HostApiError>>(&c)) return (*e)->debug_string();
  return debug_quoted(std::get<std::string>(c));
}
}  // namespace

std::string HostApiError::to_string() const {
  switch (kind_) {
    case Kind::UnsupportedApiVersion: return fmt::format("unsupported api version: {}.{}", a_, b_);
    case Kind::HandshakeError: return fmt::format("{}: {}", text_, cause_ ? cause_text(*cause_) : std::string());
    case Kind::SchemaError: return "error during ser/de of tarvik-schema";
    case Kind::ConnectionError: return fmt::format("api connection error: {}", io_ ? io_->message() : std::string());
    case Kind::ConnectionClosed: return "api connection has been closed";
    case Kind::ApiError: return fmt::format("api error: {}", text_);
    case Kind::ApiCallError: return fmt::format("unable to call API: {}", text_);
    case Kind::ChannelClosed: return fmt::format("{} channel has been closed", text_);
    case Kind::UnknownData: return "unable to decode message";
    case Kind::CallMethodArgCount:
      return fmt::format("invalid argument count for call method: expected {}, found {}", a_, b_);
    case Kind::CallMethodArgParse: return fmt::format("argument parsing error for arg {}: {}", a_, text_);
  }
  return {};
}

std::string HostApiError::debug_string() const {
  switch (kind_) {
    case Kind::UnsupportedApiVersion: return fmt::format("UnsupportedApiVersion({}, {})", a_, b_);
    case Kind::HandshakeError:
      return fmt::format("HandshakeError {{ message: {}, cause: {} }}", debug_quoted(text_),
                         cause_ ? cause_debug(*cause_) : std::string("None"));
    case Kind::SchemaError: return fmt::format("SchemaError({})", schema_ ? schema_->debug_string() : "");
    case Kind::ConnectionError:
      return fmt::format("ConnectionError({})", debug_quoted(io_ ? io_->message() : std::string()));
    case Kind::ApiError:
    case Kind::ApiCallError:
    case Kind::ChannelClosed: return fmt::format("{}({})", kind_name(), debug_quoted(text_));
    case Kind::CallMethodArgCount: return fmt::format("CallMethodArgCount({}, {})", a_, b_);
    case Kind::CallMethodArgParse: return fmt::format("CallMethodArgParse({}, {})", a_, debug_quoted(text_));
    default: return std::string(kind_name());
  }
}

const schema::SchemaCodecError* HostApiError::schema_cause() const noexcept { return schema_ ? &*schema_ : nullptr; }
const IoError* HostApiError::io_cause() const noexcept { return io_ ? &*io_ : nullptr; }

bool HostApiError::operator==(const HostApiError& o) const {
  if (kind_ != o.kind_ || text_ != o.text_ || a_ != o.a_ || b_ != o.b_ || schema_ != o.schema_ || io_ != o.io_)
    return false;
  if (cause_.has_value() != o.cause_.has_value()) return false;
  return !cause_ || cause_text(*cause_) == cause_text(*o.cause_);
}

}  // namespace morvane::host
