#pragma once
// Browsing the simulated controller through the linked libplctag, for the browse's tests and
// benchmark.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "browse/tag_list.hpp"
#include "runtime/runtime.hpp"
#include "transport/transport.hpp"

namespace morvane::test {

// A member of a user-defined type in the simulator's configuration.
nlohmann::json sim_member(const std::string& name, const std::string& type);

// A tag list whose one device, "PLC1", is the simulator at 127.0.0.1:`port`, over a transport
// on the linked libplctag that counts the listing and template tags created through it.
class SimBrowse {
 public:
  SimBrowse(uint16_t port, unsigned threads);
  ~SimBrowse();  // the tag list and the transport stop before the runtime goes
  SimBrowse(const SimBrowse&) = delete;
  SimBrowse& operator=(const SimBrowse&) = delete;

  // Created through any SimBrowse since the last reset_counts().
  static int listings();
  static int templates();
  static void reset_counts();

  rt::Runtime runtime;
  transport::TransportHandle transport;
  browse::TagListHandle tags;
};

}  // namespace morvane::test
