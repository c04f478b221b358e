#pragma once
// The per-browse cache of template outcomes: each template id is read at most once per browse,
// failed reads included; lookups that overlap a read wait for it instead of reading again.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "browse/tag_tree.hpp"
#include "device/config.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "transport/transport.hpp"

namespace morvane::browse {

// Reads one template (the transport's ListUDT in the module).
using TemplateReader = std::function<asio::awaitable<transport::ListUdtReply>(uint16_t template_id)>;

class UdtCache {
 public:
  UdtCache() = default;
  UdtCache(const UdtCache&) = delete;
  UdtCache& operator=(const UdtCache&) = delete;

  // The outcome, reading it with `read` only when no read of the id was started before. A read
  // that ends without an outcome (its task aborted or failed) hands the duty to a waiter.
  // With keep_errors false, a failed read stores nothing (a later lookup reads again).
  asio::awaitable<UdtOutcome> get(uint16_t id, const TemplateReader& read, bool keep_errors = true);
  // A read made ahead of time: only when no read of the id was started before, and without
  // waiting for anyone else's; a failure is not stored. None when the id was not read here.
  asio::awaitable<std::optional<UdtOutcome>> read_ahead(uint16_t id, const TemplateReader& read);

  // Whether a read of the id was started (or its outcome stored).
  bool requested(uint16_t id);
  // How many lookups wait for the id's read now.
  size_t waiting(uint16_t id);

 private:
  class Claim;
  // Stores the outcome (replacing an earlier one) and wakes the id's waiters.
  void insert(uint16_t id, UdtOutcome outcome);
  // Under m_: the stored outcome, else whether the caller must read (true) or wait (rx set).
  std::optional<UdtOutcome> find_or_enlist(uint16_t id, bool& must_read,
                                           std::optional<rt::OneshotReceiver<rt::Unit>>& rx);
  void give_up(uint16_t id);
  void wake(uint16_t id);

  // One blocking lock, never held across a wait; checking an outcome and enlisting as its
  // waiter happen under it together, so no signal is missed.
  std::mutex m_;
  std::unordered_map<uint16_t, UdtOutcome> definitions_;
  std::unordered_set<uint16_t> requested_;
  std::unordered_map<uint16_t, std::vector<rt::OneshotSender<rt::Unit>>> waiters_;
};

using SharedUdtCache = std::shared_ptr<UdtCache>;

inline SharedUdtCache new_udt_cache() { return std::make_shared<UdtCache>(); }

// The browse's template source: a cache in front of a reader. Prefetched templates (and the
// templates of their members) are read by tasks of their own, side by side, so the browse waits
// for a few reads at a time rather than one after another; the cache still reads each id once.
class CachedUdtSource final : public UdtSource {
 public:
  CachedUdtSource(SharedUdtCache cache, TemplateReader read);
  // Reads still in flight when the browse ends are aborted.
  ~CachedUdtSource() override;
  CachedUdtSource(const CachedUdtSource&) = delete;
  CachedUdtSource& operator=(const CachedUdtSource&) = delete;

  asio::awaitable<UdtOutcome> get_udt_definition(uint16_t id) override { return cache_->get(id, read_); }
  void prefetch(const asio::any_io_executor& ex, const std::vector<uint16_t>& ids) override;
  const SharedUdtCache& cache() const { return cache_; }
  // Whether reads made ahead of time are still running.
  bool reading_ahead() const;

 private:
  struct Queue;
  static asio::awaitable<void> prefetch_worker(SharedUdtCache cache, TemplateReader read, std::shared_ptr<Queue> queue);

  SharedUdtCache cache_;
  TemplateReader read_;
  std::shared_ptr<Queue> queue_;
  std::vector<rt::JoinHandle<void>> prefetches_;  // used by the browse's own task only
};

// Sends ListUDT for the device and awaits the answer. A closed reply channel (the transport has
// ended) is the fatal error "not implemented: Receiver should never cancel.".
TemplateReader transport_template_reader(transport::TransportHandle transport, device::Device device);

// One lookup of the browse: from the cache, or read through the transport and stored.
asio::awaitable<UdtOutcome> get_udt_definition(const transport::TransportHandle& transport, UdtCache& cache,
                                               const device::Device& device, uint16_t template_id);

}  // namespace morvane::browse
