#include <gtest/gtest.h>

#include <string>

#include "runtime/result.hpp"

using morvane::Err;
using morvane::Result;

TEST(Result, HoldsValueOrError) {
  Result<int, std::string> a = 3;
  Result<int, std::string> b = Err(std::string("bad"));
  EXPECT_TRUE(a);
  EXPECT_EQ(*a, 3);
  EXPECT_FALSE(b);
  EXPECT_EQ(b.error(), "bad");
  EXPECT_THROW((void)b.value(), morvane::BadResultAccess);
  EXPECT_EQ(b.value_or(7), 7);
  Result<void, int> v;
  Result<void, int> e = Err(5);
  EXPECT_TRUE(v);
  EXPECT_EQ(e.error(), 5);
}
