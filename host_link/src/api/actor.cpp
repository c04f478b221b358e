#include <asio/error.hpp>
#include <mutex>

#include "host_link/api/codec.hpp"
#include "host_link/api/handle.hpp"
#include "host_link/api/log_records.hpp"
#include "host_link/api/module_service.hpp"
#include "runtime/debug.hpp"
#include "runtime/select.hpp"

#define TGT "tarvik_rs::api::v1::handler"

namespace morvane::host {

namespace {

std::atomic<std::uint32_t> g_next_request_id{0};
std::atomic<bool> g_event_handler_active{false};
std::atomic<bool> g_request_handler_active{false};

constexpr std::string_view kActorChannel = "API actor";
constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kInboundCapacity = 64;
// Commands already queued are encoded together into one write, up to this many bytes.
constexpr std::size_t kMaxWriteBatch = 64 * 1024;
constexpr std::size_t kTakeAtOnce = 64;

HostApiError channel_closed() { return HostApiError::channel_closed(std::string(kActorChannel)); }

bool post_command(const rt::Sender<ActorCommand>& tx, ActorCommand c) { return tx.try_send(std::move(c)) == rt::TrySend::Ok; }

// The id's own value is its hash.
struct IdHash {
  std::size_t operator()(std::uint32_t id) const noexcept { return id; }
};

// From the reader task to the actor: a message, or the end of the stream.
struct Inbound {
  std::variant<ApiMessage, HostApiError> v;
};

asio::awaitable<void> reader_task(ByteStreamPtr stream, std::vector<std::uint8_t> leftover,
                                  rt::Sender<Inbound> tx) {
  FrameBuffer buf(std::max(kReadChunk, leftover.size()));
  buf.append(leftover);
  leftover.clear();
  for (;;) {
    for (;;) {
      auto m = decode_frame(buf);
      if (!m) {
        co_await tx.send(Inbound{std::move(m).error()});
        co_return;
      }
      if (!*m) break;
      if (!co_await tx.send(Inbound{std::move(**m)})) co_return;
    }
    auto room = buf.prepare(kReadChunk);
    auto r = co_await stream->read_some(asio::buffer(room.data(), room.size()));
    buf.commit(r.bytes);
    if (r.ec) {
      if (r.ec == asio::error::eof) {
        if (buf.empty()) {
          co_await tx.send(Inbound{HostApiError::connection_closed()});
        } else {
          co_await tx.send(Inbound{HostApiError::connection(IoError::custom("bytes remaining on stream"))});
        }
      } else {
        co_await tx.send(Inbound{HostApiError::connection(r.ec)});
      }
      co_return;
    }
  }
}

}  // namespace

std::uint32_t OutgoingTagIds::next_generation() {
  static std::atomic<std::uint32_t> next{0};
  for (;;)
    if (auto g = next.fetch_add(1, std::memory_order_relaxed) + 1; g != 0) return g;
}

void clear_outgoing_ids(OutgoingTagIds& ids, const rt::WeakSender<ActorCommand>& actor, const log::Span& span) {
  std::unique_lock lk(ids.mutex);
  ids.ids.clear();
  ids.generation = OutgoingTagIds::next_generation();
  ids.updates.close_batch();
  auto tx = actor.upgrade();
  if (!tx || !post_command(*tx, ActorCommand{EventCommand{ClearIdMapEvent{}}}))
    MV_WARN(TGT, span, "Error sending ClearIdMap event to bootstrap, channel has been closed");
}

namespace {

class Actor {
 public:
  Actor(ByteStreamPtr stream, rt::Receiver<ActorCommand> cmd_rx, rt::WeakSender<ActorCommand> self,
        std::shared_ptr<OutgoingTagIds> ids, std::shared_ptr<LogService> logs, log::Span span)
      : stream_(std::move(stream)),
        cmd_rx_(std::move(cmd_rx)),
        self_(std::move(self)),
        out_ids_(std::move(ids)),
        logs_(std::move(logs)),
        span_(std::move(span)) {
    wbuf_.reserve(8192);
  }

