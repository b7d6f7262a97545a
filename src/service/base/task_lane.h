// TaskLane: jobs of one kind run one after another, in the order given, on a single task of a
// TaskGroup that stays while jobs keep coming. The chain listener starts a few short jobs for
// every appended block; when a sync appends hundreds of blocks a second, a thread of its own
// for each would cost more than the job (a quarter of a synced block's cost).
//
// The task lingers a short while after its last job and then returns, so an idle lane holds no
// thread; the next job starts a new one. As with Go, a job taken before the group stops runs:
// Stop waits for the lane's queued jobs (and at most the linger), and none is taken after.
//
// Thread safety: Go may be called from any task, also from a job of the lane itself. The lane
// must not be destroyed before its group has stopped (the service declares it after the group);
// the task keeps the queue it drains alive by itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "service/base/task_group.h"

namespace service {

class TaskLane {
 public:
  explicit TaskLane(TaskGroup& group, std::chrono::milliseconds linger = std::chrono::milliseconds(20));
  TaskLane(const TaskLane&) = delete;
  TaskLane& operator=(const TaskLane&) = delete;

  // Queues the job after the lane's earlier ones; false (and it never runs) once the group stops.
  bool Go(std::function<void()> job);

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable more;
    std::deque<std::function<void()>> jobs;  // guarded by mu
    bool running = false;                    // a task drains the queue; guarded by mu
  };
  static void Drain(Queue& q, const brova::network::Event& stop, std::chrono::milliseconds linger);

  TaskGroup& group_;
  const std::chrono::milliseconds linger_;
  std::shared_ptr<Queue> q_ = std::make_shared<Queue>();
};

}  // namespace service
