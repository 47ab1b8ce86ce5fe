/*
 * Checks that the running program's path ends in the test binary's name, util_test.
 */
#include "util/executable.hpp"

#include <gtest/gtest.h>

namespace veldari::util {
namespace {

TEST(CurrentExecutable, IsThisTest) {
  auto exe = current_executable();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "util_test");
}

}  // namespace
}  // namespace veldari::util
