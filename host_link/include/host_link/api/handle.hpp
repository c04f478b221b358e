#pragma once
// The module's side of the host link: the API handle, its subscriptions, the reply handle of
// a node request, the actor's commands, and the start of the API actor.
//
//   auto [actor, api] = host::start_api_actor(stream, {.leftover = bytes_after_handshake,
//                                                       .initial_subscriptions = subs,
//                                                       .log_service = service});
//   auto rx = api.send_request(ModuleRequest{ModuleRequest::Kind::LoadConfig, cfg});   // never waits
//   auto payload = co_await rx->recv();                     // nullopt: the actor ended
//   auto value = value_reply(*payload);                      // codec.hpp: Value or ApiError
//   auto events = api.subscribe_events();                    // one at a time per process
//   api.send_tag_update("Plant/Line1/Speed", TagValue(1.5), TagQuality{192}, now);
//
// Posting never waits: the actor reads an unbounded command channel. The actor ends with
// success when every ApiHandle (and every subscription, which holds one) is gone.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <unordered_map>
#include <variant>
#include <vector>

#include "host_link/api/error.hpp"
#include "host_link/api/messages.hpp"
#include "host_link/api/stream.hpp"
#include "logger/log.hpp"
#include "runtime/mailbox.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"

namespace morvane::host {

// ---- What the module receives ---------------------------------------------------------------

struct HostTagUpdates {
  std::vector<IncomingTagUpdate> updates;
};
struct HostModuleStop {};
struct HostTagModel {
  std::vector<TagModelEntry> entries;
};
using HostEvent = std::variant<HostTagUpdates, HostModuleStop, HostTagModel>;

using HostRequest = std::variant<IncomingTagWriteRequest, IncomingCallMethodRequest>;

struct ActorCommand;

// Answers one request of the node, once. Dropped unanswered, the node gets the error
// "Request handle has been dropped". It holds the actor only weakly.
class ReplyHandle {
 public:
  ReplyHandle() = default;
  ReplyHandle(RequestId id, rt::WeakSender<ActorCommand> actor) : id_(id), actor_(std::move(actor)), armed_(true) {}
  ReplyHandle(ReplyHandle&& o) noexcept;
  ReplyHandle& operator=(ReplyHandle&& o) noexcept;
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;
  ~ReplyHandle();

  // False when the answer can no longer be delivered (the actor is gone) or was already sent.
  bool send(ApiResult answer);
  RequestId id() const noexcept { return id_; }
  bool armed() const noexcept { return armed_; }

 private:
  void post(std::optional<ApiResult> answer);
  RequestId id_ = 0;
  rt::WeakSender<ActorCommand> actor_;
  bool armed_ = false;
};

// A request of the node handed to the module.
struct HostRequestCallback {
  ReplyHandle handle;
  HostRequest data;
};

using Callback = HostRequestCallback;

// Answers a request nobody serves with an error reply carrying `text`.
void reject_request(ReplyHandle handle, std::string text);

// ---- The actor's commands -------------------------------------------------------------------

using ReplySender = rt::OneshotSender<std::vector<std::uint8_t>>;
using ReplyReceiver = rt::OneshotReceiver<std::vector<std::uint8_t>>;

struct RequestCommand {
  OutgoingRequest request;
  ReplySender reply;
};
struct EventCommand {
  OutgoingEvent event;
};
struct SetEventHandlerCommand {
  std::optional<rt::Sender<HostEvent>> sender;
};
struct SetRequestHandlerCommand {
  std::optional<rt::Sender<HostRequestCallback>> sender;
};
// The module's answer to a node request (none: the ReplyHandle was dropped unanswered).
struct ReplyCommand {
  RequestId id = 0;
  std::optional<ApiResult> answer;
};

// One tag update published through an ApiHandle (counted against the queue's bound).
struct TagUpdateCommand {
  TagUpdateEvent event;
};
// Updates gathered while the queue was past its bound: the newest of each tag.
struct UpdateBatch {
  std::vector<AddIdMapEvent> added;  // ids first announced while the batch was open, sent first
  std::vector<TagUpdateEvent> events;
  std::unordered_map<std::uint32_t, std::size_t> index;  // id -> position in events
  std::size_t dropped = 0;                               // older updates the newer ones replaced
};
struct UpdateBatchCommand {
  std::shared_ptr<UpdateBatch> batch;
};

struct ActorCommand {
  std::variant<RequestCommand, EventCommand, SetEventHandlerCommand, SetRequestHandlerCommand, ReplyCommand,
               TagUpdateCommand, UpdateBatchCommand>
      v;
};

// Tag updates on their way to the node. Up to the bound they travel as commands of their own;
// past it (the node has stopped reading, or reads too slowly) later updates gather in one open
// batch that keeps only the newest of each tag, values being samples, until the actor takes it.
// So the queue holds at most the bound plus one update per tag. Replies and every other message
// go through the channel untouched.
class OutgoingUpdates {
 public:
  static constexpr std::size_t kDefaultBound = 10000;

