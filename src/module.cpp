#include "module.hpp"

#include <chrono>
#include <csignal>
#include <optional>
#include <variant>
#include <vector>

#include <asio/signal_set.hpp>

#include <fmt/format.h>

#include "block_manager/block_manager.hpp"
#include "browse/tag_list.hpp"
#include "device/config.hpp"
#include "host_link/api/codec.hpp"
#include "host_link/api/module_service.hpp"
#include "host_link/init.hpp"
#include "jobs/scheduler.hpp"
#include "logger/log.hpp"
#include "logger/logger.hpp"
#include "method_calls.hpp"
#include "read_request.hpp"
#include "runtime/fatal.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time.hpp"
#include "scheduler.hpp"
#include "tarvik_v1/config_reload.hpp"
#include "tarvik_v1/config_watcher.hpp"
#include "tarvik_v1/host_handle.hpp"
#include "tarvik_v1/notifier.hpp"
#include "tarvik_v1/write_watcher.hpp"
#include "transport/transport.hpp"
#include "write_request.hpp"

namespace morvane::module {

namespace mlog = morvane::log;

namespace {

constexpr auto kApiActorWait = std::chrono::seconds(5);

// Sends one request and waits for its raw reply; every failure is fatal.
asio::awaitable<std::vector<std::uint8_t>> request(const host::ApiHandle& api, host::OutgoingRequest req) {
  auto rx = api.send_request(std::move(req));
  if (!rx) rt::fatal(rx.error().debug_string());
  auto payload = co_await rx->recv();
  if (!payload) rt::fatal(host::HostApiError::channel_closed("reply").debug_string());
  co_return std::move(*payload);
}

asio::awaitable<device::DeviceConfigMap> load_device_config(const host::ApiHandle& api) {
  auto payload = co_await request(api, host::load_config_request("config", mlog::instance_name()));
  auto value = host::value_reply(payload);
  if (!value) rt::fatal(value.error().debug_string());
  auto map = device::device_map_from_value(std::move(*value));
  if (!map) rt::fatal(map.error().debug_string());
  co_return std::move(*map);
}

using Input = std::variant<host::Callback, host::HostEvent>;

asio::awaitable<std::optional<Input>> next_of_both(host::RequestSubscription& requests, host::EventSubscription& events) {
  auto next = co_await rt::select_live(requests.receiver(), events.receiver());
  if (!next) co_return std::nullopt;
  if (auto* cb = std::get_if<0>(&*next)) co_return Input(std::in_place_index<0>, std::move(*cb));
  co_return Input(std::in_place_index<1>, std::move(std::get<1>(*next)));
}

// The next request or event, the stream looked at first chosen at random; none once both ended.
// A stop asked for locally comes as the node's stop event. A select that loses the race takes
// nothing, so no request or event is lost to it.
asio::awaitable<std::optional<Input>> wait_next_host_input(host::RequestSubscription& requests,
                                                           host::EventSubscription& events,
                                                           std::optional<rt::Receiver<rt::Unit>>& stop) {
  if (!stop) co_return co_await next_of_both(requests, events);
  auto next = co_await rt::unless(next_of_both(requests, events), stop->recv());
  if (next) co_return std::move(*next);
  stop.reset();
  co_return Input(std::in_place_index<1>, host::HostEvent(host::HostModuleStop{}));
}

}  // namespace

asio::awaitable<void> run_module(host::ApiHandle api, host::ApiActorJoin actor, asio::any_io_executor ex,
                                 ModuleOptions options) {
  MV_INFO("Morvane", mlog::no_span, "Starting...");

  auto [reload_tx, notifier] = tarvik_v1::new_notifier();
  auto tarvik = tarvik_v1::spawn_tarvik_handle(ex, api);

  auto config = co_await load_device_config(api);
  auto watcher = tarvik_v1::new_config_watcher(config);

  const rt::Clock& clock = options.clock ? *options.clock : rt::SystemClock::instance();
  auto transport = transport::spawn_transport(ex, options.plctag ? *options.plctag : transport::libplctag_api(), clock);
  auto block_manager = block_manager::spawn_block_manager(ex, transport, clock);
  auto tag_list = browse::spawn_tag_list(ex, transport, browse::DeviceMap(watcher.devices.begin(), watcher.devices.end()));
  auto read_request = read_request::spawn_read_request(ex, block_manager, tarvik, clock);
  auto scheduler = scheduler::spawn_scheduler(ex, jobs::new_job_scheduler(clock), read_request);
  auto write_request = write_request::spawn_write_request(ex, block_manager);
  auto writer = write_request;  // the write watcher's own clone

  MV_TRACE("Morvane", mlog::no_span, "Subscribing to API events...");
  auto events = api.subscribe_events();
  if (!events) rt::fatal("Unable to subscribe to API events: " + events.error().debug_string());
  MV_TRACE("Morvane", mlog::no_span, "Subscribing to API requests...");
  auto requests = api.subscribe_requests();
  if (!requests) rt::fatal("Unable to subscribe to API requests: " + requests.error().debug_string());

  MV_TRACE("Morvane", mlog::no_span, "Starting tasks...");
  auto scheduler_reload = rt::spawn(ex, tarvik_v1::config_reload_task(tarvik_v1::subscribe_reload(notifier), tarvik_v1::reload_target(scheduler)));
  auto write_reload = rt::spawn(ex, tarvik_v1::config_reload_task(tarvik_v1::subscribe_reload(notifier), tarvik_v1::reload_target(write_request)));
  auto block_reload = rt::spawn(ex, tarvik_v1::config_reload_task(tarvik_v1::subscribe_reload(notifier), tarvik_v1::reload_target(block_manager)));
  auto fan_out = rt::spawn(ex, tarvik_v1::tarvik_notifier_task(std::move(notifier)));

  MV_TRACE("Morvane", mlog::no_span, "Requesting tag model");
  auto subscribed = host::empty_reply(
      co_await request(api, host::SubscribeModelRequest{false, host::ModelSubscription{true, false}}));
  if (!subscribed) rt::fatal(subscribed.error().debug_string());
  MV_TRACE("Morvane", mlog::no_span, "Subscribed to tag model correctly");
  MV_INFO("Morvane", mlog::no_span, "Module started");

  // The write answers and the browses: the stop leaves them running; they end with this task.
  rt::TaskSet answers;
  bool actor_ended = false;
  for (;;) {
    auto input = co_await wait_next_host_input(*requests, *events, options.stop);
    if (!input) {
      // Both streams ended: the link is gone. Say why before stopping.
      auto end = co_await actor.join_for(std::chrono::seconds(1));
      if (end && *end && !(*end)->has_value())
        MV_WARN("Morvane", mlog::no_span, fmt::format("Link to the node ended: {}", (*end)->error().to_string()));
      actor_ended = end.has_value();
      break;
    }
    if (auto* cb = std::get_if<host::Callback>(&*input)) {
      if (auto* write = std::get_if<host::IncomingTagWriteRequest>(&cb->data)) {
        co_await tarvik_v1::handle_write_request(writer, std::move(cb->handle), std::move(*write), ex, answers);
      } else {
        co_await method_calls::handle_method_call(tag_list, std::move(cb->handle),
                                                  std::move(std::get<host::IncomingCallMethodRequest>(cb->data)), ex,
                                                  answers);
      }
      continue;
    }
    auto& event = std::get<host::HostEvent>(*input);
    if (std::holds_alternative<host::HostModuleStop>(event)) {
      MV_INFO("Morvane", mlog::no_span, "Stopping...");
      break;
    }
    if (auto* model = std::get_if<host::HostTagModel>(&event)) {
      MV_TRACE("Morvane", mlog::no_span, "Received new tag model", mlog::field("num_tags", model->entries.size()));
      co_await tarvik_v1::receive_tag_model(watcher, model->entries, reload_tx, &tarvik);
    }
    // The node's own tag updates are not used.
  }

  // The orderly stop, in this order. Each task is aborted, then waited for, so none of them
  // outlives the stop; an aborted task ends at its next wait.
  const auto stop_started = std::chrono::steady_clock::now();
  std::vector<rt::JoinHandle<void>> stopping;
  auto stop_actor = [&stopping](auto& handle) {
    stopping.push_back(handle.task());
    handle.abort();
    handle.release();
  };
  auto stop_task = [&stopping](rt::JoinHandle<void>& task) {
    stopping.push_back(task);
    task.abort();
  };
  stop_actor(transport);
  stop_actor(scheduler);
  stop_actor(tag_list);
  stop_actor(block_manager);
  stop_actor(read_request);
  stop_actor(write_request);
  stopping.push_back(tarvik.task());
  tarvik_v1::abort_task(tarvik);
  stop_task(scheduler_reload);
  stop_task(write_reload);
  stop_task(block_reload);
  stop_task(fan_out);
  (void)co_await rt::timeout_at(clock, clock.steady_now() + kApiActorWait, rt::join_all(std::move(stopping)));
  { auto drop = std::move(*events); }
  { auto drop = std::move(*requests); }
  { auto drop = std::move(api); }
  if (!actor_ended) {
    const auto spent = std::chrono::steady_clock::now() - stop_started;
    (void)co_await actor.join_for(spent < kApiActorWait ? kApiActorWait - spent : std::chrono::steady_clock::duration{});
  }
  // The write watcher's handle, the watcher and the fan-out sender go with this frame.
}

std::unique_ptr<asio::signal_set> watch_stop_signals(asio::io_context& ctx, rt::Sender<rt::Unit> stop) {
  // Supervisors and consoles stop a process with a signal: the first one stops in order, a
  // second one, with the default action, at once.
  auto signals = std::make_unique<asio::signal_set>(ctx, SIGINT, SIGTERM);
  signals->async_wait([set = signals.get(), tx = std::move(stop)](const std::error_code& ec, int) mutable {
    if (ec) return;
    (void)tx.try_send(rt::Unit{});
    set->async_wait([](const std::error_code& again, int sig) {
      if (again) return;
      std::signal(sig, SIG_DFL);
      std::raise(sig);
    });
  });
  return signals;
}

int module_main(int argc, char** argv, ModuleOptions options) {
  std::optional<rt::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    fmt::print(stderr, "Error: {}\n", fmt::format("Error creating multithreaded runtime: {}", e.what()));
    return 1;
  }
  // A fatal error of logging's start-up (an empty target list) ends the entry as any other does.
  auto logger = rt::run_on_entry_thread([&] { return mlog::init_logger("Morvane", argc, argv); });
  if (!logger) {
    runtime.reset();
    fmt::print(stderr, "Error: {}\n", logger.error().debug());
    return 1;
  }
  auto [stop_tx, stop_rx] = rt::channel<rt::Unit>(1);
  if (!options.stop) options.stop = std::move(stop_rx);
  auto signals = watch_stop_signals(runtime->context(), std::move(stop_tx));
  rt::run_on_entry_thread([&] {
    auto link = runtime->block_on(host::initialize_module(*logger, "Morvane", host::build_blob()));
    runtime->block_on(run_module(std::move(link.api), std::move(link.actor), runtime->executor(), std::move(options)));
  });
  signals.reset();
  runtime.reset();
  logger->reset();
  return 0;
}

}  // namespace morvane::module
