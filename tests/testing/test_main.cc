// The main of every test binary: the tests, or the child entry its command line names
// (testing/child_process.h).
#include <gtest/gtest.h>

#include "testing/child_process.h"

int main(int argc, char** argv) {
  if (std::optional<int> status = testutil::RunChildIfAsked(argc, argv)) return *status;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
