#include "browse/tag_tree.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace morvane::browse {

ArrayKind::ArrayKind(TagNodeKind e, std::array<uint32_t, 3> dims, uint16_t count)
    : element(std::make_unique<TagNodeKind>(std::move(e))), dimensions(dims), dimension_count(count) {}
ArrayKind::ArrayKind(const ArrayKind& o)
    : element(std::make_unique<TagNodeKind>(*o.element)), dimensions(o.dimensions), dimension_count(o.dimension_count) {}
ArrayKind::ArrayKind(ArrayKind&&) noexcept = default;
ArrayKind& ArrayKind::operator=(const ArrayKind& o) {
  if (this != &o) *this = ArrayKind(o);
  return *this;
}
ArrayKind& ArrayKind::operator=(ArrayKind&&) noexcept = default;
ArrayKind::~ArrayKind() = default;

bool operator==(const ArrayKind& a, const ArrayKind& b) {
  return a.dimensions == b.dimensions && a.dimension_count == b.dimension_count && *a.element == *b.element;
}
bool operator==(const UdtKind& a, const UdtKind& b) { return a.udt_name == b.udt_name && a.members == b.members; }

uint16_t dimension_count(uint16_t symbol_type) { return static_cast<uint16_t>((symbol_type >> 13) & 3); }

bool is_hidden_member(std::string_view name) {
  return name.size() >= 10 && std::all_of(name.begin(), name.begin() + 10, [](char c) { return c == 'Z'; });
}

std::vector<uint16_t> struct_template_ids(const std::vector<transport::SymbolEntry>& entries) {
  std::vector<uint16_t> ids;
  for (const auto& e : entries) {
    auto t = transport::decode_symbol_type(e.symbol_type);
    if (t && t->kind == transport::CipSymbolType::Kind::Struct &&
        std::find(ids.begin(), ids.end(), t->template_id) == ids.end())
      ids.push_back(t->template_id);
  }
  return ids;
}

TagListError recursive_template_error(uint16_t template_id) {
  return TagListError::from_transport(
      transport::TransportError::codec(fmt::format("Template {} contains itself", template_id)));
}

namespace {

// The kind of one type word (without its array bits), resolving structures through `udts`.
asio::awaitable<Result<TagNodeKind, TagListError>> decode_kind(uint16_t word, UdtSource& udts,
                                                               std::vector<uint16_t>& path) {
  auto decoded = transport::decode_symbol_type(word);
  if (!decoded) co_return Err{TagListError::from_transport(std::move(decoded).error())};
  switch (decoded->kind) {
    case transport::CipSymbolType::Kind::System: co_return TagNodeKind{OtherKind{}};
    case transport::CipSymbolType::Kind::Atomic: co_return TagNodeKind{ScalarKind{decoded->type}};
    case transport::CipSymbolType::Kind::Struct: break;
  }
  const uint16_t id = decoded->template_id;
  if (std::find(path.begin(), path.end(), id) != path.end()) co_return Err{recursive_template_error(id)};
  auto definition = co_await udts.get_udt_definition(id);
  if (!definition) co_return Err{std::move(definition).error()};
  path.push_back(id);
  auto built = co_await build_udt_members(*definition, udts, path);
  path.pop_back();
  co_return built;
}

}  // namespace

asio::awaitable<Result<TagNode, TagListError>> build_tag_node(transport::SymbolEntry entry, UdtSource& udts) {
  const uint16_t count = dimension_count(entry.symbol_type);
  std::vector<uint16_t> path;
  auto kind = co_await decode_kind(entry.symbol_type, udts, path);
  if (!kind) co_return Err{std::move(kind).error()};
  if (count == 0) co_return TagNode{std::move(entry.name), std::move(*kind)};
  co_return TagNode{std::move(entry.name), TagNodeKind{ArrayKind(std::move(*kind), entry.dimensions, count)}};
}

asio::awaitable<Result<TagNodeKind, TagListError>> build_udt_members(const transport::UdtDefinition& definition,
                                                                     UdtSource& udts, std::vector<uint16_t>& path) {
  UdtKind udt{definition.name, {}};
  // The parser delivers member_count of each; a hand-made definition must not read past either.
  const size_t n = std::min({static_cast<size_t>(definition.member_count), definition.members.size(),
                             definition.member_names.size()});
  udt.members.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const auto& member = definition.members[i];
    const auto& name = definition.member_names[i];
    if (is_hidden_member(name)) continue;
    auto kind = co_await decode_kind(member.type, udts, path);
    if (!kind) co_return Err{std::move(kind).error()};
    TagNode node{name, std::move(*kind)};
    if (member.type & 0x2000) node.kind = TagNodeKind{ArrayKind(std::move(node.kind), {member.info, 0, 0}, 1)};
    udt.members.push_back(MemberNode{std::move(node), member.offset});
  }
  co_return TagNodeKind{std::move(udt)};
}

}  // namespace morvane::browse
