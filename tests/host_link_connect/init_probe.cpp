// A small module for the initialisation tests: starts logging and the host link, asks for
// "config", logs what it got, and runs until the node's stop event or the end of the connection.
//   INIT_PROBE_MODE=fatal-task  also raises a fatal error inside a task, which ends that task only.
#include <chrono>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "host_link/api/codec.hpp"
#include "host_link/init.hpp"
#include "logger/logger.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

using namespace morvane;

namespace {

asio::awaitable<void> raise_fatal() {
  rt::fatal("probe fatal error in a task");
  co_return;
}

asio::awaitable<int> probe(host::ModuleLink link, std::string mode, asio::any_io_executor ex) {
  auto events = link.api.subscribe_events();
  if (!events) rt::fatal("event subscription: " + events.error().to_string());
  schema::Object options{{"module", schema::Value(log::instance_name())}};
  schema::Object request{{"name", schema::Value("config")}, {"options", schema::Value(std::move(options))}};
  auto rx = link.api.send_request(host::ModuleRequest{host::ModuleRequest::Kind::LoadConfig,
                                                      schema::Value(std::move(request))});
  if (!rx) rt::fatal("config request: " + rx.error().to_string());
  auto payload = co_await rx->recv();
  if (!payload) rt::fatal("config request: no reply");
  auto config = host::into_outcome(host::decode_value_reply(*payload));
  if (!config) rt::fatal("config request: " + config.error().to_string());
  std::string config_text = schema::debug_string(*config);

  bool task_failed = false;
  if (mode == "fatal-task") {
    auto task = rt::spawn(ex, raise_fatal());
    auto r = co_await task.join();
    task_failed = !r && r.error() == rt::JoinError::Failed;
  }

  // Said again until the node stops us: a log subscription may take effect a little later.
  for (;;) {
    MV_INFO("Morvane::probe", log::no_span, "Waiting for the node", log::field("config", config_text),
            log::field("task_failed", task_failed));
    auto ev = co_await rt::timeout(std::chrono::milliseconds(100), events->recv());
    if (!ev) continue;
    if (!*ev) break;  // the actor ended
    if (std::holds_alternative<host::HostModuleStop>(**ev)) {
      MV_INFO("Morvane::probe", log::no_span, "Stopping...");
      auto actor = link.actor;
      { auto drop = std::move(*events); }
      { auto drop = std::move(link); }
      auto end = co_await actor.join_for(std::chrono::seconds(5));
      co_return end && *end && (*end)->has_value() ? 0 : 4;  // every handle gone: the actor ends well
    }
  }
  auto end = co_await link.actor.join();
  bool closed = end && !end->has_value() && end->error().kind() == host::HostApiError::Kind::ConnectionClosed;
  co_return closed ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  auto logger = log::init_logger("Morvane", argc, argv);
  if (!logger) {
    fmt::print(stderr, "Error: {}\n", logger.error().debug());
    return 1;
  }
  const char* mode_env = std::getenv("INIT_PROBE_MODE");
  std::string mode = mode_env ? mode_env : "";
  int status = 0;
  rt::Runtime runtime(2);
  status = rt::run_on_entry_thread([&] {
    auto link = runtime.block_on(host::initialize_module(*logger, "Morvane", host::build_blob()));
    return runtime.block_on(probe(std::move(link), mode, runtime.executor()));
  });
  // The logger goes while the runtime still runs: its subscriptions wake their forwarding tasks.
  logger->reset();
  runtime.shutdown();
  return status;
}
