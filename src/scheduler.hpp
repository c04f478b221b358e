#pragma once
// The polling scheduler: one one-shot job per rate and batch of added tags; each firing sends
// that job's tags to the read-request handler and schedules the job one rate on.
#include <asio/any_io_executor.hpp>

#include <cstddef>
#include <string>
#include <variant>

#include "block_manager/block_manager.hpp"
#include "jobs/scheduler.hpp"
#include "read_request.hpp"
#include "runtime/actor.hpp"
#include "tag/config.hpp"

namespace morvane::scheduler {

using block_manager::TagList;
using read_request::ReadRequestHandle;

// Schedule these tags.
struct Add {
  TagList tags;
};
// Stop polling these tags (whole-tag equality with what was added).
struct Remove {
  TagList tags;
};
using SchedulerMessage = std::variant<Add, Remove>;

// Add([Tag { ... }, Tag { ... }]), Remove([...]).
std::string debug_scheduler_message(const SchedulerMessage& m);

inline constexpr std::size_t kSchedulerMailbox = 10000;

using SchedulerHandle = rt::ActorHandle<SchedulerMessage>;

// Starts the scheduler's task, which starts `jobs` (a fresh job scheduler) on `ex`.
SchedulerHandle spawn_scheduler(asio::any_io_executor ex, jobs::JobScheduler jobs, ReadRequestHandle read_request);

}  // namespace morvane::scheduler
