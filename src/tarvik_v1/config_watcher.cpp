#include "tarvik_v1/config_watcher.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "logger/log.hpp"
#include "transport/attributes.hpp"

namespace morvane::tarvik_v1 {

namespace mlog = morvane::log;

#define WATCHER_TARGET "Morvane::tarvik_v1::config_watcher"

std::string ConfigWatchError::to_string() const {
  return kind == Kind::DeviceNotFound ? "Device not found " + text : "Bad config " + text;
}

DeviceMap create_devices(const device::DeviceConfigMap& config) {
  DeviceMap out;
  for (const auto& [name, cfg] : config) {
    MV_TRACE(WATCHER_TARGET, mlog::no_span, "Creating device", mlog::field("name", name));
    if (!cfg.enabled) MV_WARN(WATCHER_TARGET, mlog::no_span, "Disabled device", mlog::field("device", name));
    auto dev = device::device_from_config(name, cfg);
    if (!dev) {
      MV_WARN(WATCHER_TARGET, mlog::no_span, "Unable to create device", mlog::field("err", dev.error()),
              mlog::field("name", name));
      continue;
    }
    out.emplace(name, std::make_shared<const device::Device>(std::move(*dev)));
  }
  return out;
}

ConfigWatcher new_config_watcher(const device::DeviceConfigMap& config) { return ConfigWatcher{create_devices(config), {}}; }

Result<std::vector<std::pair<std::string, tag::TagConfig>>, BadModelEntry> tag_configs_from_model(
    const std::vector<host::TagModelEntry>& model) {
  std::vector<std::pair<std::string, tag::TagConfig>> out;
  out.reserve(model.size());
  for (const auto& entry : model) {
    if (entry.unreadable_extension)
      return Err(BadModelEntry{entry.full_path, ConfigWatchError::bad_config(*entry.unreadable_extension)});
    if (!entry.extension) return Err(BadModelEntry{entry.full_path, ConfigWatchError::bad_config("Source missing")});
    auto cfg = tag::visit_tag_config(*entry.extension);
    if (!cfg) return Err(BadModelEntry{entry.full_path, ConfigWatchError::bad_config(cfg.error().to_string())});
    out.emplace_back(entry.full_path, std::move(*cfg));
  }
  return out;
}

namespace {

Result<device::SharedDevice, ConfigWatchError> find_device(const ConfigWatcher& w, const std::string& name) {
  auto it = w.devices.find(name);
  if (it == w.devices.end()) return Err(ConfigWatchError::device_not_found(name));
  return it->second;
}

void reload_error(const ConfigWatchError& e, const std::string& path) {
  MV_WARN(WATCHER_TARGET, mlog::no_span, fmt::format("Config reload error {}", e.to_string()), mlog::field("tag", path));
}

// Whether the components will poll a tag of this configuration on an enabled device: they refuse
// a configuration tag_from_config rejects, a rate of 0 (the scheduler) and a name that cannot be
// passed to libplctag (the transport), each with its own log line.
bool servable(const std::string& path, const device::SharedDevice& dev, const tag::TagConfig& cfg) {
  if (cfg.rate == 0 || transport::check_tag_name(cfg.variable_name)) return false;
  return tag::tag_from_config(path, dev, cfg).has_value();
}

}  // namespace

AppliedModel apply_tag_model(ConfigWatcher& w, const std::vector<std::pair<std::string, tag::TagConfig>>& model) {
  AppliedModel out;
  // Phase one: known tags that the new model no longer has.
  if (!w.tags.empty()) {
    std::unordered_set<std::string_view> in_model;
    in_model.reserve(model.size());
    for (const auto& [path, cfg] : model) in_model.insert(path);
    for (auto it = w.tags.begin(); it != w.tags.end();) {
      if (in_model.count(it->first)) {
        ++it;
        continue;
      }
      auto dev = find_device(w, it->second.device);
      if (!dev) {
        reload_error(dev.error(), it->first);
        ++it;
        continue;
      }
      out.removed.push_back(ModelTag{it->first, it->second, *dev});
      it = w.tags.erase(it);
    }
  }
  // Phase two: every entry of the new model, in order.
  for (const auto& [path, cfg] : model) {
    auto dev = find_device(w, cfg.device);
    auto known = w.tags.find(path);
    if (!dev) {
      reload_error(dev.error(), path);
      // A known tag goes on with its previous version; a new one is not served at all.
      if (known == w.tags.end()) out.unservable.push_back(path);
      continue;
    }
    if (known != w.tags.end()) {
      auto old_dev = find_device(w, known->second.device);
      if (!old_dev) {
        reload_error(old_dev.error(), path);
        continue;
      }
      if ((*dev)->enabled) {
        out.updated_old.push_back(ModelTag{path, known->second, *old_dev});
        out.updated_new.push_back(ModelTag{path, cfg, *dev});
        known->second = cfg;
        if (!servable(path, *dev, cfg)) out.unservable.push_back(path);
      } else {
        MV_DEBUG(WATCHER_TARGET, mlog::no_span, "Device data collection disabled, removed instead updated",
                 mlog::field("tag", path), mlog::field("device", (*dev)->name));
        out.removed.push_back(ModelTag{path, known->second, *old_dev});
        out.unservable.push_back(path);
      }
      continue;
    }
    if ((*dev)->enabled) {
      out.created.push_back(ModelTag{path, cfg, *dev});
      w.tags.emplace(path, cfg);
      if (!servable(path, *dev, cfg)) out.unservable.push_back(path);
    } else {
      MV_DEBUG(WATCHER_TARGET, mlog::no_span, "Device data collection disabled, creation prevented",
               mlog::field("tag", path), mlog::field("device", (*dev)->name));
      out.unservable.push_back(path);
    }
  }
  return out;
}

asio::awaitable<bool> receive_tag_model(ConfigWatcher& w, const std::vector<host::TagModelEntry>& model,
                                        const ReloadSender& tx, const read_request::UpdateSink* updates) {
  MV_INFO(WATCHER_TARGET, mlog::no_span, "Received config.");
  auto configs = tag_configs_from_model(model);
  if (!configs) {
    MV_WARN(WATCHER_TARGET, mlog::no_span, fmt::format("Bad config {}", configs.error().error.to_string()),
            mlog::field("tag", configs.error().path));
    co_return false;
  }
  AppliedModel applied = apply_tag_model(w, *configs);
  MV_INFO(WATCHER_TARGET, mlog::no_span,
          fmt::format("Created: {}, removed: {} and updated: {} from last config.", applied.created.size(),
                      applied.removed.size(), applied.updated_old.size()));
  ConfigReload reload{make_model_tag_list(std::move(applied.created)), make_model_tag_list(std::move(applied.removed)),
                      make_model_tag_list(std::move(applied.updated_old)),
                      make_model_tag_list(std::move(applied.updated_new))};
  co_await tx.send(std::move(reload));  // a closed fan-out drops it
  if (updates) {
    for (auto& path : applied.unservable) {
      read_request::ReadUpdate bad{std::nullopt, host::TagQuality{host::TagQuality::BAD_CONFIG_ERROR}, std::nullopt};
      if (!co_await updates->send(read_request::TagUpdate{std::move(path), std::move(bad)})) break;
    }
  }
  co_return true;
}

}  // namespace morvane::tarvik_v1
