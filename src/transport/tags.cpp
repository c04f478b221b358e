#include "transport/tags.hpp"

#include "transport/attributes.hpp"

namespace morvane::transport {

std::optional<PlcTag> create_block_tag(const TransportContext& ctx, const types::Block& block) {
  if (!block.device) return std::nullopt;
  const BlockRequest req = block_request(block);
  auto attrs = build_attributes(*block.device, req.name, req.elem_count, tag::element_size(block.type));
  if (!attrs) {
    MV_ERROR("Morvane::transport", ctx.span, fmt::format("Error creating block: {}", attrs.error()),
             log::field("block", block.plc_tag_name), log::field("device", block.device->name),
             log::field("gateway", block.device->addr.to_string()));
    return std::nullopt;
  }
  MV_TRACE("Morvane::transport", ctx.span, *attrs);
  auto tag = create_plc_tag(*ctx.api, ctx.ex, *attrs);
  if (!tag) return std::nullopt;
  return std::move(*tag);
}

Result<PlcTag, TransportError> create_value_tag(const TransportContext& ctx, const device::Device& dev,
                                                const std::string& plc_tag_name) {
  auto attrs = build_attributes(dev, plc_tag_name, std::nullopt, 1);
  if (!attrs) return Err{TransportError::codec(attrs.error())};
  auto tag = create_plc_tag(*ctx.api, ctx.ex, *attrs);
  if (!tag) return Err{TransportError::codec(tag_error_text(*ctx.api, tag.error()))};
  return std::move(*tag);
}

}  // namespace morvane::transport
