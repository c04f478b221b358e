// The scheduler's pure steps: slot joining, time arithmetic, removal, due passes, next times.
#include <gtest/gtest.h>

#include <set>

#include "jobs/scheduler.hpp"

using namespace std::chrono_literals;
using namespace morvane::jobs;

namespace {

// Lies 1000 s after the clock's epoch, so the negative offsets below stay well inside its range,
// while adding the clock's full span overflows.
const SteadyTime kT = SteadyTime{} + 1000s;

// A job that has not fired yet has no stamp and no due time. The new id keeps jobs made here
// distinct as slot keys.
JobData fresh() { return JobData{std::nullopt, Uuid::new_v4(), std::nullopt}; }

std::vector<SteadyTime> slot_times(const Slots& s) {
  std::vector<SteadyTime> out;
  for (const auto& [t, slot] : s) out.push_back(t);
  return out;
}

}  // namespace

TEST(SlotsTest, AJobJoinsTheEarliestSlotLessThanSixteenMillisecondsAway) {
  struct Case {
    const char* what;
    std::vector<std::chrono::nanoseconds> existing;  // slot offsets from kT
    std::chrono::nanoseconds ask;                    // the job's time, from kT
    std::chrono::nanoseconds joined;                 // slot it lands in, from kT
    std::size_t slots_after;
  };
  const Case cases[] = {
      {"15.9 ms later joins", {0ms}, 15'900us, 0ms, 1},
      {"16 ms later is a slot of its own", {0ms}, 16ms, 16ms, 2},
      {"15.9 ms earlier joins", {0ms}, -15'900us, 0ms, 1},
      {"16 ms earlier is a slot of its own", {0ms}, -16ms, -16ms, 2},
      {"just under 16 ms (15.999999 ms) joins", {0ms}, 15'999'999ns, 0ms, 1},
      {"earliest of two candidates, not the nearest", {-10ms, 5ms}, 0ms, -10ms, 2},
      {"t - 15 ms wins over t + 3 ms", {-15ms, 3ms}, 0ms, -15ms, 2},
      {"t - 16 ms does not qualify, t + 3 ms does", {-16ms, 3ms}, 0ms, 3ms, 2},
      {"exactly on a slot", {0ms, 40ms}, 40ms, 40ms, 2},
      {"between two far slots", {-100ms, 100ms}, 0ms, 0ms, 3},
  };
  for (const auto& c : cases) {
    Slots slots;
    // Slots are written directly because insert_job would merge those under 16 ms apart: 5 ms
    // would join -10 ms, and the case with two candidates could not be set up.
    for (auto o : c.existing) slots[kT + o].emplace(fresh(), SlotEntry{kT + o, Duration{}});
    const auto job = fresh();
    EXPECT_EQ(insert_job(slots, kT + c.ask, job, Duration::from_millis(100)), kT + c.joined) << c.what;
    EXPECT_EQ(slots.size(), c.slots_after) << c.what;
    ASSERT_TRUE(slots.count(kT + c.joined)) << c.what;
    ASSERT_TRUE(slots.at(kT + c.joined).count(job)) << c.what;
    // Joining changes when a job fires, not what it asked for. The kept due time is the base for
    // its stamp and its next period, so its rate does not drift.
    EXPECT_EQ(slots.at(kT + c.joined).at(job).due, kT + c.ask) << c.what << ": the job keeps its own time";
  }
}

TEST(SlotsTest, AnEqualJobIsKeptOnceAndADifferentFiringOfItTwice) {
  Slots slots;
  JobData firing{UtcTime{} + 5s, Uuid::new_v4(), kT};
  insert_job(slots, kT + 100ms, firing, Duration::from_millis(100));
  // 105 ms is within reach of the slot at 100 ms and the key is already there, so the slot still
  // holds one entry.
  insert_job(slots, kT + 105ms, firing, Duration::from_millis(100));
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots.begin()->second.size(), 1u);
  JobData older = firing;
  // The same id with another stamp and due time makes a different key, so both firings of the job
  // can wait in one slot.
  older.executed_at = UtcTime{} + 4s;
  older.due = kT - 100ms;
  insert_job(slots, kT + 101ms, older, Duration::from_millis(100));
  EXPECT_EQ(slots.begin()->second.size(), 2u);
}

// Both functions must return no value instead of a wrapped time. UINT64_MAX seconds would already
// overflow when converted to 64-bit nanoseconds, so the check has to cover the conversion as well
// as the sum.
TEST(SlotsTest, TimeArithmeticRefusesWhatLeavesTheClock) {
  struct Case {
    Duration d;
    bool fits;
  };
  const Case cases[] = {
      {Duration{0, 0}, true},
      {Duration::from_millis(100), true},
      {Duration{86400ull * 365 * 100, 999'999'999}, true},  // a century
      {Duration{9223372036854775ull, 807000001}, false},
      {Duration{9223372036854775ull, 0}, false},
      {Duration{UINT64_MAX, 999'999'999}, false},
      {Duration{9223372036ull, 854775807}, false},  // the clock's whole range, from a base after its epoch
  };
  for (const auto& c : cases) {
    EXPECT_EQ(add_duration(kT, c.d).has_value(), c.fits) << c.d.secs << "s " << c.d.nanos << "ns";
    EXPECT_EQ(next_due(kT, c.d, kT).has_value(), c.fits) << c.d.secs << "s " << c.d.nanos << "ns";
  }
  EXPECT_EQ(add_duration(kT, Duration{1, 500'000'000}), kT + 1500ms);
}

TEST(SlotsTest, RemoveTakesEveryCopyOfAJobAndIgnoresUnknownIds) {
  Slots slots;
  const auto keep = fresh();
  auto gone = fresh();
  insert_job(slots, kT, keep, Duration{});
  insert_job(slots, kT, gone, Duration{});
  // With a stamp and due time set this is a second key under the same id, and 500 ms puts it in a
  // slot of its own.
  gone.executed_at = UtcTime{} + 1s;
  gone.due = kT;
  insert_job(slots, kT + 500ms, gone, Duration{});  // a later copy, alone in its slot

  remove_job(slots, Uuid::new_v4());
  EXPECT_EQ(slot_times(slots), (std::vector<SteadyTime>{kT, kT + 500ms})) << "unknown id: nothing changes";

  // Removal goes by id, not by equality, so it finds both copies. The slot at kT survives because
  // another job is still in it.
  remove_job(slots, gone.uuid);
  EXPECT_EQ(slot_times(slots), std::vector<SteadyTime>{kT}) << "the emptied slot goes";
  ASSERT_EQ(slots.at(kT).size(), 1u);
  EXPECT_EQ(slots.at(kT).begin()->first, keep);
}

TEST(SlotsTest, APassTakesTheDueSlotsAndStampsEachFiringWithItsDueTime) {
  Slots slots;
  const auto now_job = fresh();    // zero duration: due at once
  const auto early_job = fresh();  // due 30 ms ago
  const auto later_job = fresh();
  const auto joined_job = fresh();  // asked for 12 ms after now, joined the slot due now
  slots[kT].emplace(now_job, SlotEntry{kT, Duration{}});
  slots[kT - 30ms].emplace(early_job, SlotEntry{kT - 30ms, Duration::from_millis(10)});
  // Set directly, since insert_job would merge a time 1 ns after kT into the slot at kT. It marks
  // the edge of the pass: slots up to and including kT are due, this one is not.
  slots[kT + 1ns].emplace(later_job, SlotEntry{kT + 1ns, Duration{}});
  const UtcTime wall = UtcTime{} + 1'700'000'000s;
  // The slots at kT and kT + 1 ns are both in reach; the earlier one wins.
  insert_job(slots, kT + 12ms, joined_job, Duration::from_millis(20));

  // A stamp is the wall time shifted by the distance from the present to the due time: 30 ms late
  // gives wall - 30 ms, and the joined job, 12 ms early, gives wall + 12 ms.
  auto pass = pop_due_jobs(slots, kT, wall);
  ASSERT_EQ(pass.firings.size(), 3u);
  EXPECT_EQ(pass.firings[0].job.uuid, early_job.uuid) << "slots in ascending time";
  EXPECT_EQ(pass.firings[0].job.executed_at, wall - 30ms);
  EXPECT_EQ(pass.firings[0].job.due, kT - 30ms);
  EXPECT_EQ(pass.firings[0].period, Duration::from_millis(10));
  for (std::size_t i = 1; i < 3; ++i) {
    const auto& f = pass.firings[i].job;
    if (f.uuid == now_job.uuid) {
      EXPECT_EQ(f.executed_at, wall);
      EXPECT_EQ(f.due, kT);
    } else {
      EXPECT_EQ(f.uuid, joined_job.uuid);
      EXPECT_EQ(f.executed_at, wall + 12ms) << "fires with its slot, stamped with its own time";
      EXPECT_EQ(f.due, kT + 12ms);
      EXPECT_EQ(pass.firings[i].period, Duration::from_millis(20));
    }
  }
  // The earliest slot left over, where the next pass is due. It is empty once no slot remains, as
  // the last pass below shows.
  EXPECT_EQ(pass.next, kT + 1ns);
  EXPECT_EQ(slots.size(), 1u);

  EXPECT_TRUE(pop_due_jobs(slots, kT, wall).firings.empty()) << "a job fires once per scheduling";
  auto last = pop_due_jobs(slots, kT + 1ns, wall);
  EXPECT_EQ(last.firings.size(), 1u);
  EXPECT_FALSE(last.next.has_value());
}

// Up to and including one period late, the next time is due + period; beyond that it is now +
// period. Handled 100 ms late, a 100 ms job is due again at once; at 101 ms it gets 101 + 100 =
// 201 ms.
TEST(SlotsTest, TheNextTimeKeepsItsPhaseUnlessAWholePeriodWasMissed) {
  const auto p = Duration::from_millis(100);
  struct Case {
    const char* what;
    std::chrono::milliseconds handled;  // now, from the firing's due time
    std::chrono::milliseconds next;     // the next due time, from the firing's due time
  };
  const Case cases[] = {
      {"on time", 0ms, 100ms},
      {"half a period late", 50ms, 100ms},
      {"exactly one period late: once more at once", 100ms, 100ms},
      {"a little more than one period late: from now", 101ms, 201ms},
      {"one and a half periods late: from now", 150ms, 250ms},
      {"two periods late: from now", 200ms, 300ms},
      {"an hour late: from now", 3'600'000ms, 3'600'100ms},
  };
  for (const auto& c : cases) EXPECT_EQ(next_due(kT, p, kT + c.handled), kT + c.next) << c.what;
}

TEST(JobDataTest, DebugFormsAndErrorTexts) {
  Uuid u;
  // 17 is 0x11, so byte i prints as its hex digit twice, and a misplaced byte shows in the text.
  for (std::size_t i = 0; i < 16; ++i) u.bytes[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(u.to_string(), "00112233-4455-6677-8899-aabbccddeeff");
  JobData j{std::nullopt, u, std::nullopt};
  EXPECT_EQ(debug_job_data(j), "JobData { executed_at: None, uuid: 00112233-4455-6677-8899-aabbccddeeff }");
  using namespace std::chrono;
  // The 250 ms must appear as nine fractional digits, with no zone suffix after them.
  j.executed_at = sys_days{2024y / 5 / 1} + 12h + 250ms;
  EXPECT_EQ(debug_job_data(j),
            "JobData { executed_at: Some(2024-05-01T12:00:00.250000000), uuid: 00112233-4455-6677-8899-aabbccddeeff }");
  EXPECT_EQ(JobSchedulerError::add_failed(j).to_string(),
            "The job with uid JobData { executed_at: Some(2024-05-01T12:00:00.250000000), uuid: "
            "00112233-4455-6677-8899-aabbccddeeff } cannot be added in scheduled jobs.");
  EXPECT_EQ(JobSchedulerError::not_found(JobData{std::nullopt, u, std::nullopt}).to_string(),
            "The job with uid JobData { executed_at: None, uuid: 00112233-4455-6677-8899-aabbccddeeff } cannot be "
            "found in scheduled jobs.");
  EXPECT_EQ(JobSchedulerError::init_failed().to_string(), "Scheduler failed initializing.");
  EXPECT_EQ(JobSchedulerError::unknown().to_string(), "Unknown error.");
}

TEST(JobDataTest, NewIdsAreVersionFourAndDistinct) {
  std::set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto u = Uuid::new_v4();
    const auto s = u.to_string();
    ASSERT_EQ(s.size(), 36u);
    // Position 14 follows two groups and two hyphens (8 + 1 + 4 + 1) and holds the version.
    // Position 19 opens the fourth group, whose top two bits are 10, which leaves 8, 9, a or b.
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 1000u);
}