  asio::awaitable<HostResult<void>> run(std::vector<std::uint8_t> leftover) {
    auto [in_tx, in_rx] = rt::channel<Inbound>(kInboundCapacity);
    auto reader = rt::spawn(stream_->get_executor(), reader_task(stream_, std::move(leftover), std::move(in_tx)));
    HostResult<void> result = co_await loop(in_rx);
    reader.abort();
    (void)co_await reader.join();
    stream_->close();
    // Pending replies, handlers and queued commands go with the actor's state.
    co_return result;
  }

 private:
  asio::awaitable<HostResult<void>> loop(rt::Receiver<Inbound>& in_rx) {
    for (;;) {
      auto sel = co_await rt::select(cmd_rx_, in_rx);
      std::optional<HostApiError> stop;
      bool finished = false;
      if (sel.index() == 0) {
        auto& cmd = std::get<0>(sel);
        if (!cmd) {
          MV_WARN(TGT, span_, "API dropped, terminating worker");
          finished = true;
        } else {
          stop = handle_command(std::move(*cmd));
          // Encode what else is already queued before writing, so a burst costs one write; the
          // commands are taken a few at a time, each few under one lock of the channel.
          for (std::size_t n = 0; !stop && n < 1024 && wbuf_.size() < kMaxWriteBatch;) {
            more_.clear();
            if (cmd_rx_.try_recv_many(more_, kTakeAtOnce) == 0) break;
            n += more_.size();
            for (auto& c : more_)
              if (!stop) stop = handle_command(std::move(c));
          }
          more_.clear();
          settle_taken();
        }
      } else {
        auto& in = std::get<1>(sel);
        if (!in) {
          stop = HostApiError::connection_closed();
        } else if (auto err = std::get_if<HostApiError>(&in->v)) {
          stop = std::move(*err);
        } else {
          stop = handle_message(std::move(std::get<ApiMessage>(in->v)));
        }
      }
      // Whole frames already encoded still leave, also when the actor is about to end.
      if (auto w = co_await flush(); !w && !stop) stop = std::move(w).error();
      if (stop) co_return Err{std::move(*stop)};
      if (finished) co_return ok();
    }
  }

  asio::awaitable<HostResult<void>> flush() {
    if (wbuf_.empty()) co_return ok();
    auto ec = co_await write_all(*stream_, wbuf_);
    wbuf_.clear();
    if (ec == asio::error::eof) co_return Err{HostApiError::connection(IoError::custom("failed to write frame to transport"))};
    if (ec) co_return Err{HostApiError::connection(ec)};
    co_return ok();
  }

  std::optional<HostApiError> send(const OutgoingMessage& m) {
    if (auto r = encode_frame(m, wbuf_); !r) return std::move(r).error();
    return std::nullopt;
  }

  // ---- Commands ----

  std::optional<HostApiError> handle_command(ActorCommand c) {
    return std::visit([this](auto& x) { return on(std::move(x)); }, c.v);
  }

  std::optional<HostApiError> on(RequestCommand c) {
    // After a wrap-around, an id whose reply is still pending is skipped, never replaced.
    std::uint32_t id;
    do {
      id = g_next_request_id.fetch_add(1, std::memory_order_relaxed);
    } while (pending_.contains(id));
    OutgoingMessage m = OutgoingRequestMessage{id, std::move(c.request)};
    MV_DEBUG(TGT, span_, "Sending request",
             log::field("callback", fmt::format("Callback {{ handle: RequestId({}), data: {} }}", id,
                                                debug_string(std::get<OutgoingRequestMessage>(m).request))));
    if (auto e = send(m)) return e;
    pending_.emplace(id, std::move(c.reply));
    return std::nullopt;
  }

  std::optional<HostApiError> on(EventCommand c) {
    if (!std::holds_alternative<LogRecordsEvent>(c.event))
      MV_DEBUG(TGT, span_, "Sending event", log::field("event", debug_string(c.event)));
    return send(OutgoingEventMessage{std::move(c.event)});
  }

