#include "block_manager/block_manager.hpp"

#include <atomic>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "block_manager/block_read.hpp"
#include "block_manager/block_write.hpp"
#include "runtime/ask.hpp"
#include "logger/log.hpp"
#include "runtime/debug.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "types/block.hpp"

namespace morvane::block_manager {

std::string BlockManagerError::to_string() const {
  switch (kind) {
    case Kind::Timeout: return "Timeout error";
    case Kind::Transport: return "Codec error " + transport.to_string();
    case Kind::NotFoundBlock: return "Bad config " + text;
  }
  return {};
}

std::string BlockManagerError::debug_string() const {
  switch (kind) {
    case Kind::Timeout: return "Timeout";
    case Kind::Transport: return fmt::format("Transport({})", transport.debug_string());
    case Kind::NotFoundBlock: return fmt::format("NotFoundBlock({})", types::debug_quote(text));
  }
  return {};
}

std::string debug_tag_read(const tag::Tag& tag, uint64_t ts, const TagValueResult& value) {
  const std::string v = value ? fmt::format("Ok({})", types::debug_plc_value(*value))
                              : fmt::format("Err({})", value.error().debug_string());
  return fmt::format("TagRead {{ tag: {}, ts: {}, value: {} }}", tag::debug_tag(tag), ts, v);
}

std::string debug_tag_read(const TagRead& r) { return debug_tag_read(r.tag, r.ts, r.value); }

std::vector<ReadResponse> read_responses(const ReadBatch& batch) {
  std::vector<ReadResponse> out;
  out.reserve(batch.outcomes.size());
  for (const auto& o : batch.outcomes) {
    const auto& t = (*batch.tags)[o.index];
    if (o.value) out.emplace_back(Reading{TagRead{t, o.ts, *o.value}});
    else out.emplace_back(OnFlight{t});
  }
  return out;
}

std::string debug_read_response(const ReadResponse& r) {
  if (const auto* reading = std::get_if<Reading>(&r)) return fmt::format("Reading({})", debug_tag_read(reading->read));
  return fmt::format("OnFlight({})", tag::debug_tag(std::get<OnFlight>(r).tag));
}

namespace {

std::string debug_tags(const TagList& tags) {
  std::vector<std::string> parts;
  if (tags)
    for (const auto& t : *tags) parts.push_back(tag::debug_tag(t));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

}  // namespace

std::string debug_block_manager_message(const BlockManagerMessage& m) {
  return std::visit(
      [](const auto& msg) -> std::string {
        using M = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<M, Add>) {
          return fmt::format("Add({})", debug_tags(msg.tags));
        } else if constexpr (std::is_same_v<M, Remove>) {
          return fmt::format("Remove({})", debug_tags(msg.tags));
        } else if constexpr (std::is_same_v<M, Read>) {
          return fmt::format("Read({}, Sender {{ closed: {} }})", debug_tags(msg.tags), msg.results.is_closed());
        } else {
          return fmt::format("Write {{ tag: {}, value: {}, tx: {} }}", tag::debug_tag(msg.tag),
                             types::debug_plc_value(msg.value), rt::debug_sender(msg.tx));
        }
      },
      m);
}

namespace {

namespace mlog = morvane::log;

struct WriteJob {
  types::SharedBlock block;
  tag::Tag tag;
  types::PlcValue value;
  rt::OneshotSender<WriteResult> tx;
};

// The tag a write addressed and its block as the set holds them now; none once it is gone.
using Resolved = std::optional<std::pair<tag::Tag, types::SharedBlock>>;
struct Resolve {
  tag::Tag tag;
  rt::OneshotSender<Resolved> tx;
};

// The transport no longer knows the block: it has taken a newer block list than the write.
bool stale_block(const BlockManagerError& e) {
  return e.kind == BlockManagerError::Kind::Transport && e.transport.kind == transport::TransportError::Kind::NotFoundBlock;
}

// Writes one at a time, in arrival order, beside the manager's loop so reads go on meanwhile.
// A write overtaken by a reload goes once more through the block its tag has now, or is
// answered as a tag that is gone; the next write waits for it, so the order holds.
asio::awaitable<void> writer_task(transport::TransportHandle transport, const rt::Clock* clock, mlog::Span span,
                                  rt::Receiver<WriteJob> rx, rt::ActorHandle<Resolve> manager) {
  while (auto job = co_await rx.recv()) {
    const mlog::Span writer = MV_INFO_SPAN("Morvane::block_manager", span, "Writer");
    auto result = co_await write_tag_with_retries(*job->block, job->tag, job->value, transport, *clock);
    if (!result && stale_block(result.error())) {
      auto now = co_await rt::ask<Resolved>(manager, [&](auto tx) { return Resolve{job->tag, std::move(tx)}; });
      if (now && !*now) {
        result = Err{BlockManagerError::not_found_block(job->tag.id)};
      } else if (now && !(*(*now)->second == *job->block)) {
        result = co_await write_tag_with_retries(*(*now)->second, (*now)->first, job->value, transport, *clock);
      }
    }
    job->tx.send(std::move(result));
  }
}

// A tag of the set: its block, and whether a reader of it is running. The flag stays with the
// tag while the set changes (whole-tag equality), so a tag is never read twice at once.
struct TagEntry {
  types::SharedBlock block;
  InFlightFlag in_flight;
};

struct Manager {
  // The tag a write addressed as the set holds it now: itself, or its newer version under the
  // same id and with the same type (a reload may have replaced it since the write was taken).
  const std::pair<const tag::Tag, TagEntry>* find_for_write(const tag::Tag& t) const {
    if (auto it = tag_blocks.find(t); it != tag_blocks.end()) return &*it;
    for (const auto& kv : tag_blocks)
      if (kv.first.id == t.id && kv.first.type == t.type) return &kv;
    return nullptr;
  }

