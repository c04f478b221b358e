#include "jobs/scheduler.hpp"

#include <atomic>
#include <limits>
#include <mutex>

#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace morvane::jobs {

namespace {

using Ticks = SteadyTime::duration;

// a - b without overflow, in nanoseconds.
__int128 diff_ns(SteadyTime a, SteadyTime b) {
  const __int128 d = static_cast<__int128>(a.time_since_epoch().count()) - b.time_since_epoch().count();
  return d * Ticks::period::num * 1'000'000'000 / Ticks::period::den;
}

}  // namespace

std::optional<SteadyTime> add_duration(SteadyTime base, Duration d) {
  const auto ticks = to_steady(d);
  if (!ticks) return std::nullopt;
  if (*ticks > SteadyTime::max() - base) return std::nullopt;
  return base + *ticks;
}

SteadyTime insert_job(Slots& slots, SteadyTime t, JobData job, Duration period) {
  // The first slot after t - 16 ms is the earliest candidate; it qualifies when it lies before
  // t + 16 ms (a whole-millisecond difference of -15 to +15, truncated toward zero).
  constexpr __int128 kWindow = std::chrono::nanoseconds(kSlotWindow).count();
  const auto lowest = t.time_since_epoch().count() < std::numeric_limits<Ticks::rep>::min() +
                                                          std::chrono::duration_cast<Ticks>(kSlotWindow).count()
                          ? SteadyTime::min()
                          : t - kSlotWindow;
  auto it = slots.lower_bound(lowest);
  while (it != slots.end() && diff_ns(it->first, t) <= -kWindow) ++it;
  if (it != slots.end() && diff_ns(it->first, t) < kWindow) {
    it->second.insert_or_assign(std::move(job), SlotEntry{t, period});
    return it->first;
  }
  slots[t].insert_or_assign(std::move(job), SlotEntry{t, period});
  return t;
}

void remove_job(Slots& slots, const Uuid& uuid) {
  for (auto it = slots.begin(); it != slots.end();) {
    std::erase_if(it->second, [&](const auto& e) { return e.first.uuid == uuid; });
    it = it->second.empty() ? slots.erase(it) : std::next(it);
  }
}

DuePass pop_due_jobs(Slots& slots, SteadyTime now, UtcTime wall_now) {
  DuePass pass;
  while (!slots.empty() && slots.begin()->first <= now) {
    auto node = slots.extract(slots.begin());
    for (auto& [job, entry] : node.mapped()) {
      JobData firing = job;
      // The job's own time, which may lie a little after now when it joined an earlier slot.
      firing.executed_at = wall_now - std::chrono::duration_cast<UtcTime::duration>(now - entry.due);
      firing.due = entry.due;
      pass.firings.push_back(Firing{std::move(firing), entry.period});
    }
  }
  if (!slots.empty()) pass.next = slots.begin()->first;
  return pass;
}

std::optional<SteadyTime> next_due(SteadyTime due, Duration period, SteadyTime now) {
  auto t = add_duration(due, period);
  if (!t) return std::nullopt;
  const __int128 period_ns = std::chrono::nanoseconds(*to_steady(period)).count();
  if (diff_ns(now, due) > period_ns) return add_duration(now, period);
  return t;
}

// What the run loops share with the scheduler's operations.
struct Shared {
  explicit Shared(const rt::Clock& c) : clock(&c) {}
  const rt::Clock* clock;
  std::mutex m;
  Slots slots;
  // The time up to which the run loop will not look at the slots by itself: an insertion before
  // it wakes the loop, one after it need not. min: a pass is due anyway; max: the loop waits
  // for a wake-up only.
  SteadyTime wake_at = SteadyTime::min();
  UndeliveredHook undelivered;
  rt::Notify notify;
};

struct JobScheduler::State {
  explicit State(const rt::Clock& c) : shared(std::make_shared<Shared>(c)) {}
  ~State() { stop(); }

  void stop() {
    std::lock_guard lk(task_m);
    if (!task) return;
    {
      // Under the slots lock: a pass in progress finishes first, no later pass delivers.
      std::lock_guard slk(shared->m);
      stopped->store(true);
    }
    task->abort();
  }

  std::shared_ptr<Shared> shared;
  std::mutex task_m;
  std::optional<rt::JoinHandle<void>> task;
  std::shared_ptr<std::atomic<bool>> stopped;
};

