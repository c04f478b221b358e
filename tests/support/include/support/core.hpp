#pragma once
// Builders of the module's devices, tags and blocks, and the text forms tests compare the
// transport's replies by.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/config.hpp"
#include "support/bytes.hpp"
#include "tag/config.hpp"
#include "transport/transport.hpp"
#include "types/block.hpp"

namespace morvane::test {

struct DeviceSpec {
  device::PlcFamily family = device::PlcFamily::ControlLogix;
  std::optional<std::string> path = "1,0";
  std::string name = "PLC1";
  device::SocketAddrV4 addr{{192, 168, 1, 10}, 44818};
  uint32_t block_size = 100;
  uint64_t timeout_ms = 10000;
  uint32_t retries = 0;
  bool enabled = true;
};
// A device, enabled unless told: make_device({.family = device::PlcFamily::Micro800, .path = {}}).
device::SharedDevice make_device(DeviceSpec spec = {});

// Tag "<var>/<index>" of element `index` of the array `var`, and a single tag `id` of `var`.
tag::Tag array_tag(const device::SharedDevice& dev, uint32_t index, std::string var = "Motor",
                   tag::DataType type = tag::DataType::Float32, uint64_t rate_ms = 1000);
tag::Tag single_tag(const device::SharedDevice& dev, std::string id, std::string var = "Motor",
                    tag::DataType type = tag::DataType::Float32, uint64_t rate_ms = 1000);
// The shared list the scheduler, the read-request handler and the block manager pass on.
std::shared_ptr<const std::vector<tag::Tag>> tag_list(std::vector<tag::Tag> tags);

// Elements first..last of `name`, and the scalar `name`, read every second.
types::Block array_block(device::SharedDevice dev, std::string name, uint32_t first, uint32_t last,
                         tag::DataType type = tag::DataType::Int32);
types::Block single_block(device::SharedDevice dev, std::string name, tag::DataType type = tag::DataType::Int32);

// Values as their debug forms joined by " "; a failed reply as its error's text; a write as "ok".
std::string shown(const std::vector<types::PlcValue>& values);
std::string shown(const transport::ReadReply& r);
std::string shown(const transport::WriteReply& r);
std::string shown(const transport::ReadValueReply& r);

}  // namespace morvane::test
