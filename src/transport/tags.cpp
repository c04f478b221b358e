#include "transport/tags.hpp"

#include <algorithm>

#include "transport/attributes.hpp"

namespace morvane::transport {

namespace {

std::chrono::nanoseconds first_wait(const types::Block& block) {
  const auto timeout = block.device ? block.device->timeout.to_chrono() : std::chrono::nanoseconds(0);
  // A device without a usable limit still gets retries, at the slowest pace.
  if (timeout.count() <= 0) return kMaxCreationRetryWait;
  return std::min<std::chrono::nanoseconds>(timeout, kMaxCreationRetryWait);
}

}  // namespace

CreationRetry first_creation_retry(const TransportContext& ctx, const types::Block& block) {
  const auto wait = first_wait(block);
  return CreationRetry{ctx.clock->steady_now() + wait, wait};
}

void renew_block_tag(const TransportContext& ctx, const types::Block& block, PlcTag& tag, CreationRetry& retry) {
  if (tag->creation() == PlcTagState::Creation::Done) {
    retry = CreationRetry{};
    return;
  }
  if (retry.wait.count() == 0) retry = first_creation_retry(ctx, block);
  const auto now = ctx.clock->steady_now();
  if (now < retry.due) return;
  retry.wait = std::min<std::chrono::nanoseconds>(retry.wait * 2, kMaxCreationRetryWait);
  retry.due = now + retry.wait;
  // Refused now: the old tag's failure stands until the next attempt.
  if (auto fresh = create_block_tag(ctx, block)) tag = std::move(*fresh);
}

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
