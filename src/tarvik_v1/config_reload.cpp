/*
 * Passes changes of the tag model on to one component. A task receives each reload, drops update
 * pairs that would build the same runtime tag, and sends the rest as Add and Remove messages. The
 * target behind it wraps a scheduler, write-request or block manager handle, so one task function
 * serves all three. Model tags become runtime tags just before sending; those with a bad
 * configuration are logged and left out.
 */
#include "tarvik_v1/config_reload.hpp"

#include <fmt/format.h>

namespace morvane::tarvik_v1 {

namespace mlog = morvane::log;

namespace {

// These have static storage because each component target keeps a reference to its log target;
// constinit guarantees that they are initialized before any dynamic initialization runs.
constinit mlog::Target kSchedulerTarget{"Morvane::scheduler"};
constinit mlog::Target kWriteRequestTarget{"Morvane::write_request"};
constinit mlog::Target kBlockManagerTarget{"Morvane::block_manager"};

// A null list counts as empty, so a reload may leave out the lists it does not need.
bool empty(const ModelTagList& l) { return !l || l->empty(); }

// The three components differ only in their messages, their send and their log target.
template <class Msg, class AddMsg, class RemoveMsg>
class ComponentTarget final : public ConfigReloadTarget {
 public:
  using Handle = rt::ActorHandle<Msg>;
  using Send = asio::awaitable<void> (*)(const Handle&, Msg);

  ComponentTarget(Handle h, Send send, const mlog::Target& target) : h_(std::move(h)), send_(send), target_(target) {}

  asio::awaitable<void> add(ModelTagList tags) override {
    // Tests the model list, not the built one: if none of its tags can be built, the component
    // still gets a message with an empty list.
    if (empty(tags)) co_return;
    co_await send_(h_, Msg(AddMsg{build_tags_or_log(target_, tags)}));
  }
  asio::awaitable<void> remove(ModelTagList tags) override {
    if (empty(tags)) co_return;
    co_await send_(h_, Msg(RemoveMsg{build_tags_or_log(target_, tags)}));
  }

 private:
  Handle h_;
  Send send_;
  const mlog::Target& target_;
};

// Waits for room; a component that has gone loses the message.
template <class Msg>
asio::awaitable<void> send_waiting(const rt::ActorHandle<Msg>& h, Msg m) {
  (void)co_await h.send(std::move(m));
}

// Gives the block manager's own send function the signature that ComponentTarget stores as a
// pointer.
asio::awaitable<void> send_to_block_manager(const block_manager::BlockManagerHandle& h,
                                            block_manager::BlockManagerMessage m) {
  (void)co_await block_manager::send_block_manager_message(h, std::move(m));
}

// Fails without a log entry; a pair that does not build is kept, and the error is logged when its
// list is built for sending.
std::optional<tag::Tag> try_build(const ModelTag& m) {
  auto t = tag::tag_from_config(m.path, m.device, m.config);
  if (!t) return std::nullopt;
  return std::move(t).value();
}

}  // namespace

std::shared_ptr<ConfigReloadTarget> reload_target(scheduler::SchedulerHandle handle) {
  using T = ComponentTarget<scheduler::SchedulerMessage, scheduler::Add, scheduler::Remove>;
  return std::make_shared<T>(std::move(handle), &send_waiting<scheduler::SchedulerMessage>, kSchedulerTarget);
}

std::shared_ptr<ConfigReloadTarget> reload_target(write_request::WriteRequestHandle handle) {
  using T = ComponentTarget<write_request::WriteRequestMessage, write_request::Add, write_request::Remove>;
  return std::make_shared<T>(std::move(handle), &send_waiting<write_request::WriteRequestMessage>, kWriteRequestTarget);
}

std::shared_ptr<ConfigReloadTarget> reload_target(block_manager::BlockManagerHandle handle) {
  using T = ComponentTarget<block_manager::BlockManagerMessage, block_manager::Add, block_manager::Remove>;
  return std::make_shared<T>(std::move(handle), &send_to_block_manager, kBlockManagerTarget);
}

// The result is non-null even for a null input. One bad tag does not stop the others: of three
// tags with one bad, two are returned and one error is logged.
block_manager::TagList build_tags_or_log(const mlog::Target& target, const ModelTagList& list) {
  std::vector<tag::Tag> tags;
  if (list) {
    tags.reserve(list->size());
    for (const auto& m : *list) {
      auto t = tag::tag_from_config(m.path, m.device, m.config);
      if (t) {
        tags.push_back(std::move(t).value());
      } else if (mlog::enabled(target, mlog::Level::Error)) {
        mlog::emit(target, mlog::Level::Error, mlog::no_span, fmt::format("Error creating tag: {}", t.error().to_string()),
                   mlog::field("tag", m.path));
      }
    }
  }
  return std::make_shared<const std::vector<tag::Tag>>(std::move(tags));
}

std::pair<ModelTagList, ModelTagList> changed_updates(const ModelTagList& updated_old, const ModelTagList& updated_new) {
  if (empty(updated_old) && empty(updated_new)) return {updated_old, updated_new};
  std::vector<ModelTag> old_out, new_out;
  const std::size_t n_old = updated_old ? updated_old->size() : 0;
  const std::size_t n_new = updated_new ? updated_new->size() : 0;
  bool dropped = false;
  // Runs to the longer length, so entries without a counterpart are kept.
  for (std::size_t i = 0; i < std::max(n_old, n_new); ++i) {
    if (i < n_old && i < n_new) {
      const auto a = try_build((*updated_old)[i]);
      const auto b = try_build((*updated_new)[i]);
      // Compares the tags as built, not the configurations. Old A, B and new A, B2 become B and
      // B2, still paired by position. If either version cannot be built the pair stays, so a tag
      // whose old configuration was bad can still be added.
      if (a && b && tag::tag_eq(*a, *b)) {
        dropped = true;
        continue;
      }
    }
    if (i < n_old) old_out.push_back((*updated_old)[i]);
    if (i < n_new) new_out.push_back((*updated_new)[i]);
  }
  if (!dropped) return {updated_old, updated_new};  // nothing unchanged: share the lists as they are
  return {make_model_tag_list(std::move(old_out)), make_model_tag_list(std::move(new_out))};
}

asio::awaitable<void> config_reload_task(rt::Receiver<ConfigReload> subscription,
                                         std::shared_ptr<ConfigReloadTarget> target) {
  while (auto reload = co_await subscription.recv()) {
    auto [old_versions, new_versions] = changed_updates(reload->updated_old, reload->updated_new);
    // Each send completes before the next starts, so the messages of one reload keep this order
    // and the next reload waits for all of them.
    co_await target->add(reload->created);
    co_await target->remove(reload->removed);
    // Remove must carry the old version, since the scheduler matches whole tags. A rate changed
    // from 100 to 500 ms becomes a Remove of the 100 ms tag, then an Add of the 500 ms one;
    // without the Remove both would be polled.
    co_await target->remove(old_versions);
    co_await target->add(new_versions);
  }
}

}  // namespace morvane::tarvik_v1
