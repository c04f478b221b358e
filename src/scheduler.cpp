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

// A null list prints as [], the same as an empty one.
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

// The rate is kept because the job is one-shot and needs it again at every firing.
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
    Removals removals(*this);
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
          removals.remove(old, t);
        }
      }
      created.emplace_back(*id, Job{rate, std::make_shared<const std::vector<Tag>>(std::move(tags))});
    }
    removals.finish();
    for (auto& [id, job] : created) {
      MV_TRACE("Morvane::scheduler", span_, "Added " + debug_tags(job.tags), mlog::field("job", id.to_string()));
      job_table_.insert_or_assign(id, std::move(job));
    }
  }

  void unschedule_tags(const TagList& list) {
    if (!list) return;
    Removals removals(*this);
    for (const auto& t : *list) {
      auto it = tag_index_.find(t);
      if (it == tag_index_.end()) {
        MV_WARN("Morvane::scheduler", span_, "Error removing tag, job doesnt exist", mlog::field("tag", tag::debug_tag(t)));
        continue;
      }
      const auto id = it->second;
      tag_index_.erase(it);
      removals.remove(id, t);
    }
    removals.finish();
  }

  // The tags to read for this firing, after the job was scheduled again; null when there is
  // nothing to send.
  TagList on_firing(const JobData& firing) {
    // A firing can already be waiting in the channel when its job is removed; it then finds no
    // entry and sends nothing.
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
    // Shares the current list; a later removal replaces the job's pointer and leaves this list
    // unchanged.
    return it->second.tags;
  }

 private:
  // Tags taken out of their jobs during one message. Each line is logged as its tag is met, and
  // a job emptied is removed at once; a job that keeps tags has its list rebuilt once, at the end,
  // not once per tag.
  class Removals {
   public:
    explicit Removals(Polling& p) : p_(p) {}

    void remove(const Uuid& id, const Tag& t) {
      auto job = p_.job_table_.find(id);
      if (job == p_.job_table_.end()) return;
      auto [it, fresh] = left_.try_emplace(id);
      if (fresh) {
        touched_.push_back(id);
        it->second.insert(job->second.tags->begin(), job->second.tags->end());
      }
      it->second.erase(t);
      MV_TRACE("Morvane::scheduler", p_.span_, "Removed tag " + tag::debug_tag(t), mlog::field("job", id.to_string()));
      if (!it->second.empty()) return;
      p_.job_table_.erase(job);
      MV_TRACE("Morvane::scheduler", p_.span_, "Removed job", mlog::field("job", id.to_string()));
      jobs::remove_job(p_.js_, id);
    }

    void finish() {
      for (const auto& id : touched_) {
        auto job = p_.job_table_.find(id);
        if (job == p_.job_table_.end()) continue;  // emptied and removed
        const auto& keep = left_.at(id);
        std::vector<Tag> rest;
        rest.reserve(keep.size());
        for (const auto& x : *job->second.tags)
          if (keep.contains(x)) rest.push_back(x);
        job->second.tags = std::make_shared<const std::vector<Tag>>(std::move(rest));
      }
    }

   private:
    Polling& p_;
    std::vector<Uuid> touched_;
    std::unordered_map<Uuid, std::unordered_set<Tag, tag::TagHash>, jobs::UuidHash> left_;
  };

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
  // The hook holds its own copy of the span and so does not depend on this task's frame.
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
    // Add and Remove messages are not handled either while this send waits, since the same loop
    // takes both.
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