  std::optional<HostApiError> on(TagUpdateCommand c) {
    ++taken_;
    return on(EventCommand{std::move(c.event)});
  }
  // Tells the queue how many updates were taken, once per burst rather than once each.
  void settle_taken() {
    if (taken_ > 0) out_ids_->updates.taken(std::exchange(taken_, 0));
  }

  std::optional<HostApiError> on(UpdateBatchCommand c) {
    UpdateBatch batch = out_ids_->updates.take(*c.batch);
    if (batch.dropped > 0)
      MV_WARN(TGT, span_, "Outgoing queue full, older tag updates dropped", log::field("dropped", batch.dropped));
    for (auto& e : batch.added)
      if (auto err = on(EventCommand{std::move(e)})) return err;
    for (auto& e : batch.events)
      if (auto err = on(EventCommand{std::move(e)})) return err;
    return std::nullopt;
  }

  std::optional<HostApiError> on(SetEventHandlerCommand c) {
    if (c.sender)
      MV_DEBUG(TGT, span_, "Set event handler");
    else
      MV_DEBUG(TGT, span_, "Removed event handler");
    event_handler_ = std::move(c.sender);
    return std::nullopt;
  }

  std::optional<HostApiError> on(SetRequestHandlerCommand c) {
    if (c.sender)
      MV_DEBUG(TGT, span_, "Set request handler");
    else
      MV_DEBUG(TGT, span_, "Removed request handler");
    request_handler_ = std::move(c.sender);
    return std::nullopt;
  }

  std::optional<HostApiError> on(ReplyCommand c) {
    if (!c.answer) {
      MV_WARN(TGT, span_, "Request handle has been dropped");
      c.answer = ApiResult(Err{std::string("Request handle has been dropped")});
    }
    MV_DEBUG(TGT, span_, "Received request reply",
             log::field("reply", fmt::format("Callback {{ handle: RequestId({}), data: {} }}", c.id,
                                             debug_string(*c.answer))));
    return send(OutgoingReplyMessage{c.id, std::move(*c.answer)});
  }

  // ---- Messages from the node ----

  std::optional<HostApiError> handle_message(ApiMessage m) {
    return std::visit([this](auto& x) { return on_message(std::move(x)); }, m);
  }

  std::optional<HostApiError> on_message(RequestMessage m) {
    MV_DEBUG(TGT, span_, "Received request, spawning request task",
             log::field("request", fmt::format("Callback {{ handle: RequestId({}), data: {} }}", m.id,
                                               rt::debug_optional(m.request, [](const auto& r) { return debug_string(r); }))));
    if (!m.request) {
      MV_WARN(TGT, span_, "Unsupported request");
      return send(OutgoingReplyMessage{m.id, ApiResult(Err{std::string("Unsupported request")})});
    }
    dispatch_request(std::move(*m.request), ReplyHandle(m.id, self_));
    return std::nullopt;
  }

  std::optional<HostApiError> on_message(ReplyMessage m) {
    auto it = pending_.find(m.id);
    if (it == pending_.end()) {
      MV_WARN("main", span_, "Unknown reply ID", log::field("handle", m.id));
      return std::nullopt;
    }
    auto slot = std::move(it->second);
    pending_.erase(it);
    MV_DEBUG(TGT, span_, "Received reply", log::field("handle", m.id));
    slot.send(std::move(m.payload));  // a requester that let go drops it
    return std::nullopt;
  }

  std::optional<HostApiError> on_message(EventMessage m) {
    if (!m.event) {
      MV_WARN(TGT, span_, "Unsupported event received, ignoring");
      return std::nullopt;
    }
    dispatch_event(std::move(*m.event));
    return std::nullopt;
  }

  // ---- Dispatch ----

  void forward(HostEvent e) {
    if (!event_handler_) {
      MV_WARN(TGT, span_, "No event handler registered, event ignored");
      return;
    }
    event_handler_->try_send(std::move(e));  // a gone receiver drops it
  }

