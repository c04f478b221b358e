#pragma once
// The module's main task: start-up in its fixed order, the loop over the node's requests and
// events, and the orderly stop.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <memory>

#include "host_link/api/handle.hpp"
#include "host_link/connect/link.hpp"
#include "plctag/plctag_api.hpp"
#include "runtime/mailbox.hpp"
#include "runtime/time.hpp"

namespace morvane::module {

struct ModuleOptions {
  // The libplctag table the transport uses; none: the linked library.
  const plctag::PlcTagApi* plctag = nullptr;
  // The clock of the schedulers, the readings and the transport's creation retries; none: the
  // system clock. Must outlive the run.
  const rt::Clock* clock = nullptr;
  // A message here (or the end of its senders) asks for the same orderly stop as the node's
  // stop event; the process's SIGINT and SIGTERM arrive this way.
  std::optional<rt::Receiver<rt::Unit>> stop;
};

// Runs until the node's stop event or the end of the link, then stops every component.
// Failures of the start-up are fatal errors.
asio::awaitable<void> run_module(host::ApiHandle api, host::ApiActorJoin actor, asio::any_io_executor ex,
                                 ModuleOptions options = {});

// SIGINT and SIGTERM on `ctx`: the first sends on `stop`, a second ends the process by the
// signal's default action. Listening ends with the returned set, which must go before `ctx`.
std::unique_ptr<asio::signal_set> watch_stop_signals(asio::io_context& ctx, rt::Sender<rt::Unit> stop);

// The whole entry after the runtime: logging, the link, run_module, release. Exit status.
// The first SIGINT or SIGTERM stops the module in order; a second one ends the process at once.
int module_main(int argc, char** argv, ModuleOptions options = {});

}  // namespace morvane::module
