// The polling scheduler on a manual clock, with a stand-in for the read-request handler's mailbox.
#include <gtest/gtest.h>

#include <algorithm>

#include "logger/capture.hpp"
#include "runtime/runtime.hpp"
#include "scheduler.hpp"
#include "support/core.hpp"
#include "support/runtime.hpp"

using namespace std::chrono_literals;
using namespace morvane;
using scheduler::Add;
using scheduler::Remove;
using tag::Tag;

namespace {

using test::eventually;

Tag tag_at(const std::string& id, uint64_t rate_ms, const device::SharedDevice& dev) {
  return test::single_tag(dev, id, id, tag::DataType::Int32, rate_ms);
}

using test::tag_list;

std::vector<std::string> ids(const block_manager::TagList& l) {
  std::vector<std::string> out;
  for (const auto& t : *l) out.push_back(t.id);
  std::sort(out.begin(), out.end());
  return out;
}

struct SchedulerTest : ::testing::Test {
  log::ScopedCapture cap;
  rt::ManualClock clock;  // outlives the runtime
  rt::Runtime runtime{2};
  jobs::JobScheduler js = jobs::new_job_scheduler(clock);
  std::pair<rt::Sender<block_manager::TagList>, rt::Receiver<block_manager::TagList>> reads =
      rt::channel<block_manager::TagList>(read_request::kReadRequestMailbox);
  scheduler::SchedulerHandle handle =
      scheduler::spawn_scheduler(runtime.executor(), js, read_request::ReadRequestHandle(reads.first, {}));
  device::SharedDevice dev = test::make_device();
  std::chrono::steady_clock::time_point t0 = clock.steady_now();

  void send(scheduler::SchedulerMessage m) { ASSERT_TRUE(runtime.block_on(handle.send(std::move(m))).has_value()); }
  std::size_t jobs_now() { return jobs::list_jobs(js).size(); }
  bool jobs_become(std::size_t n) {
    return eventually([&] { return jobs_now() == n; });
  }
  // Every list the scheduler has sent once `n` are there.
  std::vector<std::vector<std::string>> lists(std::size_t n) {
    EXPECT_TRUE(eventually([&] { return reads.second.size() >= n; }));
    std::vector<std::vector<std::string>> out;
    while (auto l = reads.second.try_recv()) out.push_back(ids(*l));
    std::sort(out.begin(), out.end());
    return out;
  }
  // The job scheduler's loop sleeps until `at` again: every firing due before it was handled.
  bool settled_until(std::chrono::steady_clock::time_point at) {
    return eventually([&] { return clock.next_deadline() == at; });
  }

  ~SchedulerTest() override { handle.abort(); }
};

using Lists = std::vector<std::vector<std::string>>;

}  // namespace

TEST_F(SchedulerTest, OneJobPerRateOfAnAddEachRepeatingAtItsRate) {
  send(Add{tag_list({tag_at("a", 1000, dev), tag_at("b", 500, dev), tag_at("c", 1000, dev)})});
  ASSERT_TRUE(jobs_become(2));
  ASSERT_TRUE(settled_until(t0 + 500ms));
  clock.advance(500ms);
  EXPECT_EQ(lists(1), (Lists{{"b"}}));
  ASSERT_TRUE(settled_until(t0 + 1000ms));
  clock.advance(500ms);
  EXPECT_EQ(lists(2), (Lists{{"a", "c"}, {"b"}}));
  ASSERT_TRUE(settled_until(t0 + 1500ms));
  EXPECT_EQ(reads.second.size(), 0u);
  EXPECT_TRUE(cap.contains("Add([" + tag::debug_tag(tag_at("a", 1000, dev)) + ", " +
                           tag::debug_tag(tag_at("b", 500, dev)) + ", " + tag::debug_tag(tag_at("c", 1000, dev)) +
                           "])"));
}

TEST_F(SchedulerTest, TwoAddsAtOneRateAreTwoJobsFiringOnOnePass) {
  send(Add{tag_list({tag_at("a", 1000, dev)})});
  ASSERT_TRUE(jobs_become(1));
  clock.advance(10ms);  // within the slot window of the first
  send(Add{tag_list({tag_at("b", 1000, dev)})});
  ASSERT_TRUE(jobs_become(2));
  ASSERT_TRUE(settled_until(t0 + 1000ms));
  EXPECT_EQ(jobs::list_jobs(js)[0].first, jobs::list_jobs(js)[1].first) << "one slot";
  clock.advance(990ms);
  EXPECT_EQ(lists(2), (Lists{{"a"}, {"b"}}));
  EXPECT_EQ(cap.count("Added [" + tag::debug_tag(tag_at("a", 1000, dev)) + "]"), 1u);
}

