// The run loop on a manual clock: what fires, when, and what survives.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "jobs/scheduler.hpp"
#include "runtime/runtime.hpp"
#include "support/runtime.hpp"

using namespace std::chrono_literals;
using namespace morvane;
using namespace morvane::jobs;

namespace {

// The wall clock starts here. Firing stamps are checked as offsets from it, due times against the
// steady clock.
const auto kStart = std::chrono::system_clock::time_point{} + 1'700'000'000s;

// Conditions the loop reaches on another thread.
using test::eventually;

// Members are destroyed in reverse order: the scheduler handle first, then the runtime, then the
// clock. Tests wait until the loop is parked, advance the clock, then wait for the channel to
// fill.
struct LoopTest : ::testing::Test {
  rt::ManualClock clock{kStart};  // outlives the runtime, whose tasks may still touch it
  rt::Runtime runtime{2};
  JobScheduler sched = new_job_scheduler(clock);

  // Uses EXPECT_TRUE because a fatal ASSERT does not compile in a function that returns a value.
  // Callers must keep the receiver in scope, or later firings are dropped.
  rt::Receiver<JobData> start(std::size_t capacity = kFiringChannel) {
    auto rx = start_job_scheduler(sched, runtime.executor(), capacity);
    EXPECT_TRUE(rx.has_value());
    return std::move(rx).value();
  }
  // The loop has made its pass and now sleeps until `t`.
  bool parked_until(SteadyTime t) {
    // Tests wait here before moving the clock, because the loop runs on another thread. If the
    // clock moved before the loop had parked, it would be unclear which pass sees the new time.
    return eventually([&] { return clock.next_deadline() == t; });
  }
  // Takes what is queued now and stops at the first empty read without waiting, so callers first
  // wait for the size they expect or for the loop to park.
  std::vector<JobData> drain(rt::Receiver<JobData>& rx) {
    std::vector<JobData> out;
    while (auto j = rx.try_recv()) out.push_back(std::move(*j));
    return out;
  }
};

}  // namespace

TEST(JobSchedulerStart, WithoutARuntimeItFails) {
  rt::ManualClock clock;
  auto sched = new_job_scheduler(clock);
  // A default-constructed executor is empty, so nothing could run the loop. The start must report
  // that instead of returning a receiver.
  auto rx = start_job_scheduler(sched, asio::any_io_executor{});
  ASSERT_FALSE(rx.has_value());
  EXPECT_EQ(rx.error(), JobSchedulerError::init_failed());
}

TEST_F(LoopTest, AZeroDurationFiresOnTheNextPassStampedWithItsTime) {
  auto rx = start();
  auto id = schedule_in(sched, Duration{});
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(eventually([&] { return rx.size() == 1; }));
  auto f = *rx.try_recv();
  EXPECT_EQ(f.uuid, *id);
  EXPECT_EQ(f.executed_at, kStart);
  EXPECT_EQ(f.due, clock.steady_now());
  EXPECT_TRUE(list_jobs(sched).empty());
}

