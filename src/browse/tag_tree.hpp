#pragma once
// The browse tree of one device: listed symbols become nodes (scalars, arrays, user-defined
// types with their members), scopes map to their nodes.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "browse/error.hpp"
#include "runtime/result.hpp"
#include "tag/config.hpp"
#include "transport/listing.hpp"

namespace morvane::browse {

struct TagNodeKind;
struct MemberNode;

struct ScalarKind {
  tag::DataType type = tag::DataType::Boolean;
  bool operator==(const ScalarKind&) const = default;
};

// One array level holds every dimension of a tag; its element takes the holder's name.
struct ArrayKind {
  ArrayKind(TagNodeKind element, std::array<uint32_t, 3> dimensions, uint16_t dimension_count);
  ArrayKind(const ArrayKind& o);
  ArrayKind(ArrayKind&&) noexcept;
  ArrayKind& operator=(const ArrayKind& o);
  ArrayKind& operator=(ArrayKind&&) noexcept;
  ~ArrayKind();

  const TagNodeKind& elem() const { return *element; }

  std::unique_ptr<TagNodeKind> element;  // never null; copies are deep
  std::array<uint32_t, 3> dimensions{};
  uint16_t dimension_count = 0;  // how many of the dimensions count, 1 to 3
  friend bool operator==(const ArrayKind& a, const ArrayKind& b);
};

// A system symbol (or anything else that is no value of its own).
struct OtherKind {
  bool operator==(const OtherKind&) const = default;
};

struct UdtKind {
  std::string udt_name;
  std::vector<MemberNode> members;  // template order, hidden members left out
  friend bool operator==(const UdtKind& a, const UdtKind& b);
};

struct TagNodeKind {
  std::variant<ScalarKind, ArrayKind, OtherKind, UdtKind> v;
  bool operator==(const TagNodeKind&) const = default;
};

struct TagNode {
  std::string name;
  TagNodeKind kind;
  bool operator==(const TagNode&) const = default;
};

struct MemberNode {
  TagNode node;
  uint32_t offset = 0;  // byte offset in an instance; kept, not rendered
  bool operator==(const MemberNode&) const = default;
};

// Scope name ("Global", or a program's scope name) to its nodes in listing order.
using TagTree = std::unordered_map<std::string, std::vector<TagNode>>;

using UdtOutcome = Result<transport::UdtDefinition, TagListError>;

// Where the builder gets templates from (the browse's cache in the module, a table in tests).
class UdtSource {
 public:
  virtual ~UdtSource() = default;
  virtual asio::awaitable<UdtOutcome> get_udt_definition(uint16_t template_id) = 0;
  // A hint that these templates will be asked for soon: a source may start reading them now.
  virtual void prefetch(const asio::any_io_executor& /*ex*/, const std::vector<uint16_t>& /*template_ids*/) {}
};

// The template ids of the structure symbols of a listing, each once, in listing order.
std::vector<uint16_t> struct_template_ids(const std::vector<transport::SymbolEntry>& entries);

// Bits 13 and 14 of a symbol's type word: 0 to 3.
uint16_t dimension_count(uint16_t symbol_type);
// Members whose names start with ten 'Z' bytes are the controller's hidden ones.
bool is_hidden_member(std::string_view name);

// The node of one listed symbol, or the first error met anywhere in its nesting. A template
// that leads back to one already on the path fails the node (controller bytes may say so).
asio::awaitable<Result<TagNode, TagListError>> build_tag_node(transport::SymbolEntry entry, UdtSource& udts);

// The Udt kind of one template; `path` holds the template ids being built around it.
asio::awaitable<Result<TagNodeKind, TagListError>> build_udt_members(const transport::UdtDefinition& definition,
                                                                     UdtSource& udts, std::vector<uint16_t>& path);

// "Template {id} contains itself": the error of a template that leads back to itself.
TagListError recursive_template_error(uint16_t template_id);

}  // namespace morvane::browse