  void dispatch_event(IncomingEvent ev) {
    std::visit(
        [this](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, TagUpdatesEvent>) {
            MV_TRACE(TGT, span_, "Received tag update event", log::field("data", debug_string(IncomingEvent(e))));
            std::vector<IncomingTagUpdate> out;
            out.reserve(e.entries.size());
            for (auto& entry : e.entries) {
              auto it = in_ids_.find(entry.id);
              if (it == in_ids_.end()) continue;
              out.push_back(IncomingTagUpdate{it->second, std::move(entry.data), entry.status});
            }
            forward(HostTagUpdates{std::move(out)});
          } else if constexpr (std::is_same_v<T, TagIdMapEvent>) {
            MV_TRACE(TGT, span_, "Received TagID map, updating map", log::field("TagIdMap", debug_string(IncomingEvent(e))));
            // A hash map: a huge id from the node costs one entry, not a table up to it.
            std::unordered_map<std::uint32_t, std::string, IdHash> table;
            table.reserve(e.pairs.size());
            for (auto& [id, path] : e.pairs) table[id] = std::move(path);
            in_ids_ = std::move(table);
          } else if constexpr (std::is_same_v<T, NewModelEvent>) {
            MV_TRACE(TGT, span_, "Received new model event, clearing TagID maps");
            clear_outgoing_ids(*out_ids_, self_, span_);
          } else if constexpr (std::is_same_v<T, TagModelEvent>) {
            MV_TRACE(TGT, span_, "Received new tag model, clearing TagID maps",
                     log::field("TagModel", debug_string(IncomingEvent(e))));
            clear_outgoing_ids(*out_ids_, self_, span_);
            forward(HostTagModel{std::move(e.entries)});
          } else {
            MV_INFO(TGT, span_, "Received module stop event");
            forward(HostModuleStop{});
          }
        },
        ev);
  }

  void dispatch_request(IncomingRequest req, ReplyHandle reply) {
    if (auto log_req = std::get_if<LogRequest>(&req)) {
      serve_log_request(std::move(*log_req), std::move(reply));
      return;
    }
    HostRequest data = [&]() -> HostRequest {
      if (auto call = std::get_if<IncomingCallMethodRequest>(&req)) {
        print_call_method_request(*call);
        MV_TRACE(TGT, span_, "Received call method request", log::field("request", debug_string(*call)));
        return std::move(*call);
      }
      auto& write = std::get<IncomingTagWriteRequest>(req);
      MV_TRACE(TGT, span_, "Received tag write request", log::field("request", debug_string(write)));
      return std::move(write);
    }();
    if (!request_handler_) {
      reject_request(std::move(reply), "No request handle registered, request rejected");
      return;
    }
    // A receiver that went away meanwhile hands the request back, so it is still answered.
    auto [sent, back] = request_handler_->try_send_or_return(HostRequestCallback{std::move(reply), std::move(data)});
    if (back) reject_request(std::move(back->handle), "The API request handler has been dropped by the module");
  }

