#include "browse/render.hpp"

#include "host_link/api/module_service.hpp"
#include "runtime/fatal.hpp"

namespace morvane::browse {

using nlohmann::json;

namespace {

json render_kind(const std::string& name, const TagNodeKind& kind) {
  return std::visit(
      [&](const auto& k) -> json {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ScalarKind>) {
          return {{"name", name}, {"type", tag::format_data_type(k.type)}, {"properties", json::array()}};
        } else if constexpr (std::is_same_v<K, OtherKind>) {
          return json::object();
        } else if constexpr (std::is_same_v<K, UdtKind>) {
          json members = json::array();
          for (const auto& m : k.members) members.push_back(render_tag_node(m.node));
          return {{"name", name},
                  {"type", "udt"},
                  {"properties", json::array({{{"id", "udt_name"}, {"label", "UDT Name"}, {"value", k.udt_name}}})},
                  {"tags", std::move(members)}};
        } else {
          json element = render_kind(name, k.elem());
          if (element.is_object()) element["arrayLengths"] = render_array_lengths(k.dimensions, k.dimension_count);
          return element;
        }
      },
      kind.v);
}

}  // namespace

json render_array_lengths(const std::array<uint32_t, 3>& dimensions, uint16_t count) {
  json lengths = json::array();
  for (size_t i = 0; i < count && i < dimensions.size(); ++i)
    lengths.push_back({{"start", 0u}, {"length", dimensions[i]}});
  return lengths;
}

json render_tag_node(const TagNode& node) { return render_kind(node.name, node.kind); }

json render_scope(const TagTree& tree, const std::string& scope_name) {
  json tags = json::array();
  if (auto it = tree.find(scope_name); it != tree.end()) {
    for (const auto& node : it->second) {
      if (std::holds_alternative<OtherKind>(node.kind.v)) continue;
      tags.push_back(render_tag_node(node));
    }
  }
  return {{"name", scope_name},
          {"type", scope_name == kGlobalScope ? "global" : "program"},
          {"properties", json::array()},
          {"tags", std::move(tags)}};
}

std::vector<json> render_tree(const TagTree& tree) {
  std::vector<json> scopes;
  scopes.reserve(tree.size());
  for (const auto& [name, _] : tree) scopes.push_back(render_scope(tree, name));
  return scopes;
}

Result<std::vector<json>, std::string> render_reply(const DeviceTagsReply& reply) {
  if (!reply) return Err{reply.error().to_string()};
  return render_tree(*reply);
}

asio::awaitable<void> tags_tree_task(std::string device_name, host::ReplyHandle reply, TagListHandle tag_list) {
  auto tree = co_await request_device_tags(tag_list, std::move(device_name));
  tag_list.release();
  // No answer: the tag list ended with the module's stop; the node's request goes unanswered.
  if (!tree) co_return;
  host::reply_with_tag_tree(std::move(reply), render_reply(*tree));
}

}  // namespace morvane::browse
