// Feeds arbitrary bytes to the PCCC reply checks as the reply of every request of a few tags.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pccc/pccc_codec.hpp"

using namespace morvane::plctag::pccc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const struct {
    Family family;
    const char* name;
    int count;
  } tags[] = {
      {Family::Slc500, "N7:0", 150},   {Family::Plc5, "F8:0", 70},   {Family::LogixPccc, "ST9:0", 3},
      {Family::LogixPccc, "N7:0", 1},  {Family::MicroLogix, "L9:0/20", 1}, {Family::Plc5, "B3:0/5", 1},
  };
  if (size < 2) return 0;
  const auto& t = tags[data[0] % (sizeof tags / sizeof tags[0])];
  const uint16_t tns = static_cast<uint16_t>(data[1] | 0x100);
  std::span<const uint8_t> reply(data + 2, size - 2);
  auto c = TagCodec::create(t.family, t.name, t.count);
  if (!c.codec) __builtin_trap();
  std::vector<uint8_t> buffer(c.codec->buffer_size());
  for (size_t i = 0; i < c.codec->read_chunks().size(); ++i) (void)c.codec->apply_read_reply(i, tns, reply, buffer);
  for (size_t i = 0; i < c.codec->write_chunks().size(); ++i) (void)c.codec->check_write_reply(i, tns, reply);
  (void)parse_type_data(reply);
  return 0;
}