  void serve_log_request(LogRequest req, ReplyHandle reply) {
    if (auto sub = std::get_if<RawSubscribeRequest>(&req)) {
      MV_TRACE(TGT, span_, "Validating log subscribe options", log::field("options", debug_string(*sub)));
      auto filter = build_log_filter(std::move(*sub));
      if (!filter) {
        MV_WARN(TGT, span_, "Invalid log subscribe options", log::field("error", filter.error()));
        reply.send(ApiResult(Err{std::move(filter).error()}));
        return;
      }
      bool done = logs_ && logs_->subscribe(*filter, self_, span_).has_value();
      if (!logs_) {
        log::Span sub_span = MV_TRACE_SPAN(TGT, span_, "subscribe_log", log::field("sub", debug_string(*filter)));
        MV_WARN(TGT, sub_span, log::field("error", "Error creating log subscription: channel has been closed"));
      }
      reply.send(done ? ApiResult(ApiResponse(LogResponse{LogResponse::Kind::Subscribe}))
                      : ApiResult(Err{std::string("Error creating log subscription")}));
      return;
    }
    auto id = std::get<CancelSubscribeRequest>(req).id;
    log::Span cancel = MV_TRACE_SPAN(TGT, span_, "CancelLogSubscribe", log::field("id", id));
    MV_TRACE(TGT, cancel, "Received cancel log subscribe request");
    morvane::Result<void, std::string> r =
        logs_ ? logs_->cancel(id, cancel) : morvane::Result<void, std::string>(Err{std::string("Unable to cancel log subscription due to channel being closed")});
    if (!logs_) MV_WARN(TGT, cancel, "Unable to cancel log subscription due to channel being closed");
    reply.send(r ? ApiResult(ApiResponse(LogResponse{LogResponse::Kind::CancelSubscribe}))
                 : ApiResult(Err{std::move(r).error()}));
  }

  ByteStreamPtr stream_;
  rt::Receiver<ActorCommand> cmd_rx_;
  rt::WeakSender<ActorCommand> self_;
  std::shared_ptr<OutgoingTagIds> out_ids_;
  std::shared_ptr<LogService> logs_;
  log::Span span_;
  std::vector<std::uint8_t> wbuf_;
  std::vector<ActorCommand> more_;  // commands taken together, kept for its capacity
  std::size_t taken_ = 0;           // tag updates taken and not yet told to the queue
  std::unordered_map<std::uint32_t, ReplySender, IdHash> pending_;
  std::unordered_map<std::uint32_t, std::string, IdHash> in_ids_;
  std::optional<rt::Sender<HostEvent>> event_handler_;
  std::optional<rt::Sender<HostRequestCallback>> request_handler_;
};

asio::awaitable<HostResult<void>> api_actor_task(std::shared_ptr<Actor> actor, std::vector<std::uint8_t> leftover) {
  co_return co_await actor->run(std::move(leftover));
}

}  // namespace

// ---- ReplyHandle ----------------------------------------------------------------------------

ReplyHandle::ReplyHandle(ReplyHandle&& o) noexcept
    : id_(o.id_), actor_(std::move(o.actor_)), armed_(std::exchange(o.armed_, false)) {}

ReplyHandle& ReplyHandle::operator=(ReplyHandle&& o) noexcept {
  if (this != &o) {
    if (armed_) post(std::nullopt);
    id_ = o.id_;
    actor_ = std::move(o.actor_);
    armed_ = std::exchange(o.armed_, false);
  }
  return *this;
}

ReplyHandle::~ReplyHandle() {
  if (armed_) post(std::nullopt);
}

bool ReplyHandle::send(ApiResult answer) {
  if (!armed_) return false;
  armed_ = false;
  auto tx = actor_.upgrade();
  return tx && post_command(*tx, ActorCommand{ReplyCommand{id_, std::move(answer)}});
}

void ReplyHandle::post(std::optional<ApiResult> answer) {
  armed_ = false;
  if (auto tx = actor_.upgrade()) post_command(*tx, ActorCommand{ReplyCommand{id_, std::move(answer)}});
}

void reject_request(ReplyHandle handle, std::string text) { handle.send(ApiResult(Err{std::move(text)})); }

// ---- Subscriptions --------------------------------------------------------------------------

namespace detail {
void release_handler_slot(const rt::Sender<ActorCommand>& tx, std::type_identity<HostEvent>) {
  post_command(tx, ActorCommand{SetEventHandlerCommand{std::nullopt}});
  g_event_handler_active.store(false);
}
void release_handler_slot(const rt::Sender<ActorCommand>& tx, std::type_identity<HostRequestCallback>) {
  post_command(tx, ActorCommand{SetRequestHandlerCommand{std::nullopt}});
  g_request_handler_active.store(false);
}
}  // namespace detail

// ---- ApiHandle ------------------------------------------------------------------------------