  transport::TransportHandle transport;
  const rt::Clock* clock = nullptr;
  mlog::Span span;
  std::unordered_map<tag::Tag, TagEntry, tag::TagHash> tag_blocks;
  // Tags removed while their reader ran, until it ends: added again meanwhile, they stay in flight.
  std::unordered_map<tag::Tag, InFlightFlag, tag::TagHash> removed_in_flight;

  asio::awaitable<void> replace_blocks(const std::vector<tag::Tag>& tags) {
    auto set = types::create_blocks(tags);
    std::unordered_map<tag::Tag, TagEntry, tag::TagHash> next;
    next.reserve(set.tag_blocks.size());
    // New tags' flags side by side in one allocation: every request reads each of them, and
    // scattered they cost a cache miss each.
    std::shared_ptr<std::atomic<bool>[]> pool;
    std::size_t pooled = 0;
    for (auto& [t, block] : set.tag_blocks) {
      InFlightFlag flag;
      if (auto it = tag_blocks.find(t); it != tag_blocks.end()) {
        flag = std::move(it->second.in_flight);
        tag_blocks.erase(it);
      } else if (auto r = removed_in_flight.find(t); r != removed_in_flight.end()) {
        flag = std::move(r->second);
        removed_in_flight.erase(r);
      } else {
        if (!pool) pool = std::shared_ptr<std::atomic<bool>[]>(new std::atomic<bool>[set.tag_blocks.size()]());
        flag = InFlightFlag(pool, &pool[pooled++]);
      }
      next.emplace(t, TagEntry{std::move(block), std::move(flag)});
    }
    // What is left of the old set was removed.
    for (auto& [t, e] : tag_blocks)
      if (e.in_flight->load(std::memory_order_acquire)) removed_in_flight.insert_or_assign(t, std::move(e.in_flight));
    std::erase_if(removed_in_flight, [](const auto& kv) { return !kv.second->load(std::memory_order_acquire); });
    tag_blocks = std::move(next);
    plans.clear();
    // A waiting send: the transport never waits on the manager, so room comes soon.
    auto back = co_await transport::send_transport_message(transport, transport::Set{std::move(set.blocks)});
    if (!back) MV_WARN("Morvane::block_manager", span, "Block list not handed to the transport: the transport has ended");
  }

