#include "block_manager/block_write.hpp"

#include <optional>

namespace morvane::block_manager {

namespace {

using Kind = transport::TransportError::Kind;

std::optional<std::chrono::steady_clock::time_point> deadline_after(const rt::Clock& clock,
                                                                    std::chrono::nanoseconds timeout) {
  const auto now = clock.steady_now();
  const auto d = std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  if (d > std::chrono::steady_clock::time_point::max() - now) return std::nullopt;
  return now + d;
}

template <class T>
asio::awaitable<std::optional<std::optional<T>>> recv_until(rt::OneshotReceiver<T>& rx, const rt::Clock& clock,
                                                            std::optional<std::chrono::steady_clock::time_point> at) {
  if (!at) co_return co_await rx.recv();
  co_return co_await rt::timeout_at(clock, *at, rx.recv());
}

}  // namespace

asio::awaitable<WriteResult> write_tag_with_retries(const types::Block& block, const tag::Tag& tag,
                                                    const types::PlcValue& value,
                                                    const transport::TransportHandle& transport,
                                                    const rt::Clock& clock) {
  const uint32_t index = tag.struct_type.is_array() ? tag.struct_type.index : 0;
  const auto timeout = tag.device ? tag.device->timeout.to_chrono() : std::chrono::nanoseconds(0);
  const uint32_t retries = tag.device ? tag.device->retries : 0;
  uint32_t attempt = 0;
  for (;;) {
    auto [tx, rx] = rt::oneshot<transport::WriteReply>();
    auto [cancel, cancel_rx] = rt::oneshot<rt::Unit>();
    // An ended transport hands the message back; its reply sender goes with it (a lost reply).
    (void)co_await transport::send_transport_message(
        transport, transport::Write{block, index, value, std::move(tx), std::move(cancel_rx)});

    auto reply = co_await recv_until(rx, clock, deadline_after(clock, timeout));
    if (!reply) {
      // Given up: the transport skips the attempt if it has not started it, or aborts it, and
      // lets go of its reply sender; only then may another attempt go out. An attempt that
      // completed meanwhile is reported as it ended.
      cancel.send(rt::Unit{});
      reply = co_await recv_until(rx, clock, deadline_after(clock, timeout));
      if (!reply) co_return Err{BlockManagerError::timeout()};  // the transport does not let go: no second write
    }
    if (*reply && **reply) co_return ok();
    if (*reply && (*reply)->error().kind != Kind::Timeout)
      co_return Err{BlockManagerError::from_transport((*reply)->error())};
    if (attempt < retries) {
      ++attempt;
      continue;
    }
    co_return Err{BlockManagerError::timeout()};
  }
}

}  // namespace morvane::block_manager
