// The reload loops: what each component receives for a tag-model change, and in which order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logger/capture.hpp"
#include "runtime/runtime.hpp"
#include "support/core.hpp"
#include "tarvik_v1/config_reload.hpp"

using namespace std::chrono_literals;
using namespace morvane;
using tarvik_v1::ConfigReload;
using tarvik_v1::ModelTag;

namespace {

ModelTag model_tag(const std::string& path, const device::SharedDevice& dev, uint64_t rate = 1000,
                   const std::string& type = "int32") {
  return ModelTag{path, tag::TagConfig{"PLC1", "Var_" + path, type, rate, "single", std::nullopt}, dev};
}

tarvik_v1::ModelTagList tags(std::vector<ModelTag> v) { return tarvik_v1::make_model_tag_list(std::move(v)); }

// "Add[a@1000,b@1000]": kind, then each tag's id and rate in ms.
template <class Msg>
std::vector<std::string> received(rt::Receiver<Msg>& rx) {
  std::vector<std::string> out;
  while (auto m = rx.try_recv()) {
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (requires { k.tags; }) {
            std::string s = std::is_same_v<K, scheduler::Add> || std::is_same_v<K, write_request::Add> ||
                                    std::is_same_v<K, block_manager::Add>
                                ? "Add["
                                : "Remove[";
            for (std::size_t i = 0; i < k.tags->size(); ++i)
              s += (i ? "," : "") + (*k.tags)[i].id + "@" + std::to_string((*k.tags)[i].rate.as_millis());
            out.push_back(s + "]");
          } else {
            out.push_back("other");
          }
        },
        *m);
  }
  return out;
}

using Seen = std::vector<std::string>;

// The three loops, each on its own subscription, over stand-ins for the three mailboxes.
struct ReloadTest : ::testing::Test {
  log::ScopedCapture cap;
  rt::Runtime runtime{2};
  device::SharedDevice dev = test::make_device();

  std::pair<rt::Sender<scheduler::SchedulerMessage>, rt::Receiver<scheduler::SchedulerMessage>> sched =
      rt::channel<scheduler::SchedulerMessage>(10000);
  std::pair<rt::Sender<write_request::WriteRequestMessage>, rt::Receiver<write_request::WriteRequestMessage>> writes =
      rt::channel<write_request::WriteRequestMessage>(10000);
  std::pair<rt::Sender<block_manager::BlockManagerMessage>, rt::Receiver<block_manager::BlockManagerMessage>> blocks =
      rt::channel<block_manager::BlockManagerMessage>(10000);

  // Runs the three loops over these reloads to their end.
  void apply(const std::vector<ConfigReload>& reloads) {
    std::vector<rt::JoinHandle<void>> loops;
    auto run = [&](std::shared_ptr<tarvik_v1::ConfigReloadTarget> target) {
      auto [tx, rx] = rt::channel<ConfigReload>(100);
      for (const auto& r : reloads) ASSERT_EQ(tx.try_send(tarvik_v1::clone_config_reload(r)), rt::TrySend::Ok);
      loops.push_back(rt::spawn(runtime.executor(), tarvik_v1::config_reload_task(std::move(rx), std::move(target))));
    };
    run(tarvik_v1::reload_target(scheduler::SchedulerHandle(sched.first, {})));
    run(tarvik_v1::reload_target(write_request::WriteRequestHandle(writes.first, {})));
    run(tarvik_v1::reload_target(block_manager::BlockManagerHandle(blocks.first, {})));
    for (auto& l : loops) ASSERT_TRUE(l.blocking_join_for(10s).has_value()) << "a loop ends with its subscription";
  }
  // What each of the three received, which must be the same.
  Seen seen() {
    auto s = received(sched.second);
    EXPECT_EQ(received(writes.second), s);
    EXPECT_EQ(received(blocks.second), s);
    return s;
  }
};

}  // namespace

TEST_F(ReloadTest, FourEmptyListsSendNothing) {
  apply({ConfigReload{tags({}), tags({}), tags({}), tags({})}, ConfigReload{}});
  EXPECT_EQ(seen(), Seen{});
}

TEST_F(ReloadTest, TheFourStepsComeInTheirOrder) {
  apply({ConfigReload{tags({model_tag("c", dev), model_tag("d", dev)}), tags({model_tag("r", dev)}),
                      tags({model_tag("u", dev, 1000)}), tags({model_tag("u", dev, 500)})}});
  EXPECT_EQ(seen(), (Seen{"Add[c@1000,d@1000]", "Remove[r@1000]", "Remove[u@1000]", "Add[u@500]"}));
}

TEST_F(ReloadTest, AnInvalidTagIsLeftOutAndReportedOncePerComponent) {
  apply({ConfigReload{tags({model_tag("bad", dev, 1000, "Int16"), model_tag("zero", dev, 0)}), tags({}), tags({}),
                      tags({})}});
  EXPECT_EQ(seen(), Seen{"Add[]"}) << "an empty Add still goes out";
  for (const char* target : {"Morvane::scheduler", "Morvane::write_request", "Morvane::block_manager"}) {
    std::vector<std::pair<std::string, std::string>> errors;
    for (const auto& e : cap.events())
      if (e.target == target && e.level == log::Level::Error) errors.emplace_back(*e.message, e.field("tag"));
    EXPECT_EQ(errors, (std::vector<std::pair<std::string, std::string>>{
                          {"Error creating tag: Bad config: Unknown data type Int16", "bad"},
                          {"Error creating tag: Bad config: Rate 0 ms is not a polling rate", "zero"}}))
        << target;
  }
}

TEST_F(ReloadTest, TheSameModelAgainChangesNothing) {
  auto model = tags({model_tag("a", dev), model_tag("b", dev)});
  auto again = tags({model_tag("a", dev), model_tag("b", dev)});
  apply({ConfigReload{tags({}), tags({}), model, again}});
  EXPECT_EQ(seen(), Seen{}) << "no component drops and re-adds a tag that did not change";
}

TEST_F(ReloadTest, OnlyTheChangedTagsOfAnUpdateAreReplaced) {
  auto twin = std::make_shared<const device::Device>(*dev);  // equal by value counts as the same device
  auto other = [&] {
    device::Device d = *dev;
    d.retries = 7;
    return std::make_shared<const device::Device>(d);
  }();
  apply({ConfigReload{
      tags({}), tags({}),
      tags({model_tag("same", dev), model_tag("rate", dev, 1000), model_tag("twin", dev), model_tag("moved", dev),
            model_tag("broken", dev)}),
      tags({model_tag("same", dev), model_tag("rate", dev, 250), model_tag("twin", twin), model_tag("moved", other),
            model_tag("broken", dev, 1000, "nonsense")})}});
  EXPECT_EQ(seen(), (Seen{"Remove[rate@1000,moved@1000,broken@1000]", "Add[rate@250,moved@1000]"}))
      << "a new version that cannot be built still removes the old one";
  EXPECT_EQ(cap.count("Error creating tag: Bad config: Unknown data type nonsense"), 3u);
}

TEST_F(ReloadTest, AGoneComponentLosesItsMessagesAndTheLoopGoesOn) {
  { auto drop = std::move(blocks.second); }
  apply({ConfigReload{tags({model_tag("a", dev)}), tags({}), tags({}), tags({})},
         ConfigReload{tags({}), tags({model_tag("a", dev)}), tags({}), tags({})}});
  EXPECT_EQ(received(sched.second), (Seen{"Add[a@1000]", "Remove[a@1000]"}));
}
