// The README's C example, built in the tree and against the installed engine (by pkg-config and
// by CMake package), reads a tag of the simulator.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/process.hpp"
#include "testkit/plcsim/plcsim.hpp"

using morvane::testkit::PlcKind;
using morvane::testkit::PlcSim;
using morvane::testkit::PlcSimConfig;
using morvane::testkit::TagSpec;

namespace {

struct Outcome {
  int exit_code = -1;
  std::string out;
};

Outcome run(const std::string& program, const std::string& arg) {
  Outcome r;
  int fds[2];
  if (::pipe(fds) != 0) return r;
  const pid_t pid = morvane::test::spawn_process({program, arg}, fds[1]);
  ::close(fds[1]);
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

}  // namespace

TEST(PlctagExample, ReadsATagBuiltInTheTreeAndAgainstTheInstall) {
  PlcSimConfig c;
  c.kind = PlcKind::ControlLogix;
  c.path = "1,0";
  c.tags = {TagSpec{"Counter", "DINT", {}, {}, {0xd2, 0x04, 0x00, 0x00}}};
  PlcSim sim(std::move(c));
  sim.start();
  const std::string gateway = "127.0.0.1:" + std::to_string(sim.port());
  for (const char* program : {EXAMPLE_BUILT, EXAMPLE_INSTALLED, EXAMPLE_INSTALLED_CMAKE}) {
    SCOPED_TRACE(program);
    const Outcome r = run(program, gateway);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Counter = 1234\n");
  }
  sim.stop();
}
