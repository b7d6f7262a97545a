// The lanes of a task group: jobs of one lane run in order on one thread at a time; Stop runs
// the jobs taken before it, and a stopped group takes none.
#include "service/base/task_lane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "brova/network/sync.h"
#include "service/base/task_group.h"

namespace {

using namespace std::chrono_literals;

TEST(TaskLane, RunsJobsInOrderOnFewThreadsAndAJobMayQueueMore) {
  service::TaskGroup group;
  // A long linger: the lane keeps one task for the whole burst.
  service::TaskLane lane(group, 500ms);
  std::mutex mu;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  brova::network::Event last;
  constexpr int kJobs = 500;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(lane.Go([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
      threads.insert(std::this_thread::get_id());
      if (i == kJobs - 1) {
        // Queued from inside the lane: runs after this one returns, never beside it.
        EXPECT_TRUE(lane.Go([&] {
          std::lock_guard inner(mu);
          order.push_back(kJobs);
          last.Set();
        }));
      }
    }));
  }
  ASSERT_TRUE(last.WaitFor(10s));
  std::lock_guard lock(mu);
  ASSERT_EQ(order.size(), size_t{kJobs + 1});
  for (int i = 0; i <= kJobs; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(TaskLane, AnIdleLaneEndsItsTaskAndStartsAnotherForTheNextJob) {
  service::TaskGroup group;
  service::TaskLane lane(group, 1ms);
  brova::network::Event first, second;
  std::atomic<int> runs{0};
  ASSERT_TRUE(lane.Go([&] { ++runs; first.Set(); }));
  ASSERT_TRUE(first.WaitFor(10s));
  std::this_thread::sleep_for(50ms);  // well past the linger
  ASSERT_TRUE(lane.Go([&] { ++runs; second.Set(); }));
  ASSERT_TRUE(second.WaitFor(10s));
  EXPECT_EQ(runs.load(), 2);
}

TEST(TaskLane, StopRunsTheJobsTakenBeforeItAndRefusesNewOnes) {
  service::TaskGroup group;
  service::TaskLane lane(group);
  brova::network::Event started;
  std::atomic<bool> finished{false};
  std::atomic<int> later{0};
  ASSERT_TRUE(lane.Go([&] {
    started.Set();
    group.stopping().Wait();
    std::this_thread::sleep_for(20ms);
    finished = true;
  }));
  ASSERT_TRUE(started.WaitFor(10s));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(lane.Go([&] { ++later; }));
  group.Stop();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(later.load(), 5);
  EXPECT_FALSE(lane.Go([&] { ++later; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(later.load(), 5);
}

}  // namespace
