#include "support/core.hpp"

#include <memory>
#include <utility>

namespace morvane::test {

device::SharedDevice make_device(DeviceSpec spec) {
  device::Device d;
  d.enabled = spec.enabled;
  d.name = std::move(spec.name);
  d.plc = device::PlcKind{spec.family, std::move(spec.path)};
  d.addr = spec.addr;
  d.block_size = spec.block_size;
  d.timeout = rt::Duration::from_millis(spec.timeout_ms);
  d.retries = spec.retries;
  return std::make_shared<const device::Device>(std::move(d));
}

tag::Tag array_tag(const device::SharedDevice& dev, uint32_t index, std::string var, tag::DataType type,
                   uint64_t rate_ms) {
  std::string id = var + "/" + std::to_string(index);
  auto key = std::make_shared<const tag::PathKey>(id);
  return tag::Tag{std::move(id), var, tag::StructType::array(index), type, rt::Duration::from_millis(rate_ms), dev,
                  std::move(key)};
}

tag::Tag single_tag(const device::SharedDevice& dev, std::string id, std::string var, tag::DataType type,
                    uint64_t rate_ms) {
  auto key = std::make_shared<const tag::PathKey>(id);
  return tag::Tag{std::move(id), std::move(var), tag::StructType::single(), type, rt::Duration::from_millis(rate_ms),
                  dev, std::move(key)};
}

std::shared_ptr<const std::vector<tag::Tag>> tag_list(std::vector<tag::Tag> tags) {
  return std::make_shared<const std::vector<tag::Tag>>(std::move(tags));
}

types::Block array_block(device::SharedDevice dev, std::string name, uint32_t first, uint32_t last,
                         tag::DataType type) {
  return types::Block{std::move(name), tag::StructType::array(first), type, std::move(dev),
                      rt::Duration::from_millis(1000), types::Dimension{first, last}};
}

types::Block single_block(device::SharedDevice dev, std::string name, tag::DataType type) {
  return types::Block{std::move(name), tag::StructType::single(), type, std::move(dev),
                      rt::Duration::from_millis(1000), types::Dimension{0, 0}};
}

std::string shown(const std::vector<types::PlcValue>& values) {
  std::string out;
  for (const auto& v : values) out += (out.empty() ? "" : " ") + types::debug_plc_value(v);
  return out;
}
std::string shown(const transport::ReadReply& r) { return r ? shown(**r) : r.error().to_string(); }
std::string shown(const transport::WriteReply& r) { return r ? "ok" : r.error().to_string(); }
std::string shown(const transport::ReadValueReply& r) {
  return r ? types::debug_plc_value(*r) : r.error().to_string();
}

}  // namespace morvane::test
