#pragma once
// Browse test fixtures: templates and listings served from tables, with read counts, and
// short builders for the nodes the browse should produce.
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "browse/device_browse.hpp"
#include "browse/tag_tree.hpp"
#include "browse/udt_cache.hpp"
#include "transport/listing.hpp"

namespace morvane::browse::test {

using transport::MemberDescriptor;
using transport::SymbolEntry;
using transport::TransportError;
using transport::UdtDefinition;
using tag::DataType;

inline SymbolEntry sym(std::string name, uint16_t type, std::array<uint32_t, 3> dims = {0, 0, 0}) {
  return SymbolEntry{std::move(name), 1, type, 4, dims};
}

struct Member {
  std::string name;
  uint16_t type;
  uint16_t info = 0;
};
inline UdtDefinition udt(uint16_t id, std::string name, std::vector<Member> members) {
  UdtDefinition d;
  d.template_id = id;
  d.name = std::move(name);
  d.member_count = static_cast<uint16_t>(members.size());
  uint32_t offset = 0;
  for (auto& m : members) {
    d.members.push_back(MemberDescriptor{m.info, m.type, offset});
    d.member_names.push_back(m.name);
    offset += 4;
  }
  return d;
}
inline uint16_t struct_type(uint16_t id) { return static_cast<uint16_t>(0x8000 | id); }

// The template reader of a table: ids absent from it answer Codec "no template {id}". The
// reader shares the table's state, so a read that outlives the table is harmless.
class TemplateTable {
 public:
  void add(UdtDefinition d) { st_->defs[d.template_id] = std::move(d); }
  void fail(uint16_t id, TransportError e) { st_->errors[id] = std::move(e); }
  TemplateReader reader() {
    return [st = st_](uint16_t id) { return read(st, id); };
  }
  int reads(uint16_t id) const {
    std::lock_guard lk(st_->m);
    auto it = st_->reads.find(id);
    return it == st_->reads.end() ? 0 : it->second;
  }
  int total_reads() const {
    std::lock_guard lk(st_->m);
    int n = 0;
    for (auto& [_, c] : st_->reads) n += c;
    return n;
  }

 private:
  struct State {
    std::map<uint16_t, UdtDefinition> defs;
    std::map<uint16_t, TransportError> errors;
    std::mutex m;
    std::map<uint16_t, int> reads;
  };
  static asio::awaitable<transport::ListUdtReply> read(std::shared_ptr<State> st, uint16_t id) {
    {
      std::lock_guard lk(st->m);
      ++st->reads[id];
    }
    if (auto e = st->errors.find(id); e != st->errors.end()) co_return Err{e->second};
    if (auto d = st->defs.find(id); d != st->defs.end()) co_return d->second;
    co_return Err{TransportError::codec(fmt::format("no template {}", id))};
  }
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// Listings by program name ("" for the controller scope).
class ListingTable final : public ListingSource {
 public:
  std::map<std::string, transport::ListTagsReply> listings;
  std::vector<std::string> asked;
  asio::awaitable<transport::ListTagsReply> list_tags(std::optional<std::string> program) override {
    const std::string key = program.value_or("");
    asked.push_back(key);
    auto it = listings.find(key);
    if (it == listings.end()) co_return Err{TransportError::codec("no listing " + key)};
    co_return it->second;
  }
};

inline TagNodeKind scalar(DataType t) { return TagNodeKind{ScalarKind{t}}; }
inline TagNodeKind other() { return TagNodeKind{OtherKind{}}; }
inline TagNodeKind array(TagNodeKind e, std::array<uint32_t, 3> dims, uint16_t count) {
  return TagNodeKind{ArrayKind(std::move(e), dims, count)};
}
inline TagNodeKind udt_kind(std::string name, std::vector<std::pair<std::string, TagNodeKind>> members) {
  UdtKind k{std::move(name), {}};
  uint32_t offset = 0;
  for (auto& [n, kind] : members) {
    k.members.push_back(MemberNode{TagNode{n, std::move(kind)}, offset});
    offset += 4;
  }
  return TagNodeKind{std::move(k)};
}

// A short text of a kind, for failure messages.
inline std::string describe(const TagNodeKind& k) {
  return std::visit(
      [](const auto& v) -> std::string {
        using K = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<K, ScalarKind>) return tag::format_data_type(v.type);
        else if constexpr (std::is_same_v<K, OtherKind>) return "other";
        else if constexpr (std::is_same_v<K, ArrayKind>)
          return fmt::format("{}[{},{},{}]/{}", describe(v.elem()), v.dimensions[0], v.dimensions[1], v.dimensions[2],
                             v.dimension_count);
        else {
          std::vector<std::string> ms;
          for (const auto& m : v.members) ms.push_back(m.node.name + ": " + describe(m.node.kind));
          return fmt::format("{} {{{}}}", v.udt_name, fmt::join(ms, ", "));
        }
      },
      k.v);
}

}  // namespace morvane::browse::test
