#pragma once
// What the configuration watcher hands the components when the tag model changes.
#include <memory>
#include <string>
#include <vector>

#include "device/config.hpp"
#include "tag/config.hpp"

namespace morvane::tarvik_v1 {

// One tag of the model: its path, its configuration and the device that configuration names.
struct ModelTag {
  std::string path;
  tag::TagConfig config;
  device::SharedDevice device;
};

// Shared and immutable: every subscriber reads the same list.
using ModelTagList = std::shared_ptr<const std::vector<ModelTag>>;

inline ModelTagList make_model_tag_list(std::vector<ModelTag> tags) {
  return std::make_shared<const std::vector<ModelTag>>(std::move(tags));
}

// One change of the tag model. updated_old[i] and updated_new[i] are the two versions of one tag.
struct ConfigReload {
  ModelTagList created;
  ModelTagList removed;
  ModelTagList updated_old;
  ModelTagList updated_new;
};

// A copy that shares the four lists.
inline ConfigReload clone_config_reload(const ConfigReload& r) { return r; }

}  // namespace morvane::tarvik_v1
