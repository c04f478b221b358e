/*
 * Runs a tag browse against a PLC simulator on loopback, passing tag creation through a counting
 * wrapper so tests can see how many listing and template requests were made.
 */
#include "support/sim_browse.hpp"

#include <atomic>
#include <cstring>

#include "support/core.hpp"

namespace morvane::test {

namespace {

// Process-wide, so counts carry over between SimBrowse instances until reset_counts() runs.
std::atomic<int> g_listings{0}, g_templates{0};

int32_t counting_create(const char* attrs, plctag::PlcTagCallback cb, void* userdata, int timeout) {
  // Counted before forwarding, so a create that fails still counts; other tag names count as
  // neither.
  if (std::strstr(attrs, "name=@udt/")) ++g_templates;
  else if (std::strstr(attrs, "@tags")) ++g_listings;
  return transport::libplctag_api().create_ex(attrs, cb, userdata, timeout);
}

const plctag::PlcTagApi& counting_api() {
  static const plctag::PlcTagApi api = [] {
    // Copies the real table and swaps one entry, leaving the other calls untouched.
    plctag::PlcTagApi a = transport::libplctag_api();
    a.create_ex = counting_create;
    return a;
  }();
  return api;
}

}  // namespace

nlohmann::json sim_member(const std::string& name, const std::string& type) {
  return {{"name", name}, {"type", type}};
}

SimBrowse::SimBrowse(uint16_t port, unsigned threads)
    : runtime(threads),
      transport(transport::spawn_transport(runtime.executor(), counting_api())),
      tags(browse::spawn_tag_list(runtime.executor(), transport,
                                  {{"PLC1", make_device({.addr = {{127, 0, 0, 1}, port}})}})) {}

SimBrowse::~SimBrowse() {
  // The tag list was spawned on this transport, so it is aborted first.
  browse::abort_tag_list(tags);
  transport::stop_transport(transport);
}

int SimBrowse::listings() { return g_listings; }
int SimBrowse::templates() { return g_templates; }
void SimBrowse::reset_counts() {
  g_listings = 0;
  g_templates = 0;
}

}  // namespace morvane::test
