#pragma once
// The module's transport on the libplctag engine beside one simulated controller, for the
// integration tests. The transport's waits run on the system clock, or on a manual one.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/core.hpp"
#include "support/runtime.hpp"
#include "testkit/plcsim/plcsim.hpp"
#include "transport/transport.hpp"

namespace morvane::test {

class TransportRig {
 public:
  enum class Clock { System, Manual };

  explicit TransportRig(testkit::PlcSimConfig cfg, Clock clock = Clock::System) : sim_(std::move(cfg)) {
    sim_.start();
    runtime_ = std::make_unique<rt::Runtime>(3);
    const rt::Clock& c = clock == Clock::Manual ? static_cast<const rt::Clock&>(manual_) : rt::SystemClock::instance();
    handle_.emplace(transport::spawn_transport(runtime_->executor(), transport::libplctag_api(), c));
  }
  ~TransportRig() {
    transport::stop_transport(*handle_);
    // The handle's task state holds a strand of the runtime: it goes first.
    handle_.reset();
    runtime_.reset();
    sim_.stop();
    EXPECT_EQ(fatal_.messages(), std::vector<std::string>{});
  }
  TransportRig(const TransportRig&) = delete;
  TransportRig& operator=(const TransportRig&) = delete;

  testkit::PlcSim& sim() { return sim_; }
  uint16_t port() const { return sim_.port(); }
  rt::ManualClock& clock() { return manual_; }

  void send(transport::TransportMessage m) { ASSERT_EQ(handle_->try_send(std::move(m)), rt::TrySend::Ok); }
  void set(std::vector<types::Block> blocks) {
    send(transport::Set{std::make_shared<const std::vector<types::Block>>(std::move(blocks))});
  }
  rt::OneshotReceiver<transport::ReadReply> read_async(const types::Block& b) {
    auto [tx, rx] = rt::oneshot<transport::ReadReply>();
    send(transport::Read{b, std::move(tx)});
    return std::move(rx);
  }
  std::string read(const types::Block& b) { return wait(read_async(b)); }

  // The reply as test::shown gives it, or "no reply".
  template <class T>
  static std::string wait(rt::OneshotReceiver<T> rx) {
    auto r = rx.blocking_recv_for(std::chrono::seconds(20));
    if (!r) return "no reply";
    return shown(*r);
  }

 private:
  rt::ManualClock manual_;  // outlives the runtime
  testkit::PlcSim sim_;
  FatalRecorder fatal_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::optional<transport::TransportHandle> handle_;
};

}  // namespace morvane::test
