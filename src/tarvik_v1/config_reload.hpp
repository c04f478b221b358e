#pragma once
// The reload loops: one per component that follows the tag model, turning each ConfigReload
// into the component's Add and Remove messages in a fixed order.
#include <asio/awaitable.hpp>

#include <memory>
#include <utility>
#include <vector>

#include "block_manager/block_manager.hpp"
#include "logger/log.hpp"
#include "runtime/mailbox.hpp"
#include "scheduler.hpp"
#include "tag/config.hpp"
#include "tarvik_v1/config.hpp"
#include "write_request.hpp"

namespace morvane::tarvik_v1 {

// What a component offers its reload loop. Each call builds the component's tags from the
// model tags and returns once its message has been handed to the component (an empty list
// sends nothing; a component that has gone loses the message silently).
class ConfigReloadTarget {
 public:
  virtual ~ConfigReloadTarget() = default;
  virtual asio::awaitable<void> add(ModelTagList tags) = 0;
  virtual asio::awaitable<void> remove(ModelTagList tags) = 0;
};

std::shared_ptr<ConfigReloadTarget> reload_target(scheduler::SchedulerHandle handle);
std::shared_ptr<ConfigReloadTarget> reload_target(write_request::WriteRequestHandle handle);
std::shared_ptr<ConfigReloadTarget> reload_target(block_manager::BlockManagerHandle handle);

// The tags that can be built, in list order; each one that cannot is logged at ERROR under
// `target` as "Error creating tag: {}" with field `tag`.
block_manager::TagList build_tags_or_log(const log::Target& target, const ModelTagList& list);

// The updated pairs whose tag changed: a pair whose two versions build to equal tags is left
// out, so the components keep that tag (and its block and PLC tag) untouched.
std::pair<ModelTagList, ModelTagList> changed_updates(const ModelTagList& updated_old, const ModelTagList& updated_new);

// Applies every reload of the subscription to the target: add created, remove removed, remove
// the old versions of changed tags, add their new versions. Ends with the subscription.
asio::awaitable<void> config_reload_task(rt::Receiver<ConfigReload> subscription,
                                         std::shared_ptr<ConfigReloadTarget> target);

}  // namespace morvane::tarvik_v1
