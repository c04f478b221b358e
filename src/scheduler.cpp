#include "scheduler.hpp"

#include <fmt/format.h>

#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "logger/log.hpp"
#include "runtime/select.hpp"
#include "transport/attributes.hpp"

namespace morvane::scheduler {

namespace mlog = morvane::log;
using jobs::JobData;
using jobs::Uuid;
using tag::Tag;

namespace {

std::string debug_tags(const TagList& tags) {
  std::string s = "[";
  if (tags) {
    for (std::size_t i = 0; i < tags->size(); ++i) {
      if (i) s += ", ";
      s += tag::debug_tag((*tags)[i]);
    }
  }
  return s + "]";
}

struct Job {
  rt::Duration rate;
  TagList tags;
};

// The task's own state: no other task touches it.
class Polling {
 public:
  Polling(jobs::JobScheduler js, mlog::Span span) : js_(std::move(js)), span_(std::move(span)) {}

  void schedule_tags(const TagList& list) {
    if (!list) return;
    // Groups by rate in order of first appearance; a tag listed twice is kept once (equal tags
    // have equal rates, so one set serves every group).
    std::vector<std::pair<rt::Duration, std::vector<Tag>>> groups;
    std::map<std::pair<std::uint64_t, std::uint32_t>, std::size_t> group_of;
    std::unordered_set<Tag, tag::TagHash> seen;
    seen.reserve(list->size());
    for (const auto& t : *list) {
      // A name libplctag cannot be given has no block to read (the transport logs it): polling
      // it would only publish the same failure every period.
      if (transport::check_tag_name(t.plc_tag_name)) continue;
      if (!seen.insert(t).second) continue;
      auto [g, fresh] = group_of.try_emplace({t.rate.secs, t.rate.nanos}, groups.size());
      if (fresh) groups.emplace_back(t.rate, std::vector<Tag>{});
      groups[g->second].second.push_back(t);
    }
    std::vector<std::pair<Uuid, Job>> created;
    Drops drops;
    for (auto& [rate, tags] : groups) {
      if (rate == rt::Duration{}) {
        // A zero period would fire without pause.
        MV_WARN("Morvane::scheduler", span_, "Error adding tags to scheduler", mlog::field("reason", "rate is 0 ms"));
        continue;
      }
      auto id = jobs::schedule_in(js_, rate);
      if (!id) {
        MV_WARN("Morvane::scheduler", span_, "Error adding tags to scheduler");
        continue;
      }
      for (const auto& t : tags) {
        auto [it, fresh] = tag_index_.try_emplace(t, *id);
        if (!fresh) {
          // Added again: the newer job alone polls it.
          const auto old = std::exchange(it->second, *id);
          drops.add(old, t);
        }
      }
      created.emplace_back(*id, Job{rate, std::make_shared<const std::vector<Tag>>(std::move(tags))});
    }
    drop_from_jobs(drops);
    for (auto& [id, job] : created) {
      MV_TRACE("Morvane::scheduler", span_, "Added " + debug_tags(job.tags), mlog::field("job", id.to_string()));
      job_table_.insert_or_assign(id, std::move(job));
    }
  }

  void unschedule_tags(const TagList& list) {
    if (!list) return;
    Drops drops;
    for (const auto& t : *list) {
      auto it = tag_index_.find(t);
      if (it == tag_index_.end()) {
        MV_WARN("Morvane::scheduler", span_, "Error removing tag, job doesnt exist", mlog::field("tag", tag::debug_tag(t)));
        continue;
      }
      const auto id = it->second;
      tag_index_.erase(it);
      drops.add(id, t);
    }
    drop_from_jobs(drops);
  }

  // The tags to read for this firing, after the job was scheduled again; null when there is
  // nothing to send.
  TagList on_firing(const JobData& firing) {
    auto it = job_table_.find(firing.uuid);
    if (it == job_table_.end()) {
      MV_WARN("Morvane::scheduler", span_, "Cannot find job", mlog::field("job", firing.uuid.to_string()));
      return nullptr;
    }
    auto again = jobs::reschedule(js_, firing, it->second.rate);
    if (!again) {
      MV_WARN("Morvane::scheduler", span_, fmt::format("Error rescheduling job: {}", again.error().to_string()),
              mlog::field("job", firing.uuid.to_string()), mlog::field("rate", it->second.rate.as_millis()));
      return nullptr;
    }
    return it->second.tags;
  }

