/*
 * Brackets Now() against a system_clock reading taken just before it, so a wrong unit or epoch
 * shows up as a huge difference.
 */
#include "utils/wall_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace utils {
namespace {

TEST(Now, IsUnixNanoseconds) {
  int64_t before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  int64_t now = Now();
  EXPECT_GE(now, before);
  // The one-second allowance, in nanoseconds, absorbs scheduling delay between the two readings.
  EXPECT_LT(now - before, int64_t{1'000'000'000});
}

}  // namespace
}  // namespace utils
