/*
 * Checks in a death test that the fatal call ends the process and prints its message.
 */
#include <metrics/fatal.h>

#include <gtest/gtest.h>

namespace {

TEST(FatalDeathTest, WritesTheMessageAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(metrics::fatal("Unable to spawn a worker: no resources"), "Unable to spawn a worker: no resources");
}

}  // namespace
