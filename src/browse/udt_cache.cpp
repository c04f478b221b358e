#include "browse/udt_cache.hpp"

#include <algorithm>

#include "runtime/ask.hpp"
#include "runtime/fatal.hpp"

namespace morvane::browse {

void UdtCache::insert(uint16_t id, UdtOutcome outcome) {
  {
    std::lock_guard lk(m_);
    requested_.insert(id);
    definitions_.insert_or_assign(id, std::move(outcome));
  }
  wake(id);
}

bool UdtCache::requested(uint16_t id) {
  std::lock_guard lk(m_);
  return requested_.contains(id);
}

size_t UdtCache::waiting(uint16_t id) {
  std::lock_guard lk(m_);
  auto it = waiters_.find(id);
  return it == waiters_.end() ? 0 : it->second.size();
}

void UdtCache::wake(uint16_t id) {
  std::vector<rt::OneshotSender<rt::Unit>> senders;
  {
    std::lock_guard lk(m_);
    if (auto it = waiters_.find(id); it != waiters_.end()) senders.swap(it->second);
  }
  for (auto& tx : senders) tx.send(rt::Unit{});
}

void UdtCache::give_up(uint16_t id) {
  {
    std::lock_guard lk(m_);
    if (definitions_.contains(id)) return;
    requested_.erase(id);
  }
  wake(id);
}

std::optional<UdtOutcome> UdtCache::find_or_enlist(uint16_t id, bool& must_read,
                                                   std::optional<rt::OneshotReceiver<rt::Unit>>& rx) {
  std::lock_guard lk(m_);
  if (auto it = definitions_.find(id); it != definitions_.end()) return it->second;
  must_read = !requested_.contains(id);
  if (must_read) {
    requested_.insert(id);
  } else {
    auto [tx, r] = rt::oneshot<rt::Unit>();
    waiters_[id].push_back(std::move(tx));
    rx.emplace(std::move(r));
  }
  return std::nullopt;
}

// The duty to read one id: let go of without an outcome, it un-requests the id and wakes its
// waiters, one of whom then reads.
class UdtCache::Claim {
 public:
  Claim(UdtCache& cache, uint16_t id) : cache_(cache), id_(id) {}
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim() { cache_.give_up(id_); }

 private:
  UdtCache& cache_;
  uint16_t id_;
};

asio::awaitable<UdtOutcome> UdtCache::get(uint16_t id, const TemplateReader& read, bool keep_errors) {
  for (;;) {
    bool must_read = false;
    std::optional<rt::OneshotReceiver<rt::Unit>> rx;
    if (auto found = find_or_enlist(id, must_read, rx)) co_return std::move(*found);
    if (!must_read) {
      co_await rx->recv();
      continue;
    }
    Claim claim(*this, id);
    auto reply = co_await read(id);
    UdtOutcome outcome = reply ? UdtOutcome(std::move(*reply)) : UdtOutcome(Err{TagListError::from_transport(std::move(reply).error())});
    if (outcome || keep_errors) insert(id, outcome);
    co_return outcome;
  }
}

asio::awaitable<std::optional<UdtOutcome>> UdtCache::read_ahead(uint16_t id, const TemplateReader& read) {
  {
    std::lock_guard lk(m_);
    if (requested_.contains(id)) co_return std::nullopt;
    requested_.insert(id);
  }
  Claim claim(*this, id);
  auto reply = co_await read(id);
  if (!reply) co_return UdtOutcome(Err{TagListError::from_transport(std::move(reply).error())});
  UdtOutcome outcome(std::move(*reply));
  insert(id, outcome);
  co_return outcome;
}

namespace {

asio::awaitable<transport::ListUdtReply> read_template(transport::TransportHandle transport, device::Device device,
                                                       uint16_t id) {
  auto reply = co_await rt::ask<transport::ListUdtReply>(transport, [&](auto tx) {
    return transport::TransportMessage{transport::ListUDT{std::move(device), id, std::move(tx)}};
  });
  if (!reply) rt::fatal("not implemented: Receiver should never cancel.");
  co_return std::move(*reply);
}

}  // namespace

struct CachedUdtSource::Queue {
  std::mutex m;
  std::vector<uint16_t> ids;       // taken from the back
  std::unordered_set<uint16_t> seen;  // ids ever queued: each is read ahead at most once
  size_t workers = 0;