  asio::awaitable<void> add(const TagList& tags) {
    std::vector<tag::Tag> all;
    all.reserve(tag_blocks.size() + (tags ? tags->size() : 0));
    if (tags) all.insert(all.end(), tags->begin(), tags->end());
    for (const auto& [t, e] : tag_blocks) all.push_back(t);
    co_await replace_blocks(all);
  }

  asio::awaitable<void> remove(const TagList& tags) {
    std::unordered_set<tag::Tag, tag::TagHash> gone;
    if (tags) gone.insert(tags->begin(), tags->end());
    std::vector<tag::Tag> rest;
    rest.reserve(tag_blocks.size());
    for (const auto& [t, e] : tag_blocks)
      if (!gone.contains(t)) rest.push_back(t);
    co_await replace_blocks(rest);
  }

  // One reader for the request, started once the whole list has been looked at; the tags of a
  // block share its read.
  asio::awaitable<void> read(const asio::any_io_executor& ex, const TagList& tags, ReadResults results) {
    if (!tags) co_return;
    const Plan& plan = plan_of(tags);
    std::vector<BlockReadJob> jobs;
    jobs.reserve(plan.blocks);
    std::vector<std::size_t> job_at(plan.blocks, kNoJob);
    // Tags without a block and tags still in flight are answered at once, in one batch.
    ReadBatch early{tags, {}};
    for (std::size_t i = 0; i < tags->size(); ++i) {
      const auto& t = (*tags)[i];
      const auto index = static_cast<uint32_t>(i);
      TagEntry* entry = plan.entries[i];
      if (!entry) {
        early.outcomes.push_back(
            TagOutcome{index, unix_millis(*clock), TagValueResult(Err{BlockManagerError::not_found_block(t.id)})});
        continue;
      }
      // Only this task sets the flag, so a tag seen free here is still free when it is set.
      if (entry->in_flight->load(std::memory_order_acquire)) {
        early.outcomes.push_back(TagOutcome{index, 0, std::nullopt});
        continue;
      }
      entry->in_flight->store(true, std::memory_order_relaxed);
      auto& j = job_at[plan.block_of[i]];
      if (j == kNoJob) {
        j = jobs.size();
        jobs.push_back(BlockReadJob{entry->block, {}});
        jobs.back().tags.reserve(plan.block_tags[plan.block_of[i]]);
      }
      jobs[j].tags.push_back(ReaderTag{index, entry->in_flight});
    }
    if (!early.outcomes.empty()) (void)co_await results.send(std::move(early));
    if (jobs.empty()) co_return;
    (void)rt::spawn(ex, request_read_task(tags, std::move(jobs), ReaderContext{transport, clock, span},
                                          std::move(results)));
  }

  // Each tag's entry and block, worked out once per tag list: the scheduler hands the same
  // list every period. Forgotten whenever the set changes.
  struct Plan {
    TagList tags;                        // keeps the list (and so its address) alive
    std::vector<TagEntry*> entries;      // null: no block
    std::vector<std::size_t> block_of;   // the block's number within the list
    std::vector<std::size_t> block_tags; // tags of the list in each block
    std::size_t blocks = 0;
  };
  static constexpr std::size_t kNoJob = ~std::size_t{0};
  static constexpr std::size_t kMaxPlans = 256;
  std::unordered_map<const std::vector<tag::Tag>*, Plan> plans;

