// The process's stop signals, in a child process: the first asks for the orderly stop, a
// second one ends the process at once.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "module.hpp"
#include "runtime/runtime.hpp"

namespace morvane::module {
namespace {

using namespace std::chrono_literals;

// Runs `signals` signals at itself in a child, then waits for the stop request and ends
// with status 0 (status 3: no stop request, 4: still alive after the second signal).
int child_status(int sig, int signals) {
  pid_t pid = ::fork();
  if (pid == 0) {
    rt::Runtime runtime{1};
    auto [tx, rx] = rt::channel<rt::Unit>(1);
    auto watch = watch_stop_signals(runtime.context(), std::move(tx));
    ::kill(::getpid(), sig);
    auto asked = runtime.block_on(rx.recv_for(10s));
    if (!asked) ::_exit(3);
    if (signals > 1) {
      ::kill(::getpid(), sig);
      std::this_thread::sleep_for(10s);
      ::_exit(4);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(StopSignals, TheFirstAsksForTheStopASecondEndsTheProcess) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    EXPECT_EQ(child_status(sig, 1), 0);
    EXPECT_EQ(child_status(sig, 2), 128 + sig);
  }
}

}  // namespace
}  // namespace morvane::module
