#pragma once
// The asynchronous layer over libplctag tags: creation reported through the tag's callback,
// reads and writes started with timeout 0 and completed through the callback (which arrives on
// libplctag's own threads), abort when the waiter gives up, destroy when the last holder goes.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.hpp"
#include "runtime/sync.hpp"
#include "plctag/plctag_api.hpp"

namespace morvane::transport {

using plctag::PlcTagApi;
using plctag::PlcTagCallback;

// The table bound to the linked libplctag (the bundled engine or an installed library).
const PlcTagApi& libplctag_api();

// Events of many tags gathered for one waiter: each watched tag reports its token when it is
// created or completes an operation; the waiter wakes once for whatever piled up meanwhile.
class CompletionQueue {
 public:
  void push(std::size_t token);
  // Appends what was reported since the last take to `out`.
  void take(std::vector<std::size_t>& out);
  // Waits until something was reported; false when `deadline` (none: no limit) came first.
  asio::awaitable<bool> wait_until(std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  std::mutex m_;
  std::vector<std::size_t> tokens_;
  rt::Notify wake_;
};

class PlcTagState {
 public:
  PlcTagState(const PlcTagApi& api, asio::any_io_executor ex);
  ~PlcTagState();
  PlcTagState(const PlcTagState&) = delete;
  PlcTagState& operator=(const PlcTagState&) = delete;

  const PlcTagApi& api() const { return *api_; }
  int32_t id() const { return id_; }

  enum class Creation { Pending, Done, Failed };
  Creation creation() const;

  // Driving the tag without a coroutine per operation: while watched, the tag's events go to
  // `queue` with `token` instead of waking the tag's own waiter.
  void watch(std::shared_ptr<CompletionQueue> queue, std::size_t token);
  void unwatch();
  struct Progress {
    bool created = false;
    int create_status = PLCTAG_STATUS_PENDING;
    uint64_t completions = 0;
    int last_status = PLCTAG_STATUS_OK;
  };
  Progress progress();

 private:
  friend struct PlcTagAccess;
  static void on_event(int32_t tag_id, int event, int status, void* userdata);

  const PlcTagApi* api_;
  int32_t id_ = 0;
  mutable std::mutex m_;
  bool created_ = false;
  int create_status_ = PLCTAG_STATUS_PENDING;
  uint64_t completions_ = 0;
  int last_status_ = PLCTAG_STATUS_OK;
  // A wake-up signal from the callback thread to the waiting coroutine; conditions are checked
  // under m_, so a coalesced signal loses nothing.
  rt::Notify wake_;
  std::shared_ptr<CompletionQueue> watcher_;
  std::size_t token_ = 0;
};

// A created libplctag tag, shared by its holders; destroyed with the last one.
using PlcTag = std::shared_ptr<PlcTagState>;

// Starts creation of a tag (timeout 0). A negative result of plc_tag_create_ex is returned as
// the error status.
Result<PlcTag, int> create_plc_tag(const PlcTagApi& api, asio::any_io_executor ex, const std::string& attrs);

// Waits for creation, starts the operation and waits for its completion. The error is the
// libplctag status of a failed creation, start or completion. A waiter that is cancelled while
// the operation is in flight aborts it.
asio::awaitable<Result<void, int>> read_tag_op(PlcTag tag);
asio::awaitable<Result<void, int>> write_tag_op(PlcTag tag);

enum class OpOutcome { Done, Failed, TimedOut };
struct OpResult {
  OpOutcome outcome = OpOutcome::Done;
  int status = PLCTAG_STATUS_OK;
};
// The operation raced against a deadline of now + timeout (no deadline when that overflows);
// when the deadline wins the operation is aborted.
asio::awaitable<OpResult> read_tag_within(PlcTag tag, std::chrono::nanoseconds timeout);
asio::awaitable<OpResult> write_tag_within(PlcTag tag, std::chrono::nanoseconds timeout);

// "TagError - PLCTAG_ERR_TIMEOUT" and the like.
std::string tag_error_text(const PlcTagApi& api, int status);

}  // namespace morvane::transport