HostResult<ReplyReceiver> ApiHandle::send_request(OutgoingRequest request) const {
  auto [stx, srx] = rt::oneshot<std::vector<std::uint8_t>>();
  if (!post_command(tx_, ActorCommand{RequestCommand{std::move(request), std::move(stx)}})) return Err{channel_closed()};
  return std::move(srx);
}

HostResult<EventSubscription> ApiHandle::subscribe_events() const {
  bool expected = false;
  if (!g_event_handler_active.compare_exchange_strong(expected, true))
    return Err{HostApiError::api_call("Only one event handler can be active at any time")};
  auto [etx, erx] = rt::unbounded_channel<HostEvent>();
  if (!post_command(tx_, ActorCommand{SetEventHandlerCommand{std::move(etx)}})) {
    g_event_handler_active.store(false);
    return Err{channel_closed()};
  }
  return EventSubscription(tx_, std::move(erx));
}

HostResult<RequestSubscription> ApiHandle::subscribe_requests() const {
  bool expected = false;
  if (!g_request_handler_active.compare_exchange_strong(expected, true))
    return Err{HostApiError::api_call("Only one request handler can be active at any time")};
  auto [rtx, rrx] = rt::unbounded_channel<HostRequestCallback>();
  if (!post_command(tx_, ActorCommand{SetRequestHandlerCommand{std::move(rtx)}})) {
    g_request_handler_active.store(false);
    return Err{channel_closed()};
  }
  return RequestSubscription(tx_, std::move(rrx));
}

HostResult<void> ApiHandle::send_event(OutgoingEvent event) const {
  if (!post_command(tx_, ActorCommand{EventCommand{std::move(event)}})) return Err{channel_closed()};
  return ok();
}

HostResult<void> ApiHandle::send_update_data(std::string_view path, TagUpdateData data) const {
  // A timestamp the 6-byte field cannot carry would fail in the actor and end the whole link;
  // refuse it here instead, before a path is registered.
  if (data.ts && (data.ts->seconds < 0 || data.ts->seconds > TagTimestamp::kMaxWireMillis / 1000 ||
                  data.ts->millis() > TagTimestamp::kMaxWireMillis))
    return Err{HostApiError::schema(schema::SchemaCodecError::integer_too_big())};
  auto& map = *ids_;
  {
    std::shared_lock lk(map.mutex);
    if (!map.ids.empty()) {
      if (auto it = map.ids.find(path); it != map.ids.end()) {
        // Posted under the shared lock: a clearing that follows cannot overtake it.
        if (!map.updates.post(tx_, TagUpdateEvent{it->second, std::move(data)})) return Err{channel_closed()};
        return ok();
      }
    }
  }
  std::unique_lock lk(map.mutex);
  std::uint32_t id;
  if (auto it = map.ids.find(path); it != map.ids.end()) {
    id = it->second;  // another sender registered it in between
  } else {
    id = static_cast<std::uint32_t>(map.ids.size());
    map.ids.emplace(std::string(path), id);
    // Announced under the exclusive lock, so no update by this id can be queued before it.
    if (!map.updates.post_id(tx_, AddIdMapEvent{id, std::string(path)})) return Err{channel_closed()};
  }
  if (!map.updates.post(tx_, TagUpdateEvent{id, std::move(data)})) return Err{channel_closed()};
  return ok();
}

namespace {
bool carried(const TagUpdateData& data) {
  return !(data.ts && (data.ts->seconds < 0 || data.ts->seconds > TagTimestamp::kMaxWireMillis / 1000 ||
                       data.ts->millis() > TagTimestamp::kMaxWireMillis));
}
}  // namespace

