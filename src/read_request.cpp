#include "read_request.hpp"

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "logger/log.hpp"
#include "runtime/task.hpp"

namespace morvane::read_request {

#define RR_TARGET "Morvane::read_request"

namespace mlog = morvane::log;

namespace {

constexpr std::size_t kResponseBatch = 256;

// Where a tag is read from, for the lines this module words itself.
std::string device_name(const tag::Tag& t) { return t.device ? t.device->name : std::string(); }
std::string gateway_text(const tag::Tag& t) { return t.device ? t.device->addr.to_string() : std::string(); }

void warn_refused(const mlog::Span& span, uint64_t count) {
  MV_WARN(RR_TARGET, span, "Block manager mailbox is full, read cycles dropped", mlog::field("cycles", count));
}

asio::awaitable<void> read_response_task(rt::Receiver<block_manager::ReadBatch> results, UpdateSink host,
                                         mlog::Span span, std::shared_ptr<ReadWarnings> warnings) {
  // What is already there is taken and handed on in batches, each under one lock.
  std::vector<block_manager::ReadBatch> batches;
  std::vector<TagUpdate> updates;
  const bool tracing = MV_ENABLED(RR_TARGET, mlog::Level::Trace);
  while (co_await results.recv_many(batches, kResponseBatch)) {
    for (auto& batch : batches) {
      for (auto& o : batch.outcomes) {
        const auto& t = (*batch.tags)[o.index];
        if (!o.value) {
          MV_TRACE(RR_TARGET, span, "Read on flight, skipping this...", mlog::field("tag", t.id));
          continue;
        }
        if (tracing)
          MV_TRACE(RR_TARGET, span, "Received read response " + block_manager::debug_tag_read(t, o.ts, *o.value),
                   mlog::field("tag", t.id));
        updates.emplace_back(tag::path_key(t), tag_update_from_read(t, o.ts, std::move(*o.value), span, warnings.get()));
      }
    }
    batches.clear();
    // An ended host side drops the updates; a full one is waited for.
    for (std::size_t sent = 0; sent < updates.size();) {
      auto [r, n] = host.sender().try_send_many(std::span(updates).subspan(sent));
      sent += n;
      if (r == rt::TrySend::Closed) break;
      if (r == rt::TrySend::Full) {
        (void)co_await host.send(std::move(updates[sent]));
        ++sent;
      }
    }
    updates.clear();
  }
}

asio::awaitable<void> read_request_task(rt::Receiver<ReadRequestMessage> rx, BlockManagerHandle block_manager,
                                        UpdateSink host, const rt::Clock& clock) {
  const mlog::Span span = MV_INFO_SPAN(RR_TARGET, mlog::no_span, "ReadRequest");
  const auto ex = co_await asio::this_coro::executor;
  static const TagList kNoTags = std::make_shared<const std::vector<tag::Tag>>();
  RefusedReads refused;
  const auto warnings = std::make_shared<ReadWarnings>(clock);
  // The stop aborts this task: lists refused since the last warning are reported on the way out.
  struct ReportOnExit {
    RefusedReads& refused;
    const mlog::Span& span;
    ~ReportOnExit() {
      if (auto n = refused.take_pending()) warn_refused(span, n);
    }
  } report_on_exit{refused, span};
  while (auto list = co_await rx.recv()) {
    TagList tags = *list ? std::move(*list) : kNoTags;
    auto [tx, results] = rt::channel<block_manager::ReadBatch>(kReadResultsCapacity);
    if (MV_ENABLED(RR_TARGET, mlog::Level::Debug))
      for (const auto& t : *tags) MV_DEBUG(RR_TARGET, span, "Reading", mlog::field("tag", t.id));
    // Never waits on the block manager: a full mailbox costs this cycle, not the next ones.
    auto sent = block_manager.try_send(block_manager::Read{std::move(tags), std::move(tx)});
    if (sent == rt::TrySend::Full) {
      if (auto n = refused.refused(clock.steady_now())) warn_refused(span, *n);
      continue;
    }
    if (refused.pending() != 0)
      if (auto n = refused.due(clock.steady_now())) warn_refused(span, *n);
    if (sent == rt::TrySend::Closed) continue;
    rt::spawn(ex, read_response_task(std::move(results), host, span, warnings));
  }
}

}  // namespace

std::optional<uint64_t> RefusedReads::refused(std::chrono::steady_clock::time_point now) {
  ++pending_;
  return due(now);
}

std::optional<uint64_t> RefusedReads::due(std::chrono::steady_clock::time_point now) {
  if (pending_ == 0) return std::nullopt;
  if (last_ && now - *last_ < kRefusedWarnInterval) return std::nullopt;
  last_ = now;
  return take_pending();
}

RepeatedWarnings::Decision ReadWarnings::warn(const std::string& tag, const std::string& error) {
  std::lock_guard lock(mutex_);
  auto d = limiter_.warn(tag, error, clock_.steady_now());
  any_.store(!limiter_.empty(), std::memory_order_relaxed);
  return d;
}

std::optional<uint64_t> ReadWarnings::recovered(const std::string& tag) {
  if (!any_.load(std::memory_order_relaxed)) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto left_out = limiter_.recovered(tag);
  any_.store(!limiter_.empty(), std::memory_order_relaxed);
  return left_out;
}

ReadUpdate tag_update_from_read(TagRead read, const mlog::Span& span, ReadWarnings* warnings) {
  return tag_update_from_read(read.tag, read.ts, std::move(read.value), span, warnings);
}

ReadUpdate tag_update_from_read(const tag::Tag& tag, uint64_t ts, block_manager::TagValueResult value,
                                const mlog::Span& span, ReadWarnings* warnings) {
  using Kind = block_manager::BlockManagerError::Kind;
  if (value) {
    MV_DEBUG(RR_TARGET, span, "Updated with " + types::debug_plc_value(*value) + ".",
             mlog::field("tag", tag.id));
    if (warnings)
      if (auto left_out = warnings->recovered(tag.id))
        MV_INFO(RR_TARGET, span, "Read recovered.", mlog::field("tag", tag.id),
                mlog::field("device", device_name(tag)), mlog::field("gateway", gateway_text(tag)),
                mlog::field("repeats", *left_out));
    return ReadUpdate{std::move(*value), host::TagQuality{host::TagQuality::GOOD_NON_SPECIFIC}, ts};
  }
  const auto& err = value.error();
  // The first warning of its kind for the tag in full; a repeat once a minute with the count left out.
  auto warn = [&](const std::string& message, const std::string& tag_field) {
    auto d = warnings ? warnings->warn(tag.id, err.to_string())
                      : RepeatedWarnings::Decision{RepeatedWarnings::Verdict::First};
    if (d.verdict == RepeatedWarnings::Verdict::First)
      MV_WARN(RR_TARGET, span, message, mlog::field("tag", tag_field), mlog::field("device", device_name(tag)),
              mlog::field("gateway", gateway_text(tag)));
    else if (d.verdict == RepeatedWarnings::Verdict::Repeat)
      MV_WARN(RR_TARGET, span, message, mlog::field("tag", tag_field), mlog::field("device", device_name(tag)),
              mlog::field("gateway", gateway_text(tag)), mlog::field("repeats", d.left_out));
  };
  switch (err.kind) {
    case Kind::Timeout:
      warn("Read timeout.", tag.id);
      return ReadUpdate{std::nullopt, host::TagQuality{host::TagQuality::BAD_COMM_FAILURE}, std::nullopt};
    case Kind::NotFoundBlock:
      warn("Bad config.", err.text);
      return ReadUpdate{std::nullopt, host::TagQuality{host::TagQuality::BAD_CONFIG_ERROR}, std::nullopt};
    case Kind::Transport:
      break;
  }
  warn(err.to_string(), tag.id);
  return ReadUpdate{std::nullopt, host::TagQuality{host::TagQuality::BAD_NON_SPECIFIC}, std::nullopt};
}

ReadRequestHandle spawn_read_request(asio::any_io_executor ex, BlockManagerHandle block_manager, UpdateSink host,
                                     const rt::Clock& clock) {
  return rt::spawn_actor<ReadRequestMessage>(
      ex, kReadRequestMailbox,
      [block_manager = std::move(block_manager), host = std::move(host), &clock](rt::Receiver<ReadRequestMessage> rx) {
        return read_request_task(std::move(rx), block_manager, host, clock);
      });
}

}  // namespace morvane::read_request
