#pragma once
// The browse of one device: the controller's listing and each program's, every symbol turned
// into a node; one tree per browse, with a template cache of its own.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "browse/error.hpp"
#include "browse/tag_tree.hpp"
#include "device/config.hpp"
#include "logger/log.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/result.hpp"
#include "transport/listing.hpp"
#include "transport/transport.hpp"

namespace morvane::browse {

using DeviceTagsReply = Result<TagTree, TagListError>;

inline constexpr const char* kGlobalScope = "Global";
inline constexpr std::string_view kProgramPrefix = "Program:";

// Where the browse gets symbol listings from (the transport in the module, a table in tests).
class ListingSource {
 public:
  virtual ~ListingSource() = default;
  // None: the controller scope; else the program's name with its "Program:" prefix.
  virtual asio::awaitable<transport::ListTagsReply> list_tags(std::optional<std::string> program_name) = 0;
};

// Whole names, prefix kept, of the entries that start with "Program:", in listing order.
std::vector<std::string> collect_program_names(const std::vector<transport::SymbolEntry>& listing);
// Removes those entries in place, keeping the order of the others.
void drop_program_entries(std::vector<transport::SymbolEntry>& listing);
// The scope a program's nodes go under: its name without the prefix, except a program named
// "Global", which keeps its whole name so it cannot take the controller scope's place.
std::string program_scope_name(const std::string& program_name);

// The tree of one device. A node that cannot be built is logged (WARN, fields program, plc_tag,
// device) and left out; a listing that fails fails the whole browse.
asio::awaitable<DeviceTagsReply> browse_device(ListingSource& listings, UdtSource& udts,
                                               const std::string& device_name, const log::Span& span);

// One browse for the tag list actor, through the transport, answered on tx.
// Runs inside `span` (the tag list's span "TagList"; a new one when none is given).
asio::awaitable<void> device_tags_task(device::SharedDevice device, transport::TransportHandle transport,
                                       rt::OneshotSender<DeviceTagsReply> tx, log::Span span = {});

}  // namespace morvane::browse