TEST_F(SchedulerTest, RemovingTheLastTagOfAJobStopsIt) {
  send(Add{tag_list({tag_at("a", 100, dev), tag_at("b", 100, dev)})});
  ASSERT_TRUE(jobs_become(1));
  send(Remove{tag_list({tag_at("a", 100, dev), tag_at("never", 100, dev)})});
  ASSERT_TRUE(cap.wait_for("Error removing tag, job doesnt exist"));
  auto warns = cap.events();
  auto w = std::find_if(warns.begin(), warns.end(),
                        [](const auto& e) { return e.message == "Error removing tag, job doesnt exist"; });
  EXPECT_EQ(w->field("tag"), tag::debug_tag(tag_at("never", 100, dev)));
  const auto removed = std::find_if(warns.begin(), warns.end(), [&](const auto& e) {
    return e.message == "Removed tag " + tag::debug_tag(tag_at("a", 100, dev));
  });
  EXPECT_TRUE(removed < w) << "each tag is handled in the message's order";
  ASSERT_TRUE(settled_until(t0 + 100ms));
  clock.advance(100ms);
  EXPECT_EQ(lists(1), (Lists{{"b"}})) << "the job keeps its schedule with what is left";

  send(Remove{tag_list({tag_at("b", 100, dev)})});
  ASSERT_TRUE(cap.wait_for("Removed job"));
  EXPECT_TRUE(jobs_become(0));  // the job leaves the jobs' table just after the line
  clock.advance(1s);
  send(Add{tag_list({tag_at("c", 50, dev)})});  // the loop is still alive
  ASSERT_TRUE(settled_until(clock.steady_now() + 50ms));
  EXPECT_EQ(reads.second.size(), 0u) << "the removed job never fired again";
}

TEST_F(SchedulerTest, AFiringOfAJobItDoesNotKnowIsWarnedAndDropped) {
  send(Add{tag_list({tag_at("a", 100, dev)})});
  ASSERT_TRUE(jobs_become(1));
  // A job in the shared job scheduler that the polling scheduler never made.
  const jobs::JobData stray{std::nullopt, jobs::Uuid::new_v4()};
  ASSERT_TRUE(jobs::reschedule(js, stray, jobs::Duration::from_millis(100)).has_value());
  ASSERT_TRUE(settled_until(t0 + 100ms));
  clock.advance(100ms);
  ASSERT_TRUE(cap.wait_for("Cannot find job"));
  auto evs = cap.events();
  auto w = std::find_if(evs.begin(), evs.end(), [](const auto& e) { return e.message == "Cannot find job"; });
  EXPECT_EQ(w->level, log::Level::Warn);
  EXPECT_EQ(w->field("job"), stray.uuid.to_string());
  EXPECT_EQ(lists(1), (Lists{{"a"}})) << "only the known job reads anything";
  EXPECT_TRUE(jobs_become(1)) << "the stray job is not scheduled again";
}

TEST_F(SchedulerTest, ATagAddedTwiceIsPolledByTheNewerJobAlone) {
  const auto a = tag_at("a", 100, dev);
  send(Add{tag_list({a, tag_at("b", 100, dev)})});
  ASSERT_TRUE(jobs_become(1));
  clock.advance(50ms);
  send(Add{tag_list({a, a})});
  ASSERT_TRUE(cap.wait_for("Added [" + tag::debug_tag(a) + "]")) << "listed twice, kept once";
  ASSERT_TRUE(jobs_become(2));
  ASSERT_TRUE(settled_until(t0 + 100ms));
  clock.advance(50ms);
  EXPECT_EQ(lists(1), (Lists{{"b"}})) << "the older job no longer reads it";
  ASSERT_TRUE(settled_until(t0 + 150ms));
  clock.advance(50ms);
  EXPECT_EQ(lists(1), (Lists{{"a"}}));

  send(Remove{tag_list({a})});
  ASSERT_TRUE(cap.wait_for("Removed job"));
  send(Remove{tag_list({a})});
  ASSERT_TRUE(cap.wait_for("Error removing tag, job doesnt exist"));
  ASSERT_TRUE(settled_until(t0 + 200ms));
  clock.advance(100ms);
  EXPECT_EQ(lists(1), (Lists{{"b"}}));
  ASSERT_TRUE(settled_until(t0 + 300ms));
  EXPECT_EQ(reads.second.size(), 0u) << "a is polled by nobody once removed";
}

// Neither a zero rate nor a name libplctag cannot be given is polled.
TEST_F(SchedulerTest, ARateOfZeroAndARefusedNameAreRefused) {
  send(Add{tag_list({tag_at("zero", 0, dev), test::single_tag(dev, "amp", "A&name=B", tag::DataType::Int32, 100),
                     test::single_tag(dev, "nul", std::string("A\0B", 3), tag::DataType::Int32, 100),
                     tag_at("a", 100, dev)})});
  ASSERT_TRUE(cap.wait_for("Error adding tags to scheduler"));
  ASSERT_TRUE(jobs_become(1));
  ASSERT_TRUE(settled_until(t0 + 100ms));
  EXPECT_EQ(reads.second.size(), 0u);
  clock.advance(100ms);
  EXPECT_EQ(lists(1), (Lists{{"a"}}));
}
