// Symbol listings ("@tags") and template definitions ("@udt/N") as a controller may send them:
// the parsers must never crash, hang or allocate without bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fake_plctag/fake_plctag.hpp"
#include "schema/utf8.hpp"
#include "transport/listing.hpp"

namespace {

using namespace morvane;
using morvane::testkit::FakePlctag;

void check(bool cond) {
  if (!cond) std::abort();
}

}  // namespace

// Input: a selector byte (listing or template), then the tag buffer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool listing = (data[0] & 1) == 0;
  std::vector<uint8_t> buffer(data + 1, data + size);
  const std::size_t bytes = buffer.size();

  auto& fake = FakePlctag::instance();
  const auto& api = FakePlctag::api();
  fake.reset();
  // "@udt/" buffers hold zero-terminated strings, listings counted ones (as the library reads them).
  const int32_t id = fake.open_buffer(listing ? "@tags" : "@udt/7", std::move(buffer));
  if (listing) {
    auto r = transport::parse_symbol_listing(api, id);
    // Every entry takes at least its 22 fixed bytes.
    if (r) check(r->size() * 22 <= bytes + 22);
    if (r)
      for (const auto& e : *r) (void)transport::decode_symbol_type(e.symbol_type);
  } else {
    auto r = transport::parse_udt_definition(api, id);
    if (r) {
      check(r->members.size() == r->member_count && r->member_names.size() == r->member_count);
      check(morvane::schema::utf8::valid(r->name));
      for (const auto& n : r->member_names) check(morvane::schema::utf8::valid(n));
    }
  }
  api.destroy(id);
  return 0;
}
