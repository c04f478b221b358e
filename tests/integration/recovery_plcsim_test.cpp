// A controller that spoils the first read of a block, the one made while its libplctag tag is
// created: the module's transport over the bundled engine reaches it again once the retry's
// wait is over, without a new block list.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/fatal.hpp"
#include "runtime/runtime.hpp"
#include "support/core.hpp"
#include "support/runtime.hpp"
#include "testkit/plcsim/plcsim.hpp"
#include "transport/transport.hpp"
#include "transport_rig.hpp"

using namespace morvane;
using namespace morvane::transport;
using namespace std::chrono_literals;
using tag::DataType;
using testkit::PlcSim;
using testkit::PlcSimConfig;
using testkit::ReplyFault;
using types::Block;

namespace {

constexpr uint64_t kTimeoutMs = 5000;

// A ControlLogix with two tags, the transport on the engine, its retries on a manual clock.
class Rig : public test::TransportRig {
 public:
  explicit Rig(PlcSimConfig cfg) : TransportRig(with_tags(std::move(cfg)), Clock::Manual) {}

  Block single(const std::string& name, DataType type) const {
    return test::single_block(test::make_device({.family = device::PlcFamily::ControlLogix,
                                                 .path = "1,0",
                                                 .name = "plc",
                                                 .addr = device::SocketAddrV4{{127, 0, 0, 1}, port()},
                                                 .timeout_ms = kTimeoutMs}),
                              name, type);
  }

 private:
  static PlcSimConfig with_tags(PlcSimConfig cfg) {
    cfg.kind = testkit::PlcKind::ControlLogix;
    cfg.path = "1,0";
    cfg.host = "127.0.0.1";
    cfg.port = 0;
    cfg.tags = {testkit::TagSpec{.name = "Counter", .type_name = "DINT", .data = {5, 0, 0, 0}},
                testkit::TagSpec{.name = "Speed", .type_name = "REAL", .data = {0, 0, 0x10, 0x40}}};
    return cfg;
  }
};

enum class Then { Fine, Heard, Appears };

struct Case {
  const char* label;
  std::optional<ReplyFault> fault;
  const char* requests;
  bool packed;  // two blocks created together: their first reads share a packet
  const char* first_read;
  Then then = Then::Fine;
};

}  // namespace

// Each fault spoils the first request of its kind only: the read fails, and once the device's
// timeout has passed the next read creates the tag again and gets its value.
TEST(RecoveryOverPlcSim, ACreationSpoiltByTheControllerIsMadeAgainAfterItsWait) {
  const std::string bad_reply = "Codec error TagError - PLCTAG_ERR_BAD_REPLY";
  const Case cases[] = {
      {"general status 0xFF", ReplyFault::GeneralStatusFF, "read_tag_fragmented", false,
       "Codec error TagError - PLCTAG_ERR_REMOTE_ERR"},
      // A reply cut short counts as none, as with the library.
      {"status 0 without data", ReplyFault::NoData, "read_tag_fragmented", false, "Timeout error"},
      {"random bytes", ReplyFault::RandomBytes, "read_tag_fragmented", false, "Timeout error"},
      {"wrong reply service", ReplyFault::WrongService, "read_tag_fragmented", false, bad_reply.c_str()},
      {"packet offset", ReplyFault::MspOffset, "multiple_service_packet", true, bad_reply.c_str()},
      {"packet count", ReplyFault::MspCount, "multiple_service_packet", true, bad_reply.c_str()},
      {"wrong sequence count", ReplyFault::WrongSequence, "read_tag_fragmented", false, "Timeout error"},
      {"encapsulation length", ReplyFault::EncapLength, "read_tag_fragmented", false, "Timeout error"},
      {"late reply", ReplyFault::Late, "read_tag_fragmented", false, "Timeout error"},
      // Its first connected message refused, the library opens another connection at once.
      {"forward open ids 0", ReplyFault::ForwardOpenZeroIds, "large_forward_open", false, "I32(5)"},
      {"silent after the forward open", std::nullopt, "", false, "Timeout error", Then::Heard},
      {"tag not there yet", std::nullopt, "", false, "Codec error TagError - PLCTAG_ERR_NOT_FOUND", Then::Appears},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PlcSimConfig cfg;
    if (c.fault) cfg.faults.bad_replies.push_back({*c.fault, c.requests, 1});
    cfg.faults.late_reply = 2500ms;  // later than the library waits for a reply
    if (c.then == Then::Heard) cfg.faults.silent_after = 1;
    Rig rig(std::move(cfg));
    if (c.then == Then::Appears) rig.sim().set_tag_error("Counter", 0x04);
    const Block counter = rig.single("Counter", DataType::Int32);
    const Block speed = rig.single("Speed", DataType::Float32);
    std::vector<Block> blocks{counter};
    if (c.packed) blocks.push_back(speed);
    rig.set(blocks);
    auto first = rig.read_async(counter);
    auto other = c.packed ? std::optional(rig.read_async(speed)) : std::nullopt;
    EXPECT_EQ(Rig::wait(std::move(first)), c.first_read);
    if (other) EXPECT_EQ(Rig::wait(std::move(*other)), c.first_read);
    if (c.packed) EXPECT_GE(rig.sim().stats().requests["multiple_service_packet"], 1u);

    if (c.then == Then::Heard) rig.sim().set_silent(false);
    if (c.then == Then::Appears) rig.sim().clear_tag_error("Counter");
    rig.clock().advance(std::chrono::milliseconds(kTimeoutMs));
    EXPECT_EQ(rig.read(counter), "I32(5)");
    if (c.packed) EXPECT_EQ(rig.read(speed), "F32(2.25)");
  }
}
