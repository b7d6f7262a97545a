// The threads of a task group: one that Go started counts until it has returned, and not
// after, so a caller can wait for what a step started.
#include "service/base/task_group.h"

#include <gtest/gtest.h>

#include <thread>

#include "brova/network/sync.h"

namespace {

TEST(TaskGroup, AThreadCountsUntilItHasReturned) {
  service::TaskGroup group;
  EXPECT_EQ(group.threads(), 0u);
  brova::network::Event release;
  ASSERT_TRUE(group.Go([&](const brova::network::Event&) { release.Wait(); }));
  ASSERT_TRUE(group.Go([](const brova::network::Event&) {}));
  // The short one goes; the waiting one stays counted.
  while (group.threads() > 1) std::this_thread::yield();
  EXPECT_EQ(group.threads(), 1u);
  release.Set();
  while (group.threads() > 0) std::this_thread::yield();
  group.Stop();
  EXPECT_EQ(group.threads(), 0u);
}

}  // namespace