HostResult<void> ApiHandle::send_update_batch(std::vector<PathUpdate>& updates) const {
  std::vector<TagUpdateEvent> events;
  events.reserve(updates.size());
  bool refused = false;
  auto& map = *ids_;
  {
    std::shared_lock lk(map.mutex);
    bool all_known = true;
    for (auto& u : updates) {
      if (!carried(u.data)) {
        refused = true;
        continue;
      }
      std::optional<std::uint32_t> id;
      if (u.id_cache) id = map.from_stamp(u.id_cache->load(std::memory_order_relaxed));
      if (!id) {
        auto it = map.ids.find(u.path);
        if (it == map.ids.end()) {
          all_known = false;
          break;
        }
        id = it->second;
        if (u.id_cache) u.id_cache->store(map.stamp(*id), std::memory_order_relaxed);
      }
      events.push_back(TagUpdateEvent{*id, std::move(u.data)});
    }
    if (all_known) {
      // Posted under the shared lock: a clearing that follows cannot overtake them.
      if (!events.empty() && !map.updates.post_many(tx_, events)) return Err{channel_closed()};
      if (refused) return Err{HostApiError::schema(schema::SchemaCodecError::integer_too_big())};
      return ok();
    }
  }
  // Some path is new: the whole batch again under the exclusive lock (the data of the updates
  // already looked at moved into events, so those go back).
  std::unique_lock lk(map.mutex);
  std::vector<TagUpdateEvent> ordered;
  ordered.reserve(updates.size());
  std::size_t taken = 0;
  refused = false;
  for (auto& u : updates) {
    if (!carried(u.data)) {
      refused = true;
      continue;
    }
    TagUpdateData data = taken < events.size() ? std::move(events[taken++].data) : std::move(u.data);
    std::uint32_t id;
    if (auto known = u.id_cache ? map.from_stamp(u.id_cache->load(std::memory_order_relaxed)) : std::nullopt) {
      id = *known;
    } else if (auto it = map.ids.find(u.path); it != map.ids.end()) {
      id = it->second;
    } else {
      id = static_cast<std::uint32_t>(map.ids.size());
      map.ids.emplace(std::string(u.path), id);
      // The updates before it go first, so the link sees the same order as one update at a time.
      if (!ordered.empty() && !map.updates.post_many(tx_, ordered)) return Err{channel_closed()};
      ordered.clear();
      // Announced under the exclusive lock, so no update by this id can be queued before it.
      if (!map.updates.post_id(tx_, AddIdMapEvent{id, std::string(u.path)})) return Err{channel_closed()};
    }
    if (u.id_cache) u.id_cache->store(map.stamp(id), std::memory_order_relaxed);
    ordered.push_back(TagUpdateEvent{id, std::move(data)});
  }
  if (!ordered.empty() && !map.updates.post_many(tx_, ordered)) return Err{channel_closed()};
  if (refused) return Err{HostApiError::schema(schema::SchemaCodecError::integer_too_big())};
  return ok();
}

HostResult<void> ApiHandle::send_tag_update(std::string_view path, TagValue value) const {
  return send_update_data(path, TagUpdateData{std::move(value), std::nullopt, std::nullopt});
}
HostResult<void> ApiHandle::send_tag_update(std::string_view path, TagValue value, TagQuality quality) const {
  return send_update_data(path, TagUpdateData{std::move(value), quality, std::nullopt});
}
HostResult<void> ApiHandle::send_tag_update(std::string_view path, TagValue value, TagQuality quality,
                                            TagTimestamp ts) const {
  return send_update_data(path, TagUpdateData{std::move(value), quality, ts});
}
HostResult<void> ApiHandle::send_tag_update(std::string_view path, TagValue value, TagQuality quality,
                                            std::chrono::system_clock::time_point ts) const {
  return send_update_data(path, TagUpdateData{std::move(value), quality, TagTimestamp::from_time_point(ts)});
}
HostResult<void> ApiHandle::send_tag_update(std::string_view path, TagQuality quality) const {
  return send_update_data(path, TagUpdateData{std::nullopt, quality, std::nullopt});
}

// ---- OutgoingUpdates ------------------------------------------------------------------------

void OutgoingUpdates::set_bound(std::size_t bound) {
  std::lock_guard lk(m_);
  bound_ = bound;
}

