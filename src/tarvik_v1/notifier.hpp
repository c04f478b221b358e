#pragma once
// The reload fan-out: one input channel, a list of subscriber channels, and a task that copies
// each reload to every subscriber in subscription order (waiting for room, never dropping).
#include <cstddef>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/mailbox.hpp"
#include "tarvik_v1/config.hpp"

namespace morvane::tarvik_v1 {

inline constexpr std::size_t kReloadCapacity = 100;

struct TarvikNotifier {
  rt::Receiver<ConfigReload> input;
  std::vector<rt::Sender<ConfigReload>> subscribers;
};

// The fan-out and the sender of its input (capacity 100).
std::pair<rt::Sender<ConfigReload>, TarvikNotifier> new_notifier();

// A new subscriber channel (capacity 100); only before the task starts.
rt::Receiver<ConfigReload> subscribe_reload(TarvikNotifier& notifier);

// Forwards until the input ends; a subscriber that has gone is skipped.
asio::awaitable<void> tarvik_notifier_task(TarvikNotifier notifier);

}  // namespace morvane::tarvik_v1