  const Plan& plan_of(const TagList& tags) {
    if (auto it = plans.find(tags.get()); it != plans.end()) return it->second;
    if (plans.size() >= kMaxPlans) plans.clear();
    Plan plan;
    plan.tags = tags;
    plan.entries.reserve(tags->size());
    plan.block_of.reserve(tags->size());
    std::unordered_map<const types::Block*, std::size_t> number;
    for (const auto& t : *tags) {
      auto it = tag_blocks.find(t);
      TagEntry* entry = it == tag_blocks.end() ? nullptr : &it->second;
      plan.entries.push_back(entry);
      std::size_t n = 0;
      if (entry) {
        auto [b, fresh] = number.try_emplace(entry->block.get(), plan.blocks);
        if (fresh) {
          ++plan.blocks;
          plan.block_tags.push_back(0);
        }
        n = b->second;
        ++plan.block_tags[n];
      }
      plan.block_of.push_back(n);
    }
    return plans.emplace(tags.get(), std::move(plan)).first->second;
  }
};

asio::awaitable<void> block_manager_task(Manager m, rt::Receiver<BlockManagerMessage> rx) {
  m.span = MV_INFO_SPAN("Morvane::block_manager", mlog::no_span, "BlockManager");
  const auto ex = co_await asio::this_coro::executor;
  auto [write_tx, write_rx] = rt::unbounded_channel<WriteJob>();
  std::optional<rt::Sender<WriteJob>> writes(std::move(write_tx));
  auto [resolve_tx, resolve_rx] = rt::unbounded_channel<Resolve>();
  std::optional<rt::Receiver<Resolve>> resolves(std::move(resolve_rx));
  rt::AbortOnDrop<void> writer(rt::spawn(ex, writer_task(m.transport, m.clock, m.span, std::move(write_rx),
                                                         rt::ActorHandle<Resolve>(std::move(resolve_tx), {}))));

  for (;;) {
    // The writer's questions beside the mailbox; the manager ends with its mailbox.
    using Next = std::variant<std::optional<BlockManagerMessage>, std::optional<Resolve>>;
    Next next = resolves ? co_await rt::select(rx, *resolves) : Next(std::in_place_index<0>, co_await rx.recv());
    if (auto* r = std::get_if<1>(&next)) {
      if (!*r) {
        resolves.reset();  // the writer has ended: nobody asks any more
        continue;
      }
      const auto* found = m.find_for_write((*r)->tag);
      (*r)->tx.send(found ? Resolved(std::pair{found->first, found->second.block}) : Resolved());
      continue;
    }
    auto& msg = std::get<0>(next);
    if (!msg) break;
    if (MV_ENABLED("Morvane::block_manager", mlog::Level::Trace))
      MV_TRACE("Morvane::block_manager", m.span, debug_block_manager_message(*msg));
    if (auto* add = std::get_if<Add>(&*msg)) {
      co_await m.add(add->tags);
    } else if (auto* remove = std::get_if<Remove>(&*msg)) {
      co_await m.remove(remove->tags);
    } else if (auto* read = std::get_if<Read>(&*msg)) {
      co_await m.read(ex, read->tags, std::move(read->results));
    } else if (auto* write = std::get_if<Write>(&*msg)) {
      const auto* found = m.find_for_write(write->tag);
      if (!found) {
        write->tx.send(Err{BlockManagerError::not_found_block(write->tag.id)});
      } else {
        writes->try_send(WriteJob{found->second.block, found->first, std::move(write->value), std::move(write->tx)});
      }
    }
  }
  // Writes already taken are carried out and answered before the manager ends; a write that
  // would ask where its tag went now keeps the answer it had.
  resolves.reset();
  writes.reset();
  (void)co_await writer.handle().join();
}

}  // namespace

BlockManagerHandle spawn_block_manager(asio::any_io_executor ex, transport::TransportHandle transport,
                                       const rt::Clock& clock) {
  Manager m;
  m.transport = std::move(transport);
  m.clock = &clock;
  return rt::spawn_actor<BlockManagerMessage>(ex, kBlockManagerMailbox,
                                              [m = std::move(m)](rt::Receiver<BlockManagerMessage> rx) mutable {
                                                return block_manager_task(std::move(m), std::move(rx));
                                              });
}

asio::awaitable<Result<void, BlockManagerMessage>> send_block_manager_message(const BlockManagerHandle& handle,
                                                                              BlockManagerMessage message) {
  co_return co_await handle.send(std::move(message));
}

}  // namespace morvane::block_manager