  void set_bound(std::size_t bound);
  // Posts through tx (under the lock, so updates keep their order); false when it is closed.
  bool post(const rt::Sender<ActorCommand>& tx, TagUpdateEvent event);
  // As post for each event in order, under one lock, the commands pushed in one go.
  bool post_many(const rt::Sender<ActorCommand>& tx, std::vector<TagUpdateEvent>& events);
  // Announces a new id ahead of its updates: into the open batch when there is one.
  bool post_id(const rt::Sender<ActorCommand>& tx, AddIdMapEvent event);
  // The actor took `n` TagUpdateCommands.
  void taken(std::size_t n = 1);
  // The actor takes a batch: nothing joins it afterwards.
  UpdateBatch take(UpdateBatch& batch);
  // Later updates gather in a new batch, posted after whatever is posted now (the actor empties
  // the id map: a batch already queued must keep only updates by the ids it knew).
  void close_batch();
  std::size_t queued();

 private:
  // post's work under the lock: a command to push, or none when the open batch took the event.
  std::optional<ActorCommand> place(TagUpdateEvent event);

  std::mutex m_;
  std::size_t bound_ = kDefaultBound;
  std::size_t queued_ = 0;
  std::shared_ptr<UpdateBatch> open_;
};

// ---- The outgoing tag-id map ----------------------------------------------------------------

// Path to id, shared by every ApiHandle and the actor. Ids are 0, 1, 2, ... in the order paths
// were first published since the map was last emptied.
class OutgoingTagIds {
 public:
  struct Hash {
    using is_transparent = void;
    // Not noexcept on purpose: the table then keeps each path's hash beside it, so a lookup hashes
    // the path looked up alone rather than every path it passes in the bucket.
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::shared_mutex mutex;
  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> ids;
  // Changes whenever the map is emptied, and differs between maps: an id kept by a caller with
  // another generation is stale. Never 0.
  std::uint32_t generation = next_generation();
  OutgoingUpdates updates;

  static std::uint32_t next_generation();
  // An id as a caller keeps it: the generation in the high half.
  std::uint64_t stamp(std::uint32_t id) const { return (std::uint64_t{generation} << 32) | id; }
  std::optional<std::uint32_t> from_stamp(std::uint64_t s) const {
    if ((s >> 32) != generation) return std::nullopt;
    return static_cast<std::uint32_t>(s);
  }
};

// Empties the map and queues the ClearIdMap event to the actor while the exclusive lock is still
// held, so no id registered after the clearing reaches the node before it. Warns inside `span`
// when the actor can no longer take the event.
void clear_outgoing_ids(OutgoingTagIds& ids, const rt::WeakSender<ActorCommand>& actor, const log::Span& span);

// ---- Subscriptions --------------------------------------------------------------------------

namespace detail {
// Empties the actor's single handler slot for T and lets the next subscriber in.
void release_handler_slot(const rt::Sender<ActorCommand>& tx, std::type_identity<HostEvent>);
void release_handler_slot(const rt::Sender<ActorCommand>& tx, std::type_identity<HostRequestCallback>);
}  // namespace detail

// The module's end of the actor's single event (or request) handler slot. Releasing it clears
// the slot; what was delivered before can still be received.
template <class T>
class Subscription {
 public:
  Subscription(Subscription&& o) noexcept : tx_(std::exchange(o.tx_, std::nullopt)), rx_(std::move(o.rx_)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      release();
      tx_ = std::exchange(o.tx_, std::nullopt);
      rx_ = std::move(o.rx_);
    }
    return *this;
  }
  ~Subscription() { release(); }
  // The next item; nullopt once the actor released the handler and everything was taken.
  asio::awaitable<std::optional<T>> recv() { return rx_.recv(); }
  std::optional<T> try_recv() { return rx_.try_recv(); }
  // For waits that race this stream against another (rt::select_live).
  rt::Receiver<T>& receiver() { return rx_; }

