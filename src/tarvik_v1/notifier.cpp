#include "tarvik_v1/notifier.hpp"

#include "logger/log.hpp"

namespace morvane::tarvik_v1 {

namespace mlog = morvane::log;

std::pair<rt::Sender<ConfigReload>, TarvikNotifier> new_notifier() {
  auto [tx, rx] = rt::channel<ConfigReload>(kReloadCapacity);
  return {std::move(tx), TarvikNotifier{std::move(rx), {}}};
}

rt::Receiver<ConfigReload> subscribe_reload(TarvikNotifier& notifier) {
  auto [tx, rx] = rt::channel<ConfigReload>(kReloadCapacity);
  notifier.subscribers.push_back(std::move(tx));
  return std::move(rx);
}

asio::awaitable<void> tarvik_notifier_task(TarvikNotifier notifier) {
  mlog::Span span = MV_INFO_SPAN("Morvane::tarvik_v1::notifier", mlog::no_span, "TarvikNotifier");
  while (auto reload = co_await notifier.input.recv()) {
    for (const auto& sub : notifier.subscribers) co_await sub.send(clone_config_reload(*reload));
  }
}

}  // namespace morvane::tarvik_v1