std::optional<ActorCommand> OutgoingUpdates::place(TagUpdateEvent event) {
  if (open_) {
    // While a batch is open every update joins it, so none overtakes an older one of its tag.
    auto [it, fresh] = open_->index.try_emplace(event.id, open_->events.size());
    if (fresh) {
      open_->events.push_back(std::move(event));
    } else {
      open_->events[it->second] = std::move(event);
      ++open_->dropped;
    }
    return std::nullopt;
  }
  if (queued_ < bound_) {
    ++queued_;
    return ActorCommand{TagUpdateCommand{std::move(event)}};
  }
  auto batch = std::make_shared<UpdateBatch>();
  batch->index.emplace(event.id, 0);
  batch->events.push_back(std::move(event));
  open_ = batch;
  return ActorCommand{UpdateBatchCommand{std::move(batch)}};
}

bool OutgoingUpdates::post(const rt::Sender<ActorCommand>& tx, TagUpdateEvent event) {
  std::lock_guard lk(m_);
  const bool was_open = open_ != nullptr;
  auto c = place(std::move(event));
  if (!c || post_command(tx, std::move(*c))) return true;
  // Refused: as if nothing was queued.
  if (!was_open && open_) open_.reset();
  else if (queued_ > 0) --queued_;
  return false;
}

bool OutgoingUpdates::post_many(const rt::Sender<ActorCommand>& tx, std::vector<TagUpdateEvent>& events) {
  std::lock_guard lk(m_);
  std::vector<ActorCommand> commands;
  commands.reserve(events.size());
  for (auto& e : events)
    if (auto c = place(std::move(e))) commands.push_back(std::move(*c));
  if (commands.empty()) return true;
  return tx.try_send_many(std::span(commands)).first == rt::TrySend::Ok;
}

bool OutgoingUpdates::post_id(const rt::Sender<ActorCommand>& tx, AddIdMapEvent event) {
  std::lock_guard lk(m_);
  if (open_) {
    open_->added.push_back(std::move(event));
    return true;
  }
  return post_command(tx, ActorCommand{EventCommand{std::move(event)}});
}

void OutgoingUpdates::taken(std::size_t n) {
  std::lock_guard lk(m_);
  queued_ -= std::min(queued_, n);
}

UpdateBatch OutgoingUpdates::take(UpdateBatch& batch) {
  std::lock_guard lk(m_);
  if (open_.get() == &batch) open_.reset();
  UpdateBatch out = std::move(batch);
  batch = UpdateBatch{};
  return out;
}

void OutgoingUpdates::close_batch() {
  std::lock_guard lk(m_);
  open_.reset();
}

std::size_t OutgoingUpdates::queued() {
  std::lock_guard lk(m_);
  return queued_;
}

// ---- Start ----------------------------------------------------------------------------------

StartedApi start_api_actor(ByteStreamPtr stream, ApiActorOptions options) {
  auto ids = std::make_shared<OutgoingTagIds>();
  ids->updates.set_bound(options.max_queued_updates);
  auto [tx, rx] = rt::unbounded_channel<ActorCommand>();
  auto self = tx.weak();
  // The handshake's subscriptions exist before the actor runs.
  if (options.log_service)
    for (const auto& sub : options.initial_subscriptions)
      (void)options.log_service->subscribe(sub, self, options.parent_span);
  log::Span span = MV_DEBUG_SPAN(TGT, options.parent_span, "api actor");
  auto ex = stream->get_executor();
  auto actor = std::make_shared<Actor>(stream, std::move(rx), self, ids, std::move(options.log_service), span);
  auto join = rt::spawn(ex, api_actor_task(std::move(actor), std::move(options.leftover)));
  return StartedApi{std::move(join), ApiHandle(std::move(tx), std::move(ids))};
}

namespace testing {
void set_next_request_id(std::uint32_t id) { g_next_request_id.store(id); }
std::uint32_t next_request_id() { return g_next_request_id.load(); }
}  // namespace testing

}  // namespace morvane::host
