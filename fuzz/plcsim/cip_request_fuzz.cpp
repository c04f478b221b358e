// Arbitrary CIP requests against the simulated controller, unconnected and connected.
#include <cstddef>
#include <cstdint>
#include <span>

#include "cip.hpp"
#include "model.hpp"

using namespace morvane::testkit;

namespace {

detail::Controller& controller() {
  static detail::Controller* c = [] {
    PlcSimConfig cfg;
    cfg.kind = PlcKind::ControlLogix;
    cfg.path = "1,0";
    cfg.udts.push_back(UdtSpec{"Motor", 0x123, {}, {}, {{"Speed", "REAL"}, {"Run", "BOOL"}, {"Hist", "DINT", 4}, {"Label", "STRING"}}});
    cfg.tags.push_back(TagSpec{"Counter", "DINT", {}, {}, {}});
    cfg.tags.push_back(TagSpec{"Grid", "INT", {2, 3, 4}, {}, {}});
    cfg.tags.push_back(TagSpec{"M", "Motor", {3}, {}, {}});
    cfg.tags.push_back(TagSpec{"S", "SHORT_STRING", {2}, {}, {}});
    cfg.programs.push_back(ProgramSpec{"Main", {TagSpec{"Local", "SINT", {4}, {}, {}}}});
    return new detail::Controller(cfg);
  }();
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the reply limit and whether the request is connected.
  size_t limit = 8 + size_t(data[0]) * 16;
  bool connected = data[0] & 1;
  detail::Link link;
  auto reply = controller().execute(link, std::span<const uint8_t>(data + 1, size - 1), limit, connected);
  if (reply.size() < 4) __builtin_trap();
  controller().close_link(link);
  detail::parse_name(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
