// Tag buffers as a controller (or a faulty library) may fill them, decoded as every data type in
// both text layouts: decoding must never crash, and what it gives holds together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fake_plctag/fake_plctag.hpp"
#include "schema/utf8.hpp"
#include "transport/decode.hpp"

namespace {

using namespace morvane;
using morvane::testkit::FakePlctag;

void check(bool cond) {
  if (!cond) std::abort();
}

// Texts decode to valid UTF-8 whatever the bytes were.
void check_values(const std::vector<types::PlcValue>& values) {
  for (const auto& v : values)
    if (const auto* s = std::get_if<std::string>(&v)) check(morvane::schema::utf8::valid(*s));
}

// Equal element by element in their debug forms (a NaN is not equal to itself).
bool same(const std::vector<types::PlcValue>& a, const std::vector<types::PlcValue>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].index() != b[i].index() || types::debug_plc_value(a[i]) != types::debug_plc_value(b[i])) return false;
  return true;
}

}  // namespace

// Input: a type byte (data type, text layout), a 16-bit element count, a skip count, the buffer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const auto type = static_cast<tag::DataType>(data[0] % tag::kDataTypeCount);
  const auto layout = (data[0] & 0x80) ? transport::TextLayout::PcccString : transport::TextLayout::Native;
  const uint32_t total = (data[1] | (data[2] << 8)) % 1024;
  const uint32_t skip = data[3];
  std::vector<uint8_t> buffer(data + 4, data + size);

  auto& fake = FakePlctag::instance();
  const auto& api = FakePlctag::api();
  fake.reset();
  const int32_t id = fake.open_buffer("T", std::move(buffer));

  auto block = transport::read_elements(api, id, type, total, layout, skip);
  if (block) {
    check(block->size() == total);
    check_values(*block);
  }
  // Storage left by earlier inputs (other kinds, sizes, failed reads) decodes as fresh storage does.
  static std::vector<types::PlcValue> reused;
  auto again = transport::read_elements_into(api, id, type, total, reused, layout, skip);
  check(again.is_ok() == block.is_ok());
  if (!block) check(again.error() == block.error());
  if (block) check(same(reused, *block));
  auto one = transport::decode_single_value(api, id, type, layout);
  if (one) check_values({*one});
  api.destroy(id);
  return 0;
}
