#pragma once
// The one-shot job scheduler: a job registered to run after a duration is delivered once, as a
// firing on a channel; a consumer that wants it again reschedules it from the firing.
//
//   auto sched = jobs::new_job_scheduler(clock);
//   auto rx = jobs::start_job_scheduler(sched, executor);      // Receiver<JobData>
//   auto id = jobs::schedule_in(sched, jobs::Duration::from_millis(500));
//   auto firing = co_await rx->recv();
//   jobs::reschedule(sched, *firing, jobs::Duration::from_millis(500));
//
// Slots are ordered by the monotonic clock; a firing comes with its slot but carries the time the
// job itself was due, so rescheduling from it keeps the job's own phase.
#include <asio/any_io_executor.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "jobs/jobs.hpp"
#include "runtime/mailbox.hpp"
#include "runtime/result.hpp"
#include "runtime/time.hpp"

namespace morvane::jobs {

inline constexpr std::size_t kFiringChannel = 100000;
// Two times are one slot when they differ by less than this (15.999 ms at most).
inline constexpr std::chrono::milliseconds kSlotWindow{16};

// One job in a slot: the time it was asked for (the slot's time may be up to 16 ms off) and the
// period it repeats by (used when its firing finds the channel full and it has to be rescheduled
// by the scheduler itself).
struct SlotEntry {
  SteadyTime due;
  Duration period;
};
// The jobs that fire at one time.
using Slot = std::map<JobData, SlotEntry, JobOrder>;
using Slots = std::map<SteadyTime, Slot>;

// Pure steps, over a slot map the caller has locked.

// base + d, or nullopt when it leaves the clock's range.
std::optional<SteadyTime> add_duration(SteadyTime base, Duration d);
// Puts the job into the earliest slot less than 16 ms from t (either side), else into a new slot
// at t; either way the job keeps t as its own due time. An equal job already in the slot is kept
// once. Returns the slot time used.
SteadyTime insert_job(Slots& slots, SteadyTime t, JobData job, Duration period);
// Removes every job with this uuid, whatever its due time; empty slots go.
void remove_job(Slots& slots, const Uuid& uuid);

struct Firing {
  JobData job;      // executed_at and due set to the job's own due time, not the slot's
  Duration period;  // as given when the job was added
};
struct DuePass {
  std::vector<Firing> firings;
  std::optional<SteadyTime> next;  // the earliest slot left, if any
};
// Takes every slot due at `now` out of the map. `wall_now` is the UTC reading taken with `now`,
// from which the jobs' UTC due times are derived.
DuePass pop_due_jobs(Slots& slots, SteadyTime now, UtcTime wall_now);
// When a job due at `due` runs next: one period on, keeping its phase, unless the firing is
// handled more than one period late (a stall, a suspended machine): then one period from now, so
// missed periods are skipped instead of replayed. nullopt on overflow.
std::optional<SteadyTime> next_due(SteadyTime due, Duration period, SteadyTime now);

// Shared by reference counting; every copy is the same scheduler. Releasing the last copy
// stops its run loop.
class JobScheduler {
 public:
  struct State;
  explicit JobScheduler(std::shared_ptr<State> st) : st_(std::move(st)) {}
  const std::shared_ptr<State>& state() const { return st_; }

 private:
  std::shared_ptr<State> st_;
};

// Called by the run loop, outside its lock, for each firing that found the channel full; the
// job has been rescheduled one period on.
using UndeliveredHook = std::function<void(const JobData&)>;

// The clock must outlive the runtime the run loop is started on.
JobScheduler new_job_scheduler(const rt::Clock& clock = rt::SystemClock::instance());
void set_undelivered_hook(const JobScheduler& s, UndeliveredHook hook);

// Starts the run loop on `ex` (the runtime the caller's task runs on) and returns the firing
// channel's receiver (room for `capacity` firings). An empty executor (no runtime) is InitFailed.
Result<rt::Receiver<JobData>, JobSchedulerError> start_job_scheduler(const JobScheduler& s, asio::any_io_executor ex,
                                                                     std::size_t capacity = kFiringChannel);
// Ends the run loop: nothing fires after this returns. Jobs stay in their slots.
void stop_job_scheduler(const JobScheduler& s);

// A new job due `d` from now.
Result<Uuid, JobSchedulerError> schedule_in(const JobScheduler& s, Duration d);
// The job again, `d` after the time its firing was due (after now for a job that never fired);
// see next_due for a firing handled very late.
Result<void, JobSchedulerError> reschedule(const JobScheduler& s, JobData job, Duration d);
void remove_job(const JobScheduler& s, const Uuid& uuid);
// Slots in ascending time, with their jobs.
std::vector<std::pair<SteadyTime, JobData>> list_jobs(const JobScheduler& s);
void clear_jobs(const JobScheduler& s);

}  // namespace morvane::jobs
