#include "tarvik_v1/host_handle.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "logger/log.hpp"
#include "runtime/actor.hpp"

namespace morvane::tarvik_v1 {

namespace mlog = morvane::log;

namespace {

asio::awaitable<void> tarvik_handle_task(rt::Receiver<TagUpdate> rx, host::ApiHandle api) {
  const mlog::Span span = MV_INFO_SPAN("Morvane::tarvik_v1", mlog::no_span, "TarvikHandle");
  // What is already there is taken and published as one batch.
  std::vector<TagUpdate> batch;
  std::vector<host::ApiHandle::PathUpdate> out;
  while (co_await rx.recv_many(batch, 1024)) {
    out.reserve(batch.size());
    for (auto& m : batch)
      if (auto data = tag_update_data(std::move(m.update))) out.push_back({m.path(), std::move(*data), &m.key->host_id});
    (void)api.send_update_batch(out);
    out.clear();
    batch.clear();
  }
}

}  // namespace

host::TagValue tag_value_from_plc_value(const types::PlcValue& value) {
  return std::visit(
      [](const auto& v) -> host::TagValue {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) {
          return host::TagValue(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          return host::TagValue(v);
        } else {
          // Exact for every kind up to 32 bits and for F32; 64-bit integers round to nearest.
          return host::TagValue(static_cast<double>(v));
        }
      },
      value);
}

std::optional<host::TagUpdateData> tag_update_data(ReadUpdate update) {
  if (update.value) {
    auto value = tag_value_from_plc_value(*update.value);
    if (!update.quality) {
      if (update.ts) return std::nullopt;
      return host::TagUpdateData{std::move(value), std::nullopt, std::nullopt};
    }
    if (!update.ts) return host::TagUpdateData{std::move(value), *update.quality, std::nullopt};
    // A time the host link cannot carry is refused there, not wrapped here.
    const auto ms = static_cast<std::int64_t>(
        std::min<std::uint64_t>(*update.ts, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    return host::TagUpdateData{std::move(value), *update.quality, host::TagTimestamp::from_millis(ms)};
  }
  if (!update.quality || update.ts) return std::nullopt;
  return host::TagUpdateData{std::nullopt, *update.quality, std::nullopt};
}

bool forward_tag_update(const host::ApiHandle& api, std::string_view path, ReadUpdate update) {
  auto data = tag_update_data(std::move(update));
  if (!data) return false;
  (void)api.send_update_data(path, std::move(*data));
  return true;
}

TarvikHandle spawn_tarvik_handle(asio::any_io_executor ex, host::ApiHandle api) {
  return rt::spawn_actor<TagUpdate>(ex, kTarvikHandleMailbox, [api = std::move(api)](rt::Receiver<TagUpdate> rx) {
    return tarvik_handle_task(std::move(rx), api);
  });
}

void abort_task(TarvikHandle& handle) {
  handle.abort();
  handle.release();
}

}  // namespace morvane::tarvik_v1
