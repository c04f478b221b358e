#pragma once
// The block writer: one tag write as element writes of the transport, retried after a timeout or
// a lost reply. An attempt is always over in the transport before the next one starts.
#include <asio/awaitable.hpp>

#include "block_manager/block_manager.hpp"
#include "runtime/time.hpp"
#include "tag/config.hpp"
#include "transport/transport.hpp"
#include "types/block.hpp"
#include "types/value.hpp"

namespace morvane::block_manager {

asio::awaitable<WriteResult> write_tag_with_retries(const types::Block& block, const tag::Tag& tag,
                                                    const types::PlcValue& value,
                                                    const transport::TransportHandle& transport,
                                                    const rt::Clock& clock);

}  // namespace morvane::block_manager