 private:
  friend class ApiHandle;
  Subscription(rt::Sender<ActorCommand> tx, rt::Receiver<T> rx) : tx_(std::move(tx)), rx_(std::move(rx)) {}
  void release() {
    if (!tx_) return;
    detail::release_handler_slot(*tx_, std::type_identity<T>{});
    tx_.reset();
  }
  std::optional<rt::Sender<ActorCommand>> tx_;
  rt::Receiver<T> rx_;
};

using EventSubscription = Subscription<HostEvent>;
using RequestSubscription = Subscription<HostRequestCallback>;

// ---- The handle -----------------------------------------------------------------------------

class ApiHandle {
 public:
  ApiHandle(rt::Sender<ActorCommand> tx, std::shared_ptr<OutgoingTagIds> ids) : tx_(std::move(tx)), ids_(std::move(ids)) {}

  // The reply payload arrives on the receiver (undecoded); ChannelClosed("API actor") when
  // the actor is gone.
  HostResult<ReplyReceiver> send_request(OutgoingRequest request) const;

  HostResult<EventSubscription> subscribe_events() const;
  HostResult<RequestSubscription> subscribe_requests() const;

  // Publishes one update of `path`; the first update of a path announces its id first.
  // Never waits for the node or the actor.
  HostResult<void> send_tag_update(std::string_view path, TagValue value) const;
  HostResult<void> send_tag_update(std::string_view path, TagValue value, TagQuality quality) const;
  HostResult<void> send_tag_update(std::string_view path, TagValue value, TagQuality quality, TagTimestamp ts) const;
  HostResult<void> send_tag_update(std::string_view path, TagValue value, TagQuality quality,
                                   std::chrono::system_clock::time_point ts) const;
  HostResult<void> send_tag_update(std::string_view path, TagQuality quality) const;
  HostResult<void> send_update_data(std::string_view path, TagUpdateData data) const;
  // Many updates in order, each path looked up once, under one lock of the id map and one of the
  // queue. An update whose time the link cannot carry is left out (the error says so); the rest
  // go.
  // `id_cache`, when given, is the caller's own cell for the path: the id found for it is kept
  // there with the map's generation, and taken from there while the map has not been emptied.
  struct PathUpdate {
    std::string_view path;
    TagUpdateData data;
    std::atomic<std::uint64_t>* id_cache = nullptr;
  };
  HostResult<void> send_update_batch(std::vector<PathUpdate>& updates) const;

  // Posts any event (the log service forwards records with this). ChannelClosed when gone.
  HostResult<void> send_event(OutgoingEvent event) const;

  const std::shared_ptr<OutgoingTagIds>& outgoing_tag_ids() const noexcept { return ids_; }
  const rt::Sender<ActorCommand>& command_sender() const noexcept { return tx_; }

 private:
  rt::Sender<ActorCommand> tx_;
  std::shared_ptr<OutgoingTagIds> ids_;
};

// ---- Starting the actor ---------------------------------------------------------------------

// The log service's side of the actor (implemented next to the logger handle).
class LogService {
 public:
  virtual ~LogService() = default;
  // Registers a validated subscription and starts its forwarding task, which posts each record
  // as an EventCommand (log_records_event) through `actor` (weak: it must not keep the actor
  // alive). Its events and task run in a `subscribe_log` span under `parent`. Failure: the
  // detailed text, already logged by the service.
  virtual morvane::Result<void, std::string> subscribe(const SubscribeRequest& sub, rt::WeakSender<ActorCommand> actor,
                                                        const log::Span& parent) = 0;
  // Cancels subscription `id`, logging in `span` (the caller's cancel span); failure: the
  // error text answered to the node.
  virtual morvane::Result<void, std::string> cancel(std::uint32_t id, const log::Span& span) = 0;
};

struct ApiActorOptions {
  std::vector<std::uint8_t> leftover;  // bytes read past the handshake response
  std::vector<SubscribeRequest> initial_subscriptions;
  std::shared_ptr<LogService> log_service;  // none: log requests are answered with errors
  log::Span parent_span;
  // Tag updates queued for the node before they gather into batches (see OutgoingUpdates).
  std::size_t max_queued_updates = OutgoingUpdates::kDefaultBound;
};

using ApiActorJoin = rt::JoinHandle<HostResult<void>>;

struct StartedApi {
  ApiActorJoin actor;
  ApiHandle api;
};

// Starts the actor on a connected stream (after the handshake); the actor and its reader run
// on the stream's executor. Does not fail.
StartedApi start_api_actor(ByteStreamPtr stream, ApiActorOptions options = {});

namespace testing {
// The process-wide request-id counter (the next id handed out).
void set_next_request_id(std::uint32_t id);
std::uint32_t next_request_id();
}  // namespace testing

}  // namespace morvane::host
