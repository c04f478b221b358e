#pragma once
// The getTagsTree answer: a device's tag tree rendered as scope objects with nested tag objects,
// and the task that asks the tag list for the tree and answers the call.
#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "browse/tag_list.hpp"
#include "browse/tag_tree.hpp"
#include "host_link/api/handle.hpp"

namespace morvane::browse {

// {"name", "type": "global" | "program", "properties": [], "tags": [...]}; scope-level nodes of
// kind Other are left out.
nlohmann::json render_scope(const TagTree& tree, const std::string& scope_name);
// One node; recursive over UDT members and array elements. Other renders as {}.
nlohmann::json render_tag_node(const TagNode& node);
// [{"start": 0, "length": d}] for the first `count` dimensions.
nlohmann::json render_array_lengths(const std::array<uint32_t, 3>& dimensions, uint16_t count);
// Every scope, in the tree's own (undefined) order.
std::vector<nlohmann::json> render_tree(const TagTree& tree);
// The call's answer: the scope objects, or the display text of the error.
Result<std::vector<nlohmann::json>, std::string> render_reply(const DeviceTagsReply& reply);

// One getTagsTree call: asks the tag list for the device's tree and answers through `reply`. A
// reply channel closed unanswered is the fatal error "not implemented: Receiver should never
// cancel." (the handle then goes unanswered).
asio::awaitable<void> tags_tree_task(std::string device_name, host::ReplyHandle reply, TagListHandle tag_list);

}  // namespace morvane::browse
