#pragma once
// Bringing up the link to the node, once, at start-up.
//
//   auto logger = log::init_logger("Morvane", argc, argv);
//   rt::Runtime runtime;
//   auto link = rt::run_on_entry_thread([&] {
//     return runtime.block_on(host::initialize_module(*logger, "Morvane", host::build_blob()));
//   });
//   // link.api: the ApiHandle; link.actor: the API actor's join handle
//
// Every failure is a fatal error (rt::Fatal "Error connecting to API: ..."), which on the
// entry's thread ends the process with status 101.
#include <cstdint>
#include <span>
#include <string_view>

#include <asio/awaitable.hpp>

#include "host_link/api/error.hpp"
#include "host_link/connect/address.hpp"
#include "host_link/connect/link.hpp"
#include "logger/logger.hpp"

namespace morvane::host {

// The 517-byte blob of this build (a build setting). Never log it.
std::span<const std::uint8_t> build_blob();

// Chains the process-wide fatal-error hook: logs "Unhandled panic" (message, location) or
// "Unhandled panic with non-string payload" inside the span `fatal_error_hook`, then calls the
// hook that was installed before.
void install_fatal_error_hook();

asio::awaitable<ModuleLink> initialize_module(const log::LoggerHandle& logger, std::string_view module_type,
                                              std::span<const std::uint8_t> blob);

// One connection attempt, then negotiation, handshake and the API actor's start.
asio::awaitable<HostResult<ModuleLink>> connect_tcp(std::string_view name, TcpAddress dst,
                                                    std::span<const std::uint8_t> blob,
                                                    log::WeakLoggerHandle logger);
asio::awaitable<HostResult<ModuleLink>> connect_named_pipe(std::string_view name, std::string_view pipe_path,
                                                           std::span<const std::uint8_t> blob,
                                                           log::WeakLoggerHandle logger);

}  // namespace morvane::host