 private:
  // Tags to take out of their jobs, per job in order of first mention: each job is rebuilt once
  // per message, not once per tag.
  struct Drops {
    std::vector<Uuid> order;
    std::unordered_map<Uuid, std::vector<Tag>, jobs::UuidHash> tags;
    void add(const Uuid& id, const Tag& t) {
      auto [it, fresh] = tags.try_emplace(id);
      if (fresh) order.push_back(id);
      it->second.push_back(t);
    }
  };

  // A job left without tags is removed.
  void drop_from_jobs(const Drops& drops) {
    for (const auto& id : drops.order) {
      const auto& gone_list = drops.tags.at(id);
      auto it = job_table_.find(id);
      if (it == job_table_.end()) continue;
      const std::unordered_set<Tag, tag::TagHash> gone(gone_list.begin(), gone_list.end());
      std::vector<Tag> rest;
      rest.reserve(it->second.tags->size());
      for (const auto& x : *it->second.tags)
        if (!gone.contains(x)) rest.push_back(x);
      for (const auto& t : gone_list)
        MV_TRACE("Morvane::scheduler", span_, "Removed tag " + tag::debug_tag(t), mlog::field("job", id.to_string()));
      if (!rest.empty()) {
        it->second.tags = std::make_shared<const std::vector<Tag>>(std::move(rest));
        continue;
      }
      job_table_.erase(it);
      MV_TRACE("Morvane::scheduler", span_, "Removed job", mlog::field("job", id.to_string()));
      jobs::remove_job(js_, id);
    }
  }

  jobs::JobScheduler js_;
  mlog::Span span_;
  std::unordered_map<Uuid, Job, jobs::UuidHash> job_table_;
  std::unordered_map<Tag, Uuid, tag::TagHash> tag_index_;
};

asio::awaitable<void> scheduler_task(asio::any_io_executor ex, jobs::JobScheduler js, ReadRequestHandle read_request,
                                     rt::Receiver<SchedulerMessage> rx) {
  const auto span = MV_INFO_SPAN("Morvane::scheduler", mlog::no_span, "Scheduler");
  auto started = jobs::start_job_scheduler(js, ex);
  if (!started) {
    MV_ERROR("Morvane::scheduler", span, fmt::format("Scheduler initialization error: {}", started.error().to_string()));
    co_return;
  }
  auto firings = std::move(started).value();
  jobs::set_undelivered_hook(js, [span](const JobData& j) {
    MV_WARN("Morvane::scheduler", span, "Firing channel full, job rescheduled", mlog::field("job", j.uuid.to_string()));
  });
  Polling state(js, span);
  while (auto input = co_await rt::select_live(rx, firings)) {
    if (auto* msg = std::get_if<0>(&*input)) {
      if (MV_ENABLED("Morvane::scheduler", mlog::Level::Trace))
        MV_TRACE("Morvane::scheduler", span, debug_scheduler_message(*msg));
      if (auto* add = std::get_if<Add>(msg)) {
        state.schedule_tags(add->tags);
      } else {
        state.unschedule_tags(std::get<Remove>(*msg).tags);
      }
      continue;
    }
    const auto& firing = std::get<1>(*input);
    if (MV_ENABLED("Morvane::scheduler", mlog::Level::Trace))
      MV_TRACE("Morvane::scheduler", span, jobs::debug_job_data(firing));
    if (auto tags = state.on_firing(firing)) {
      // Waits for room: a slow read path delays later firings, they wait in the firing channel.
      (void)co_await read_request.send(std::move(tags));
    }
  }
}

}  // namespace

std::string debug_scheduler_message(const SchedulerMessage& m) {
  if (const auto* a = std::get_if<Add>(&m)) return "Add(" + debug_tags(a->tags) + ")";
  return "Remove(" + debug_tags(std::get<Remove>(m).tags) + ")";
}

SchedulerHandle spawn_scheduler(asio::any_io_executor ex, jobs::JobScheduler js, ReadRequestHandle read_request) {
  return rt::spawn_actor<SchedulerMessage>(
      ex, kSchedulerMailbox, [ex, js = std::move(js), rr = std::move(read_request)](rt::Receiver<SchedulerMessage> rx) {
        return scheduler_task(ex, js, rr, std::move(rx));
      });
}

}  // namespace morvane::scheduler
