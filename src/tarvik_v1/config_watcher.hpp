#pragma once
// The configuration watcher: builds the devices once from the node's configuration and turns
// every new tag model into one reload (created, removed, updated old/new) for the fan-out.
// Owned by the main task; no task of its own.
#include <map>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "device/config.hpp"
#include "host_link/api/messages.hpp"
#include "read_request.hpp"
#include "runtime/mailbox.hpp"
#include "runtime/result.hpp"
#include "tag/config.hpp"
#include "tarvik_v1/config.hpp"

namespace morvane::tarvik_v1 {

struct ConfigWatchError {
  enum class Kind { DeviceNotFound, BadConfig };
  Kind kind = Kind::BadConfig;
  std::string text;  // the device name, or the reason

  static ConfigWatchError device_not_found(std::string name) { return {Kind::DeviceNotFound, std::move(name)}; }
  static ConfigWatchError bad_config(std::string reason) { return {Kind::BadConfig, std::move(reason)}; }
  // "Device not found {}", "Bad config {}".
  std::string to_string() const;
  bool operator==(const ConfigWatchError&) const = default;
};

using DeviceMap = std::unordered_map<std::string, device::SharedDevice>;

struct ConfigWatcher {
  DeviceMap devices;                         // final after start-up
  std::map<std::string, tag::TagConfig> tags;  // path -> configuration last applied
};

struct AppliedModel {
  std::vector<ModelTag> created, removed, updated_old, updated_new;
  // Paths of the model that no component will serve: unknown or disabled device, or a
  // configuration the components refuse. Each gets one BAD_CONFIG_ERROR update.
  std::vector<std::string> unservable;
};

// The first entry of a model that cannot be read, and why.
struct BadModelEntry {
  std::string path;
  ConfigWatchError error;
};

using ReloadSender = rt::Sender<ConfigReload>;

// Logs "Creating device", "Disabled device" and "Unable to create device"; never fails.
DeviceMap create_devices(const device::DeviceConfigMap& config);
ConfigWatcher new_config_watcher(const device::DeviceConfigMap& config);

// (path, configuration) in model order, or BadConfig for the first bad entry.
Result<std::vector<std::pair<std::string, tag::TagConfig>>, BadModelEntry> tag_configs_from_model(
    const std::vector<host::TagModelEntry>& model);

// Compares the new model with `watcher.tags` (which it updates) in two phases.
AppliedModel apply_tag_model(ConfigWatcher& watcher, const std::vector<std::pair<std::string, tag::TagConfig>>& model);

// Applies the model and sends one reload (waiting while the fan-out is full), or logs why the
// model was rejected and sends nothing. Returns whether the model was accepted. With `updates`,
// each unservable tag of an accepted model gets one update of quality BAD_CONFIG_ERROR there.
asio::awaitable<bool> receive_tag_model(ConfigWatcher& watcher, const std::vector<host::TagModelEntry>& model,
                                        const ReloadSender& tx, const read_request::UpdateSink* updates = nullptr);

}  // namespace morvane::tarvik_v1
