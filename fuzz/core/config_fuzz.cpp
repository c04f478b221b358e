// The device map and the tag configurations the node sends, as schema values decoded from any
// bytes: reading them must never crash, and what is accepted makes a usable device and tag.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "device/config.hpp"
#include "schema/value_codec.hpp"
#include "tag/config.hpp"
#include "types/block.hpp"

namespace {

using namespace morvane;

void check(bool cond) {
  if (!cond) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = schema::decode_value(std::span<const std::uint8_t>(data, size));
  if (!value) return 0;

  std::vector<device::SharedDevice> devices;
  if (auto map = device::device_map_from_value(*value)) {
    for (const auto& [name, cfg] : *map) {
      auto dev = device::device_from_config(name, cfg);
      if (!dev) continue;
      check(dev->name == name);
      check(device::device_eq(*dev, device::clone_device(*dev)));
      (void)device::debug_device(*dev);
      devices.push_back(std::make_shared<const device::Device>(std::move(*dev)));
    }
  }
  // The same value read as one tag's configuration, on every device that came out.
  if (auto cfg = tag::visit_tag_config(*value)) {
    if (devices.empty()) devices.push_back(nullptr);
    std::vector<tag::Tag> tags;
    for (const auto& dev : devices) {
      auto t = tag::tag_from_config("fuzz/tag", dev, *cfg);
      if (!t) continue;
      (void)tag::debug_tag(*t);
      tags.push_back(std::move(*t));
    }
    // Accepted tags can be cut into blocks, every tag finding its own.
    auto set = types::create_blocks(tags);
    for (const auto& t : tags) check(set.tag_blocks.contains(t));
  }
  return 0;
}
