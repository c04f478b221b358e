/*
 * Polls tags by rate: added tags are grouped into one job per rate, and each firing that finds its
 * job is rescheduled and its tag list sent to the read-request handler. Two tables must stay in
 * step, one from job id to rate and tags, the other from tag to the job that polls it now. A
 * single task owns both and handles one message or firing at a time, so they need no lock. Tag
 * lists are immutable and shared: a changed job gets a new list, while lists already sent stay as
 * they were.
 */
#include "scheduler.hpp"

#include <fmt/format.h>

#include <unordered_map>
#include <utility>
#include <vector>

#include "logger/log.hpp"
#include "runtime/select.hpp"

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
    // Groups by rate in order of first appearance; a tag listed twice is kept once.
    std::vector<std::pair<rt::Duration, std::vector<Tag>>> groups;
    // A at 100 ms, B at 500 ms, C at 100 ms and A again give two groups: 100 ms with A and C, 500
    // ms with B.
    for (const auto& t : *list) {
      auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == t.rate; });
      if (g == groups.end()) {
        groups.emplace_back(t.rate, std::vector<Tag>{});
        g = std::prev(groups.end());
      }
      // Without this check a tag listed twice would stand twice in the job's list and be read
      // twice per firing.
      if (std::find(g->second.begin(), g->second.end(), t) == g->second.end()) g->second.push_back(t);
    }
    std::vector<std::pair<Uuid, Job>> created;
    for (auto& [rate, tags] : groups) {
      if (rate == rt::Duration{}) {
        // A zero period would fire without pause.
        MV_WARN("Morvane::scheduler", span_, "Error adding tags to scheduler", mlog::field("reason", "rate is 0 ms"));
        continue;
      }
      auto id = jobs::schedule_in(js_, rate);
      // The index is still untouched here, so tags of a failed group that were polled before stay
      // with their earlier job.
      if (!id) {
        MV_WARN("Morvane::scheduler", span_, "Error adding tags to scheduler");
        continue;
      }
      for (const auto& t : tags) {
        // Equality covers the rate: the same tag with another rate is a new key, and its old job
        // goes on until a Remove names the old version. For an equal tag A held by a job with A
        // and B, the index moves A to the new job and the old one keeps B.
        auto [it, fresh] = tag_index_.try_emplace(t, *id);
        if (!fresh) {
          // Added again: the newer job alone polls it.
          const auto old = std::exchange(it->second, *id);
          drop_from_job(old, t);
        }
      }
      // The tags are moved only after the index has taken its copies. The job enters the table
      // below, before this call returns, so the task cannot handle a firing of it too early.
      created.emplace_back(*id, Job{rate, std::make_shared<const std::vector<Tag>>(std::move(tags))});
    }
    for (auto& [id, job] : created) {
      MV_TRACE("Morvane::scheduler", span_, "Added " + debug_tags(job.tags), mlog::field("job", id.to_string()));
      job_table_.insert_or_assign(id, std::move(job));
    }
  }

  void unschedule_tags(const TagList& list) {
    if (!list) return;
    for (const auto& t : *list) {
      auto it = tag_index_.find(t);
      if (it == tag_index_.end()) {
        MV_WARN("Morvane::scheduler", span_, "Error removing tag, job doesnt exist", mlog::field("tag", tag::debug_tag(t)));
        continue;
      }
      // Copied before the erase, which destroys the entry it lives in.
      const auto id = it->second;
      tag_index_.erase(it);
      drop_from_job(id, t);
    }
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
  // Takes every copy of `t` out of job `id`; a job left without tags is removed.
  void drop_from_job(const Uuid& id, const Tag& t) {
    auto it = job_table_.find(id);
    if (it == job_table_.end()) return;
    // Built as a new list because the current one is const and may still be in use by the read
    // path.
    std::vector<Tag> rest;
    for (const auto& x : *it->second.tags)
      if (!(x == t) && std::find(rest.begin(), rest.end(), x) == rest.end()) rest.push_back(x);
    MV_TRACE("Morvane::scheduler", span_, "Removed tag " + tag::debug_tag(t), mlog::field("job", id.to_string()));
    // Taking A out of a job with A and B leaves B under the same id and rate. Taking out B as well
    // empties the job, which then leaves both the table and the job scheduler.
    if (!rest.empty()) {
      it->second.tags = std::make_shared<const std::vector<Tag>>(std::move(rest));
      return;
    }
    // The id is still used after this erase, so callers pass a copy of their own and not a
    // reference to the table's key.
    job_table_.erase(it);
    MV_TRACE("Morvane::scheduler", span_, "Removed job", mlog::field("job", id.to_string()));
    jobs::remove_job(js_, id);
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
