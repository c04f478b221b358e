#include "host_link/init.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "host_link/connect/handshake.hpp"
#include "host_link/connect/handshake_settings.hpp"
#include "runtime/fatal.hpp"
#include "schema/utf8.hpp"

namespace morvane::host {

#define INIT_TARGET "main"

std::span<const std::uint8_t> build_blob() { return build_settings::build_blob; }

void install_fatal_error_hook() {
  // The previous hook is only known once ours is in place; until it is stored, ours forwards
  // to nothing (a fatal error that races start-up is still logged).
  auto previous = std::make_shared<std::atomic<std::shared_ptr<const rt::FatalHook>>>();
  auto hook = [previous](const rt::FatalInfo& info) {
    log::Span span = MV_ERROR_SPAN(INIT_TARGET, log::no_span, "fatal_error_hook");
    if (info.has_message) {
      std::string location = info.file.empty() ? std::string("<unknown>")
                                               : fmt::format("{}:{}:{}", info.file, info.line, info.column);
      MV_ERROR(INIT_TARGET, span, "Unhandled panic", log::field("message", info.message),
               log::field("location", location));
    } else {
      MV_ERROR(INIT_TARGET, span, "Unhandled panic with non-string payload");
    }
    if (auto prev = previous->load(); prev && *prev) (*prev)(info);
  };
  previous->store(std::make_shared<const rt::FatalHook>(rt::set_fatal_hook(std::move(hook))));
}


asio::awaitable<HostResult<ModuleLink>> connect_tcp(std::string_view name, TcpAddress dst,
                                                    std::span<const std::uint8_t> blob,
                                                    log::WeakLoggerHandle logger) {
  log::Span span = MV_INFO_SPAN(INIT_TARGET, log::no_span, "connect_tcp", log::field("name", name),
                           log::field("dst", dst.to_string()));
  MV_INFO(INIT_TARGET, span, "Connecting to API...");
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  asio::ip::tcp::endpoint ep(asio::ip::address_v4(dst.ip), dst.port);
  auto [ec] = co_await socket.async_connect(ep, asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return Err{HostApiError::connection(ec)};
  MV_INFO(INIT_TARGET, span, "Connected OK");
  // The actor already writes each burst of frames at once; Nagle would only hold a reply back
  // until the node acknowledged the previous burst.
  asio::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  auto stream = make_tcp_stream(std::move(socket));
  auto outcome = co_await negotiate(*stream, name, blob, span);
  if (!outcome) {
    stream->close();
    co_return Err{std::move(outcome).error()};
  }
  co_return start_link(std::move(stream), std::move(*outcome), std::move(logger), span);
}

asio::awaitable<HostResult<ModuleLink>> connect_named_pipe(std::string_view name, std::string_view pipe_path,
                                                           std::span<const std::uint8_t> blob,
                                                           log::WeakLoggerHandle logger) {
  log::Span span = MV_INFO_SPAN(INIT_TARGET, log::no_span, "connect_named_pipe", log::field("name", name),
                           log::field("pipe_name", pipe_path));
  MV_INFO(INIT_TARGET, span, "Connecting to API...");
  auto ex = co_await asio::this_coro::executor;
  std::string path = pipe_socket_path(pipe_path);
  asio::local::stream_protocol::socket socket(ex);
  asio::error_code ec;
  asio::local::stream_protocol::endpoint ep;
  try {
    ep = asio::local::stream_protocol::endpoint(path);
  } catch (const std::system_error& e) {
    ec = e.code();
  }
  if (!ec) std::tie(ec) = co_await socket.async_connect(ep, asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return Err{HostApiError::connection(ec)};
  MV_INFO(INIT_TARGET, span, "Connected OK");
  auto stream = make_unix_stream(std::move(socket));
  auto outcome = co_await negotiate(*stream, name, blob, span);
  if (!outcome) {
    stream->close();
    co_return Err{std::move(outcome).error()};
  }
  co_return start_link(std::move(stream), std::move(*outcome), std::move(logger), span);
}

asio::awaitable<ModuleLink> initialize_module(const log::LoggerHandle& logger, std::string_view module_type,
                                              std::span<const std::uint8_t> blob) {
  install_fatal_error_hook();
  // Without module logging the installation folder and the instance name are not settled.
  if (!logger) rt::fatal("module logging has not been started: no installation folder or instance name");
  const char* env = std::getenv("BOOTSTRAP_SOCKET");
  std::string text = env ? env : "";
  if (!schema::utf8::valid(text)) text.clear();  // not valid Unicode counts as unset
  auto address = parse_api_address(text, log::installation_path());
  text.clear();
  log::WeakLoggerHandle weak = logger.weak();
  const std::string& name = log::instance_name();
  HostResult<ModuleLink> link = Err{HostApiError::connection_closed()};
  if (auto* tcp = std::get_if<TcpAddress>(&address)) {
    link = co_await connect_tcp(name, *tcp, blob, std::move(weak));
  } else {
    link = co_await connect_named_pipe(name, std::get<NamedPipe>(address).path, blob, std::move(weak));
  }
  if (!link) {
    std::string err = link.error().to_string();
    MV_ERROR(INIT_TARGET, log::no_span, "Error connecting to API", log::field("err", err));
    MV_ERROR(INIT_TARGET, log::no_span, "Unable to connect to API", log::field("err", err));
    rt::fatal("Error connecting to API: " + err);
  }
  MV_INFO(INIT_TARGET, log::no_span, "Module initialized correctly", log::field("module_type", module_type),
          log::field("module_name", log::instance_name()));
  co_return std::move(*link);
}

}  // namespace morvane::host