  // Under m.
  void push(uint16_t id) {
    if (seen.insert(id).second) ids.push_back(id);
  }
};

namespace {

constexpr size_t kPrefetchWorkers = 4;

}  // namespace

// Reads queued templates and the templates their members need, until the queue is empty.
asio::awaitable<void> CachedUdtSource::prefetch_worker(SharedUdtCache cache, TemplateReader read,
                                                       std::shared_ptr<Queue> queue) {
  for (;;) {
    uint16_t next;
    {
      std::lock_guard lk(queue->m);
      if (queue->ids.empty()) {
        --queue->workers;
        co_return;
      }
      next = queue->ids.back();
      queue->ids.pop_back();
    }
    // A read made ahead of time that fails is not kept: the browse's own lookup tries once more,
    // alone (reads side by side are packed together, and a controller may cut packed replies).
    auto outcome = co_await cache->read_ahead(next, read);
    if (!outcome || !*outcome) continue;
    const auto& d = **outcome;
    std::lock_guard lk(queue->m);
    // Only the templates the build will ask for: hidden members are never built.
    const size_t n = std::min({static_cast<size_t>(d.member_count), d.members.size(), d.member_names.size()});
    for (size_t i = 0; i < n; ++i) {
      if (is_hidden_member(d.member_names[i])) continue;
      auto t = transport::decode_symbol_type(d.members[i].type);
      if (t && t->kind == transport::CipSymbolType::Kind::Struct) queue->push(t->template_id);
    }
  }
}

CachedUdtSource::CachedUdtSource(SharedUdtCache cache, TemplateReader read)
    : cache_(std::move(cache)), read_(std::move(read)), queue_(std::make_shared<Queue>()) {}

CachedUdtSource::~CachedUdtSource() {
  for (const auto& t : prefetches_) t.abort();
}

bool CachedUdtSource::reading_ahead() const {
  return std::any_of(prefetches_.begin(), prefetches_.end(), [](const rt::JoinHandle<void>& t) { return !t.is_finished(); });
}

void CachedUdtSource::prefetch(const asio::any_io_executor& ex, const std::vector<uint16_t>& ids) {
  std::erase_if(prefetches_, [](const rt::JoinHandle<void>& t) { return t.is_finished(); });
  size_t start = 0;
  {
    std::lock_guard lk(queue_->m);
    // Reversed, so the workers take them in listing order.
    for (auto it = ids.rbegin(); it != ids.rend(); ++it)
      if (!cache_->requested(*it)) queue_->push(*it);
    while (queue_->workers < kPrefetchWorkers && queue_->workers < queue_->ids.size()) {
      ++queue_->workers;
      ++start;
    }
  }
  for (size_t i = 0; i < start; ++i) prefetches_.push_back(rt::spawn(ex, prefetch_worker(cache_, read_, queue_)));
}

TemplateReader transport_template_reader(transport::TransportHandle transport, device::Device device) {
  // The coroutine takes copies, so it never refers back into this closure.
  return [transport = std::move(transport), device = std::move(device)](uint16_t id) {
    return read_template(transport, device::clone_device(device), id);
  };
}

asio::awaitable<UdtOutcome> get_udt_definition(const transport::TransportHandle& transport, UdtCache& cache,
                                               const device::Device& device, uint16_t template_id) {
  co_return co_await cache.get(template_id, transport_template_reader(transport, device));
}

}  // namespace morvane::browse
