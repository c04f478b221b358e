#pragma once
// Tags, and a block manager whose mailbox the test reads itself.
#include <memory>
#include <string>

#include "block_manager/block_manager.hpp"
#include "device/config.hpp"
#include "runtime/mailbox.hpp"
#include "runtime/task.hpp"
#include "support/core.hpp"
#include "tag/config.hpp"

namespace morvane::testing_handlers {

inline device::SharedDevice make_device() {
  return test::make_device({.addr = device::SocketAddrV4{{127, 0, 0, 1}, 44818}, .timeout_ms = 1000});
}

inline tag::Tag make_tag(std::string id, tag::DataType type = tag::DataType::UInt16,
                         const device::SharedDevice& dev = make_device()) {
  return test::single_tag(dev, std::move(id), "Var", type);
}

using test::tag_list;

// The handle a component is given and the mailbox behind it.
struct FakeBlockManager {
  explicit FakeBlockManager(std::size_t capacity = 100) {
    auto [tx, rx] = rt::channel<block_manager::BlockManagerMessage>(capacity);
    handle = block_manager::BlockManagerHandle(std::move(tx), rt::JoinHandle<void>{});
    mailbox.emplace(std::move(rx));
  }
  block_manager::BlockManagerHandle handle;
  std::optional<rt::Receiver<block_manager::BlockManagerMessage>> mailbox;
};

}  // namespace morvane::testing_handlers
