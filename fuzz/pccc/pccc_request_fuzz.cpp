// Feeds arbitrary Execute PCCC request data to the simulator's command processor.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "testkit/plcsim/plcsim.hpp"

using namespace morvane::testkit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const PlcKind kinds[] = {PlcKind::Plc5, PlcKind::Slc500, PlcKind::MicroLogix, PlcKind::LogixPccc};
  if (size < 1) return 0;
  PlcSimConfig cfg;
  cfg.kind = kinds[data[0] % 4];
  auto handler = make_pccc_handler(cfg);
  std::vector<PcccDataFile> files{
      {"N", 7, 2, 10, std::vector<uint8_t>(20)},   {"F", 8, 4, 4, std::vector<uint8_t>(16)},
      {"ST", 9, 84, 2, std::vector<uint8_t>(168)}, {"T", 4, 6, 2, std::vector<uint8_t>(12)},
      {"B", 300, 2, 300, std::vector<uint8_t>(600)},
  };
  PcccContext ctx{cfg.kind, files};
  (void)handler->execute(std::span(data + 1, size - 1), ctx);
  for (const auto& f : files)
    if (f.data.size() != size_t(f.elem_size) * f.elements) __builtin_trap();
  return 0;
}