TEST_F(LoopTest, JobsFireAtTheirSlotsAndALateRescheduleFiresAtOnce) {
  auto rx = start();
  const auto t0 = clock.steady_now();
  const auto a = *schedule_in(sched, Duration::from_millis(100));
  const auto b = *schedule_in(sched, Duration::from_millis(110));  // joins a's slot
  // The deadline is the slot's time, not b's own t0 + 110 ms: the jobs are 10 ms apart, under the
  // 16 ms joining limit.
  ASSERT_TRUE(parked_until(t0 + 100ms));
  clock.advance(99ms);
  EXPECT_EQ(rx.size(), 0u);
  clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return rx.size() == 2; }));
  auto fired = drain(rx);
  ASSERT_EQ(fired.size(), 2u);
  // The order of firings inside one slot is not relied on, so the pair is sorted out by id first.
  if (fired[0].uuid != a) std::swap(fired[0], fired[1]);
  EXPECT_EQ(fired[0].uuid, a);
  EXPECT_EQ(fired[1].uuid, b);
  EXPECT_EQ(fired[0].executed_at, kStart + 100ms);
  EXPECT_EQ(fired[1].executed_at, kStart + 110ms) << "fired with a's slot, stamped with its own time";
  EXPECT_EQ(fired[1].due, t0 + 110ms);

  // Handled a whole period late: the next time (due + 100 ms) is now, so it fires at once.
  clock.advance(100ms);
  ASSERT_TRUE(reschedule(sched, fired[0], Duration::from_millis(100)).has_value());
  ASSERT_TRUE(eventually([&] { return rx.size() == 1; }));
  auto again = *rx.try_recv();
  EXPECT_EQ(again.uuid, a);
  EXPECT_EQ(again.due, t0 + 200ms);
  EXPECT_EQ(again.executed_at, kStart + 200ms);
  // Handled more than a period late: one period from now, the missed one is not replayed.
  clock.advance(150ms);
  // The clock stands at t0 + 350 ms (100 + 100 + 150) and the firing was due at t0 + 200 ms. The
  // next time in phase, 300 ms, has passed, so the new one is 350 + 100 = 450 ms.
  ASSERT_TRUE(reschedule(sched, again, Duration::from_millis(100)).has_value());
  ASSERT_TRUE(parked_until(t0 + 450ms));
  EXPECT_EQ(rx.size(), 0u);
}

TEST_F(LoopTest, NearEqualRatesShareSlotsYetKeepTheirPeriodsExactly) {
  // Rates close enough for the jobs to keep meeting in one another's slots: each firing may come
  // up to 16 ms off its own time, but the next one counts from that time, so nothing drifts.
  const std::vector<std::uint64_t> rates_ms = {100, 101, 103, 106, 110};
  auto rx = start();
  std::map<Uuid, std::uint64_t> rate;
  // The clock stands still here, so the jobs ask for t0 + 100 to t0 + 110 ms and land together in
  // the slot at t0 + 100 ms.
  for (auto r : rates_ms) rate[*schedule_in(sched, Duration::from_millis(r))] = r;
  std::map<Uuid, std::vector<SteadyTime>> fired_at;
  bool shared = false;
  for (int pass = 0; pass < 600; ++pass) {
    // The count stays at five because the previous pass rescheduled what it drained. A listed pair
    // starts with the slot time, and the front of the list is taken as the earliest slot.
    const auto listed = list_jobs(sched);
    ASSERT_EQ(listed.size(), rates_ms.size());
    const auto at = listed.front().first;
    const auto due = static_cast<std::size_t>(
        std::count_if(listed.begin(), listed.end(), [&](const auto& e) { return e.first == at; }));
    shared = shared || due > 1;
    ASSERT_TRUE(parked_until(at));
    clock.advance(at - clock.steady_now());
    ASSERT_TRUE(eventually([&] { return rx.size() == due; }));
    for (const auto& f : drain(rx)) {
      fired_at[f.uuid].push_back(clock.steady_now());
      // The next time counts from the firing's own due time. The 110 ms job first fires at 100 ms
      // but then asks for 110 + 110 = 220 ms; counting from the slot would give 210 ms, and such
      // errors would add up.
      ASSERT_TRUE(reschedule(sched, f, Duration::from_millis(rate.at(f.uuid))).has_value());
    }
  }
  EXPECT_TRUE(shared) << "the rates met in shared slots";
  for (const auto& [id, times] : fired_at) {
    const auto r = rate.at(id);
    ASSERT_GE(times.size(), 100u) << r;
    const auto n = static_cast<std::int64_t>(times.size() - 1);
    // Every firing lies less than 16 ms from its own ideal time, so the whole run can stray by
    // less than two windows however many periods it spans.
    const auto span = times.back() - times.front();
    const auto ideal = std::chrono::milliseconds(r) * n;
    EXPECT_LT(std::chrono::abs(span - ideal), 32ms) << "rate " << r << " over " << n << " periods";
  }
}

