#include "types/block.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "types/value.hpp"

namespace morvane::types {

// Must stay in step with hash_block: a field that is hashed but not compared here would let equal
// blocks hash differently and lookups miss.
bool block_eq(const Block& a, const Block& b) {
  return a.plc_tag_name == b.plc_tag_name && a.struct_type == b.struct_type && a.type == b.type &&
         device::device_eq(a.device, b.device) && a.rate == b.rate && a.dimension == b.dimension;
}

// The results of two calls can be compared only when they used the same seed. A null device adds
// nothing to the hash.
size_t hash_block(const Block& b, size_t seed) {
  size_t h = device::hash_mix(seed, std::hash<std::string>{}(b.plc_tag_name));
  h = device::hash_mix(h, static_cast<size_t>(b.struct_type.kind));
  if (b.struct_type.is_array()) h = device::hash_mix(h, b.struct_type.index);
  h = device::hash_mix(h, static_cast<size_t>(b.type));
  if (b.device) h = device::hash_device(*b.device, h);
  h = device::hash_mix(h, b.rate.secs);
  h = device::hash_mix(h, b.rate.nanos);
  h = device::hash_mix(h, b.dimension.first_index);
  h = device::hash_mix(h, b.dimension.last_index);
  return h;
}

std::string debug_block(const Block& b) {
  return fmt::format(
      "Block {{ plc_tag_name: {}, struct_type: {}, type: {}, device: {}, rate: {}, dimension: Dimension {{ "
      "first_index: {}, last_index: {} }} }}",
      debug_quote(b.plc_tag_name), tag::debug_struct_type(b.struct_type), tag::debug_data_type(b.type),
      b.device ? device::debug_device(*b.device) : std::string("None"), rt::debug_duration(b.rate),
      b.dimension.first_index, b.dimension.last_index);
}

namespace {

// Tags that may share one libplctag tag: same device, rate, variable, shape and data type.
// Shape and type take part so a block never mixes a single variable with array elements and is
// never decoded with another tag's type.
struct GroupKey {
  device::SharedDevice device;
  rt::Duration rate;
  std::string name;
  // Stands in for the full shape: the index is left out of the key so that the elements of one
  // array fall into the same group.
  bool array;
  tag::DataType type;
};

struct GroupKeyEq {
  bool operator()(const GroupKey& a, const GroupKey& b) const {
    return a.rate == b.rate && a.name == b.name && a.array == b.array && a.type == b.type &&
           device::device_eq(a.device, b.device);
  }
};

// Mixes the same fields that GroupKeyEq compares. The seed is drawn once per hasher object, so it
// stays fixed while a map uses it.
struct GroupKeyHash {
  size_t seed = device::random_hash_seed();
  size_t operator()(const GroupKey& k) const {
    size_t h = device::hash_mix(seed, std::hash<std::string>{}(k.name));
    h = device::hash_mix(h, k.rate.secs);
    h = device::hash_mix(h, k.rate.nanos);
    h = device::hash_mix(h, k.array);
    h = device::hash_mix(h, static_cast<size_t>(k.type));
    if (k.device) h = device::hash_device(*k.device, h);
    return h;
  }
};

// Expects the two ends of a sorted chunk. For Motor tags from index 20 to 29 the block is named
// "Motor[20]" with dimension 20 to 29, a count of 10. Type, device and rate can come from the
// first tag because the group key makes them equal throughout.
Block block_of_chunk(const tag::Tag& first, const tag::Tag& last) {
  Block b;
  b.plc_tag_name = first.struct_type.is_array()
                       ? array_element_name(first.device, first.plc_tag_name, first.struct_type.index)
                       : first.plc_tag_name;
  b.struct_type = first.struct_type;
  b.type = first.type;
  b.device = first.device;
  b.rate = first.rate;
  b.dimension = Dimension{first.struct_type.sort_index(), last.struct_type.sort_index()};
  return b;
}

// Elements a chunk may span: the device's block size, and on a PCCC family no more than one
// read carries.
uint32_t chunk_span(const tag::Tag& first) {
  if (!first.device) return 0;
  const uint32_t size = first.device->block_size;
  if (!device::is_pccc(first.device->plc.family)) return size;
  const uint32_t fits = std::max<uint32_t>(
      1, pccc_max_data_bytes(first.device->plc.family) / pccc_element_bytes(first.plc_tag_name, first.type));
  return std::min(size, fits);
}

}  // namespace

// A null device gets the bracket form. On a PCCC family element_tag_name looks for the colon
// written here, so the two must change together.
std::string array_element_name(const device::SharedDevice& device, const std::string& variable, uint32_t index) {
  if (device && device::is_pccc(device->plc.family)) return fmt::format("{}:{}", variable, index);
  return fmt::format("{}[{}]", variable, index);
}

// Takes the leading letters in either case and stops at the first other character, so "st9" is
// read as ST and "F8" as F.
uint32_t pccc_element_bytes(const std::string& address, tag::DataType type) {
  size_t n = 0;
  while (n < address.size() && std::isalpha(static_cast<unsigned char>(address[n]))) ++n;
  std::string letters = address.substr(0, n);
  for (char& c : letters) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (letters == "ST") return 84;
  if (letters == "F" || letters == "L") return 4;
  if (letters == "T" || letters == "C" || letters == "R") return 6;
  if (!letters.empty()) return 2;
  switch (type) {
    case tag::DataType::String:
    case tag::DataType::String2:
    case tag::DataType::ShortString: return 84;
    // At least 2 bytes, so a one-byte type is counted as a full word.
    default: return std::max<uint32_t>(2, tag::element_size(type));
  }
}

// The groups hold pointers into tags, which is fine because they do not outlive the call. They sit
// in an unordered map, so the order of blocks from different groups is unspecified.
BlockSet create_blocks(const std::vector<tag::Tag>& tags) {
  std::unordered_map<GroupKey, std::vector<const tag::Tag*>, GroupKeyHash, GroupKeyEq> groups;
  for (const auto& t : tags)
    groups[GroupKey{t.device, t.rate, t.plc_tag_name, t.struct_type.is_array(), t.type}].push_back(&t);

  BlockSet out;
  auto list = std::make_shared<std::vector<Block>>();
  for (auto& [key, members] : groups) {
    // Cutting relies on ascending indexes. The stable sort keeps tags with the same index in their
    // input order.
    std::stable_sort(members.begin(), members.end(), [](const tag::Tag* a, const tag::Tag* b) {
      return a->struct_type.sort_index() < b->struct_type.sort_index();
    });
    size_t begin = 0;
    while (begin < members.size()) {
      const tag::Tag& first = *members[begin];
      // The limit is exclusive and counts indexes, not tags. With a span of 10, indexes 0, 3, 9,
      // 10 and 25 give blocks 0 to 9, 10 to 10 and 25 to 25. Gaps inside a block are read too, but
      // a block ends at its last configured tag.
      const uint32_t limit = first.struct_type.sort_index() + chunk_span(first);
      // Starting one past begin gives each chunk at least one tag, so the loop advances even with
      // a span of 0.
      size_t end = begin + 1;
      while (end < members.size() && members[end]->struct_type.sort_index() < limit) ++end;
      auto block = std::make_shared<const Block>(block_of_chunk(first, *members[end - 1]));
      // The tags of a chunk share one Block object. If equal tags occur twice, the block assigned
      // last is kept.
      for (size_t i = begin; i < end; ++i) out.tag_blocks.insert_or_assign(*members[i], block);
      // The list gets a copy that compares equal to the shared block, so a tag's block can be used
      // to find an entry keyed by the list's.
      list->push_back(*block);
      begin = end;
    }
  }
  out.blocks = std::move(list);
  return out;
}

}  // namespace morvane::types
