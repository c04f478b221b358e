#pragma once
// The runtime the runtime's own tests run their tasks on.
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

namespace morvane::rt::test {

struct RuntimeTest : ::testing::Test {
  Runtime runtime{4};
  asio::any_io_executor ex() { return runtime.executor(); }
};

}  // namespace morvane::rt::test