TEST_F(LoopTest, AnHourLongStallGivesOneFiringPerJobNotThousands) {
  auto rx = start();
  const auto t0 = clock.steady_now();
  constexpr std::size_t kJobs = 20;
  // Times of 100 to 119 ms make two slots: 100 to 115 ms share the first, while 116 ms, exactly 16
  // ms away, opens a second that 117 to 119 ms join.
  for (std::size_t i = 0; i < kJobs; ++i) ASSERT_TRUE(schedule_in(sched, Duration::from_millis(100 + i)).has_value());
  ASSERT_TRUE(parked_until(t0 + 100ms));

  clock.advance(1h);  // the machine slept, both clocks moved
  ASSERT_TRUE(eventually([&] { return rx.size() == kJobs; }));
  // An hour spans 36,000 periods of 100 ms. The due times are far more than one period behind, so
  // the jobs count from the present and meet in one slot at now + 100 ms.
  for (const auto& f : drain(rx)) ASSERT_TRUE(reschedule(sched, f, Duration::from_millis(100)).has_value());
  const auto now = clock.steady_now();
  ASSERT_TRUE(parked_until(now + 100ms));
  EXPECT_EQ(rx.size(), 0u) << "missed periods are not replayed";
  EXPECT_EQ(list_jobs(sched).size(), kJobs);

  clock.advance(100ms);
  ASSERT_TRUE(eventually([&] { return rx.size() == kJobs; }));
}

TEST_F(LoopTest, AWallClockStepNeitherStallsNorFloods) {
  auto rx = start();
  const auto t0 = clock.steady_now();
  ASSERT_TRUE(schedule_in(sched, Duration::from_millis(100)).has_value());
  ASSERT_TRUE(parked_until(t0 + 100ms));
  // Moves the wall clock alone. The deadline is on the steady clock, so it must still be reached
  // after 100 ms and not an hour later.
  clock.set(kStart - 1h);  // stepped back
  clock.advance(100ms);
  ASSERT_TRUE(eventually([&] { return rx.size() == 1; }));
  auto f = *rx.try_recv();
  EXPECT_EQ(f.executed_at, kStart - 1h + 100ms) << "stamped with the wall clock as it now reads";
  clock.set(kStart + 1h);  // and forward
  // Counts from the steady due time, t0 + 100 ms, so the next is t0 + 200 ms whatever the wall
  // clock did in between.
  ASSERT_TRUE(reschedule(sched, f, Duration::from_millis(100)).has_value());
  ASSERT_TRUE(parked_until(t0 + 200ms));
  EXPECT_EQ(rx.size(), 0u);
  clock.advance(100ms);
  ASSERT_TRUE(eventually([&] { return rx.size() == 1; }));
}

TEST_F(LoopTest, ADroppedReceiverKeepsTheLoopGoing) {
  {
    auto rx = start();
  }
  const auto t0 = clock.steady_now();
  ASSERT_TRUE(schedule_in(sched, Duration::from_millis(10)).has_value());
  ASSERT_TRUE(schedule_in(sched, Duration::from_millis(50)).has_value());
  ASSERT_TRUE(parked_until(t0 + 10ms));
  clock.advance(10ms);
  ASSERT_TRUE(parked_until(t0 + 50ms)) << "the first firing was dropped and the loop waits for the next";
  clock.advance(40ms);
  // With the receiver gone a firing is discarded, not put back for a retry as it is when the
  // channel is full.
  ASSERT_TRUE(eventually([&] { return list_jobs(sched).empty(); }));
  ASSERT_TRUE(schedule_in(sched, Duration::from_millis(5)).has_value());
  EXPECT_TRUE(parked_until(t0 + 55ms));
}

TEST_F(LoopTest, AFiringThatFindsNoRoomIsRetriedOnePeriodOn) {
  std::mutex m;
  std::vector<JobData> warned;
  // The hook is called from the loop's side while the test reads the list on its own thread, hence
  // the mutex around both uses.
  set_undelivered_hook(sched, [&](const JobData& j) {
    std::lock_guard lk(m);
    warned.push_back(j);
  });
  // Room for one firing while two jobs fall due in the same slot, so one of them cannot be
  // delivered.
  auto rx = start(1);
  const auto t0 = clock.steady_now();
  const auto a = *schedule_in(sched, Duration::from_millis(100));
  const auto b = *schedule_in(sched, Duration::from_millis(100));
  ASSERT_TRUE(parked_until(t0 + 100ms));
  clock.advance(100ms);
  ASSERT_TRUE(parked_until(t0 + 200ms)) << "the one without room waits one period";
  auto first = drain(rx);
  ASSERT_EQ(first.size(), 1u);
  const auto retried = first[0].uuid == a ? b : a;
  {
    std::lock_guard lk(m);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].uuid, retried);
  }
  clock.advance(100ms);
  ASSERT_TRUE(eventually([&] { return rx.size() == 1; }));
  auto second = *rx.try_recv();
  EXPECT_EQ(second.uuid, retried);
  EXPECT_EQ(second.due, t0 + 200ms);
}