namespace {

// Retries a firing that found no room one period on, and at least a millisecond on.
void requeue(Slots& slots, const Firing& f, SteadyTime now) {
  auto t = next_due(*f.job.due, f.period, now);
  const auto soonest = now + std::chrono::milliseconds(1);
  if (!t || *t < soonest) t = soonest;
  insert_job(slots, *t, f.job, f.period);
}

asio::awaitable<void> job_scheduler_loop(std::shared_ptr<Shared> sh, std::shared_ptr<std::atomic<bool>> stopped,
                                         rt::Sender<JobData> tx) {
  for (;;) {
    std::vector<JobData> undelivered;
    UndeliveredHook hook;
    std::optional<SteadyTime> next;
    {
      std::lock_guard lk(sh->m);
      if (stopped->load()) co_return;
      const auto now = sh->clock->steady_now();
      auto pass = pop_due_jobs(sh->slots, now, sh->clock->now());
      for (auto& f : pass.firings) {
        if (tx.try_send(f.job) == rt::TrySend::Full) {
          requeue(sh->slots, f, now);
          undelivered.push_back(std::move(f.job));
        }
        // Closed: nobody listens any more; the firing is dropped.
      }
      if (!sh->slots.empty()) next = sh->slots.begin()->first;
      sh->wake_at = next ? *next : SteadyTime::max();
      if (!undelivered.empty()) hook = sh->undelivered;
    }
    if (hook)
      for (const auto& j : undelivered) hook(j);
    if (next) {
      co_await rt::timeout_at(*sh->clock, *next, sh->notify.wait());
    } else {
      co_await sh->notify.wait();
    }
  }
}

Result<void, JobSchedulerError> add_job(Shared& sh, SteadyTime t, JobData job, Duration period) {
  bool wake;
  {
    std::lock_guard lk(sh.m);
    const auto at = insert_job(sh.slots, t, std::move(job), period);
    wake = at < sh.wake_at;
    if (wake) sh.wake_at = SteadyTime::min();
  }
  if (wake) sh.notify.notify();
  return ok();
}

}  // namespace

JobScheduler new_job_scheduler(const rt::Clock& clock) { return JobScheduler(std::make_shared<JobScheduler::State>(clock)); }

void set_undelivered_hook(const JobScheduler& s, UndeliveredHook hook) {
  std::lock_guard lk(s.state()->shared->m);
  s.state()->shared->undelivered = std::move(hook);
}

Result<rt::Receiver<JobData>, JobSchedulerError> start_job_scheduler(const JobScheduler& s, asio::any_io_executor ex,
                                                                     std::size_t capacity) {
  if (!ex || capacity == 0) return Err(JobSchedulerError::init_failed());
  auto& st = *s.state();
  auto [tx, rx] = rt::channel<JobData>(capacity);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  {
    // A new loop looks at the slots at once.
    std::lock_guard lk(st.shared->m);
    st.shared->wake_at = SteadyTime::min();
  }
  auto task = rt::spawn(ex, job_scheduler_loop(st.shared, stopped, std::move(tx)));
  {
    // An earlier loop is let go, not stopped.
    std::lock_guard lk(st.task_m);
    st.task = std::move(task);
    st.stopped = std::move(stopped);
  }
  return std::move(rx);
}

void stop_job_scheduler(const JobScheduler& s) { s.state()->stop(); }

Result<Uuid, JobSchedulerError> schedule_in(const JobScheduler& s, Duration d) {
  auto& sh = *s.state()->shared;
  JobData job{std::nullopt, Uuid::new_v4(), std::nullopt};
  const auto t = add_duration(sh.clock->steady_now(), d);
  if (!t) return Err(JobSchedulerError::add_failed(std::move(job)));
  const auto uuid = job.uuid;
  (void)add_job(sh, *t, std::move(job), d);
  return uuid;
}

Result<void, JobSchedulerError> reschedule(const JobScheduler& s, JobData job, Duration d) {
  auto& sh = *s.state()->shared;
  const auto now = sh.clock->steady_now();
  SteadyTime base = now;
  if (job.due) {
    base = *job.due;
  } else if (job.executed_at) {
    // Only a UTC stamp: place it on the monotonic clock as of now; a stamp ahead of the clock
    // counts as now.
    const auto ago = sh.clock->now() - *job.executed_at;
    if (ago > std::chrono::system_clock::duration::zero()) {
      const auto ticks = std::chrono::duration_cast<Ticks>(ago);
      base = ticks < now.time_since_epoch() ? now - ticks : SteadyTime{};
    }
  }
  const auto t = next_due(base, d, now);
  if (!t) return Err(JobSchedulerError::add_failed(std::move(job)));
  return add_job(sh, *t, std::move(job), d);
}

void remove_job(const JobScheduler& s, const Uuid& uuid) {
  auto& sh = *s.state()->shared;
  std::lock_guard lk(sh.m);
  remove_job(sh.slots, uuid);
}

std::vector<std::pair<SteadyTime, JobData>> list_jobs(const JobScheduler& s) {
  auto& sh = *s.state()->shared;
  std::lock_guard lk(sh.m);
  std::vector<std::pair<SteadyTime, JobData>> out;
  for (const auto& [t, slot] : sh.slots)
    for (const auto& [job, entry] : slot) out.emplace_back(t, job);
  return out;
}

void clear_jobs(const JobScheduler& s) {
  auto& sh = *s.state()->shared;
  std::lock_guard lk(sh.m);
  sh.slots.clear();
}

}  // namespace morvane::jobs
