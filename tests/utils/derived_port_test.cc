/*
 * Pins TLS_Port to two known results and checks that 2000 other inputs stay within 32768 to 65535.
 */
#include "utils/derived_port.h"

#include <gtest/gtest.h>

#include <string>

namespace utils {
namespace {

TEST(TLSPort, KnownValuesAndRange) {
  EXPECT_EQ(TLS_Port("abc"), 53226);
  EXPECT_EQ(TLS_Port(""), 39956);
  for (int i = 0; i < 2000; ++i) {
    int p = TLS_Port("did-" + std::to_string(i));
    ASSERT_GE(p, 32768);
    ASSERT_LE(p, 65535);
  }
}

}  // namespace
}  // namespace utils