TEST_F(LoopTest, RemovedJobsAndJobsAfterStopNeverFire) {
  auto rx = start();
  const auto t0 = clock.steady_now();
  const auto gone = *schedule_in(sched, Duration::from_millis(10));
  ASSERT_TRUE(schedule_in(sched, Duration::from_millis(30)).has_value());
  ASSERT_TRUE(parked_until(t0 + 10ms));
  remove_job(sched, gone);
  clock.advance(10ms);  // wakes for a slot that is gone: nothing due
  ASSERT_TRUE(parked_until(t0 + 30ms));
  EXPECT_EQ(rx.size(), 0u);

  stop_job_scheduler(sched);
  // A zero duration would fire at once if the loop still ran, so a loop that failed to stop would
  // show up as a received firing.
  auto late = schedule_in(sched, Duration{});
  EXPECT_TRUE(late.has_value()) << "scheduling still works";
  clock.advance(1h);
  // The result has two layers: the outer has no value if the wait timed out, the inner has none if
  // the channel closed. The timeout keeps a loop that does not stop from hanging the test.
  auto end = runtime.block_on(rt::timeout(10s, rx.recv()));
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value()) << "the channel ends, with nothing in it";
  EXPECT_EQ(list_jobs(sched).size(), 2u) << "the jobs stay in their slots";
  clear_jobs(sched);
  EXPECT_TRUE(list_jobs(sched).empty());
}

TEST(JobSchedulerRelease, TheLastCopyStopsTheLoop) {
  rt::ManualClock clock;
  rt::Runtime runtime{2};
  // Declared outside the block so that the receiver outlives both handles; holding it must not
  // keep the loop alive.
  std::optional<rt::Receiver<JobData>> rx;
  {
    auto sched = new_job_scheduler(clock);
    auto copy = sched;
    rx.emplace(std::move(start_job_scheduler(copy, runtime.executor())).value());
    ASSERT_TRUE(schedule_in(sched, Duration::from_millis(10)).has_value());
  }
  // Well past the job's 10 ms, so a surviving loop would deliver a firing instead of the end of
  // the channel.
  clock.advance(1s);
  auto end = runtime.block_on(rt::timeout(10s, rx->recv()));
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST(JobSchedulerAdd, OverflowingDurationsAreRefusedAndChangeNothing) {
  rt::ManualClock clock;
  auto sched = new_job_scheduler(clock);
  // About 9.2e15 seconds, while a steady clock of 64-bit nanoseconds spans about 9.2e9.
  const Duration huge{9223372036854775ull, 807000001};
  auto r = schedule_in(sched, huge);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, JobSchedulerError::Kind::AddFailed);
  ASSERT_TRUE(r.error().job.has_value());
  EXPECT_FALSE(r.error().job->executed_at.has_value());

  JobData firing{kStart, Uuid::new_v4(), clock.steady_now()};
  auto back = reschedule(sched, firing, huge);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error(), JobSchedulerError::add_failed(firing));
  EXPECT_TRUE(list_jobs(sched).empty());

  // A job that never fired counts from now.
  clock.advance(5s);
  // Without a due time there is no phase to keep, so the next time is the present plus 100 ms, and
  // the job is stored unchanged.
  JobData never{std::nullopt, Uuid::new_v4(), std::nullopt};
  ASSERT_TRUE(reschedule(sched, never, Duration::from_millis(100)).has_value());
  auto listed = list_jobs(sched);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, clock.steady_now() + 100ms);
  EXPECT_EQ(listed[0].second, never);
}
