#include "host_link/connect/handshake.hpp"

#include <asio/error.hpp>

#include "host_link/api/log_records.hpp"
#include "host_link/connect/handshake_codec.hpp"
#include "host_link/log_service.hpp"
#include "schema/value_codec.hpp"

namespace morvane::host {

namespace {

IoError io_of(std::error_code ec) {
  if (ec == asio::error::eof) return IoError::eof();
  return IoError::from(ec);
}

// write_all reports a write that accepts nothing as eof; that is no end of file.
IoError write_error(std::error_code ec, const char* zero_write) {
  if (ec == asio::error::eof) return IoError::custom(zero_write);
  return IoError::from(ec);
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

HostApiError cut_short() {
  return HostApiError::schema(schema::SchemaCodecError::deserialization("handshake response ends inside an entry"));
}

}  // namespace

std::string hs_response_debug(const std::vector<SubscribeRequest>& subs) {
  std::string out = "HsResponse([";
  for (std::size_t i = 0; i < subs.size(); ++i) {
    if (i) out += ", ";
    out += subscribe_request_debug(subs[i]);
  }
  return out + "])";
}

HostResult<std::vector<SubscribeRequest>> decode_handshake_response_body(std::span<const std::uint8_t> body) {
  if (body.size() < 4) return Err{cut_short()};
  std::uint32_t count = be32(body.data());
  schema::ByteCursor in = body.subspan(4);
  using Entry = std::pair<std::uint32_t, schema::Value>;
  std::vector<Entry> entries;
  entries.reserve(std::min<std::size_t>(count, (1u << 20) / sizeof(Entry)));
  for (std::uint32_t i = 0; i < count; ++i) {
    if (in.size() < 4) return Err{cut_short()};
    std::uint32_t id = be32(in.data());
    in = in.subspan(4);
    auto v = schema::read_value(in);
    if (!v) return Err{HostApiError::schema(v.error())};
    entries.emplace_back(id, std::move(*v));
  }
  return initial_log_subscriptions(std::move(entries));
}

namespace {

#define HS_TARGET "main"

asio::awaitable<HostResult<HandshakeOutcome>> api_v1_handshake(ByteStream& stream, std::uint16_t minor,
                                                               std::string_view name,
                                                               std::span<const std::uint8_t> blob,
                                                               const log::Span& parent) {
  log::Span span = MV_INFO_SPAN(HS_TARGET, parent, "ApiV1", log::field("minor", minor));
  MV_INFO(HS_TARGET, span, "Sending handshake request");
  {
    std::vector<std::uint8_t> frame;
    auto request = new_handshake_request(blob, name);
    if (!encode_handshake_request(request, current_time_key(), frame)) {
      auto e = HostApiError::handshake("Error sending a handshake request",
                                       HostApiError::schema(schema::SchemaCodecError::slice_too_long()));
      MV_ERROR(HS_TARGET, span, log::field("err", e.to_string()));
      co_return Err{std::move(e)};
    }
    if (auto ec = co_await write_all(stream, frame)) {
      auto e = HostApiError::handshake("Error sending a handshake request",
                                       HostApiError::connection(write_error(ec, "failed to write frame to transport")));
      MV_ERROR(HS_TARGET, span, log::field("err", e.to_string()));
      co_return Err{std::move(e)};
    }
  }

  std::vector<std::uint8_t> buffer, body;
  auto processing_error = [&](HostApiError cause) {
    auto e = HostApiError::handshake("Error processing handshake response.", std::move(cause));
    MV_ERROR(HS_TARGET, span, log::field("err", e.to_string()));
    return e;
  };
  for (;;) {
    auto take = take_handshake_frame(buffer, body);
    if (take == FrameTake::Complete) break;
    if (take == FrameTake::TooLarge) co_return Err{processing_error(HostApiError::unknown_data())};
    std::uint8_t chunk[8192];
    auto r = co_await stream.read_some(asio::buffer(chunk));
    if (r.ec == asio::error::eof || (!r.ec && r.bytes == 0)) {
      if (buffer.empty())
        co_return Err{HostApiError::handshake("Server did not send a response to the handshake request",
                                              std::string("unknown cause"))};
      co_return Err{processing_error(HostApiError::connection(IoError::custom("bytes remaining on stream")))};
    }
    if (r.ec) co_return Err{processing_error(HostApiError::connection(io_of(r.ec)))};
    buffer.insert(buffer.end(), chunk, chunk + r.bytes);
  }
  auto subs = decode_handshake_response_body(body);
  body = {};
  if (!subs) co_return Err{processing_error(std::move(subs).error())};
  MV_INFO(HS_TARGET, span, "Handshake response received correctly", log::field("response", hs_response_debug(*subs)));
  if (minor != 0) {
    MV_ERROR(HS_TARGET, span, "Unsupported minor version", log::field("minor", minor));
    co_return Err{HostApiError::unsupported_api_version(1, minor)};
  }
  MV_INFO(HS_TARGET, span, "Handshake finished OK");
  co_return HandshakeOutcome{std::move(*subs), std::move(buffer), span};
}

}  // namespace

asio::awaitable<HostResult<HandshakeOutcome>> negotiate(ByteStream& stream, std::string_view name,
                                                        std::span<const std::uint8_t> blob, const log::Span& parent) {
  log::Span span = MV_INFO_SPAN(HS_TARGET, parent, "handshake");
  MV_INFO(HS_TARGET, span, "Starting API version negotiation");
  auto fail = [&](const char* message, IoError cause) {
    auto e = HostApiError::handshake(message, std::move(cause));
    MV_ERROR(HS_TARGET, span, log::field("err", e.to_string()));
    return e;
  };
  auto hello = build_version_hello();
  if (auto ec = co_await write_all(stream, hello))
    co_return Err{
        fail("Unable to write supported versions to stream", write_error(ec, "failed to write whole buffer"))};
  std::uint8_t major_bytes[2], minor_bytes[2];
  if (auto ec = co_await read_exact(stream, major_bytes))
    co_return Err{fail("Unable to read major version from API", io_of(ec))};
  if (auto ec = co_await read_exact(stream, minor_bytes))
    co_return Err{fail("Unable to read minor version from API", io_of(ec))};
  std::uint16_t major = static_cast<std::uint16_t>((major_bytes[0] << 8) | major_bytes[1]);
  std::uint16_t minor = static_cast<std::uint16_t>((minor_bytes[0] << 8) | minor_bytes[1]);
  MV_INFO(HS_TARGET, span, "API version negotiation OK", log::field("major", major), log::field("minor", minor));
  if (major != 1) co_return Err{HostApiError::unsupported_api_version(major, minor)};
  co_return co_await api_v1_handshake(stream, minor, name, blob, span);
}

}  // namespace morvane::host
