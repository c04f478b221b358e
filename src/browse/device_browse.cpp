#include "browse/device_browse.hpp"

#include <algorithm>

#include <asio/this_coro.hpp>

#include "browse/udt_cache.hpp"
#include "runtime/ask.hpp"
#include "runtime/fatal.hpp"

namespace morvane::browse {

namespace {

constexpr const char* kTarget = "Morvane::transport::tag_listing";

bool is_program_entry(const transport::SymbolEntry& e) { return e.name.starts_with(kProgramPrefix); }

class TransportListings final : public ListingSource {
 public:
  TransportListings(transport::TransportHandle transport, device::SharedDevice device)
      : transport_(std::move(transport)), device_(std::move(device)) {}

  asio::awaitable<transport::ListTagsReply> list_tags(std::optional<std::string> program_name) override {
    auto reply = co_await rt::ask<transport::ListTagsReply>(transport_, [&](auto tx) {
      return transport::TransportMessage{
          transport::ListTags{device::clone_device(*device_), std::move(program_name), std::move(tx)}};
    });
    if (!reply) rt::fatal("not implemented: Receiver should never cancel.");
    co_return std::move(*reply);
  }

 private:
  transport::TransportHandle transport_;
  device::SharedDevice device_;
};

// Builds every entry of one scope, in order; a node that fails is logged and left out.
asio::awaitable<std::vector<TagNode>> build_scope(std::vector<transport::SymbolEntry> entries, UdtSource& udts,
                                                  const std::string& scope, const std::string& device_name,
                                                  const log::Span& span) {
  udts.prefetch(co_await asio::this_coro::executor, struct_template_ids(entries));
  std::vector<TagNode> nodes;
  nodes.reserve(entries.size());
  for (auto& entry : entries) {
    std::string name = entry.name;
    auto node = co_await build_tag_node(std::move(entry), udts);
    if (node) {
      nodes.push_back(std::move(*node));
      continue;
    }
    MV_WARN(kTarget, span, node.error().to_string(), log::field("program", scope), log::field("plc_tag", name),
            log::field("device", device_name));
  }
  co_return nodes;
}

}  // namespace

std::vector<std::string> collect_program_names(const std::vector<transport::SymbolEntry>& listing) {
  std::vector<std::string> names;
  for (const auto& e : listing)
    if (is_program_entry(e)) names.push_back(e.name);
  return names;
}

void drop_program_entries(std::vector<transport::SymbolEntry>& listing) {
  std::erase_if(listing, is_program_entry);
}

std::string program_scope_name(const std::string& program_name) {
  std::string scope = program_name.starts_with(kProgramPrefix) ? program_name.substr(kProgramPrefix.size())
                                                                : program_name;
  if (scope == kGlobalScope) return program_name;
  return scope;
}

asio::awaitable<DeviceTagsReply> browse_device(ListingSource& listings, UdtSource& udts,
                                               const std::string& device_name, const log::Span& span) {
  auto controller = co_await listings.list_tags(std::nullopt);
  if (!controller) co_return Err{TagListError::from_transport(std::move(controller).error())};
  const auto programs = collect_program_names(*controller);
  drop_program_entries(*controller);

  TagTree tree;
  const std::string global = kGlobalScope;
  tree.insert_or_assign(global, co_await build_scope(std::move(*controller), udts, global, device_name, span));
  for (const auto& program : programs) {
    auto listing = co_await listings.list_tags(program);
    if (!listing) co_return Err{TagListError::from_transport(std::move(listing).error())};
    const std::string scope = program_scope_name(program);
    auto nodes = co_await build_scope(std::move(*listing), udts, scope, device_name, span);
    tree.insert_or_assign(scope, std::move(nodes));
  }
  co_return tree;
}

asio::awaitable<void> device_tags_task(device::SharedDevice device, transport::TransportHandle transport,
                                       rt::OneshotSender<DeviceTagsReply> tx, log::Span span) {
  if (!span) span = MV_INFO_SPAN(kTarget, log::no_span, "TagList");
  TransportListings listings(transport, device);
  CachedUdtSource udts(new_udt_cache(), transport_template_reader(transport, device::clone_device(*device)));
  auto reply = co_await browse_device(listings, udts, device->name, span);
  tx.send(std::move(reply));
}

}  // namespace morvane::browse
