#include "service/base/task_lane.h"

#include <utility>

namespace service {

TaskLane::TaskLane(TaskGroup& group, std::chrono::milliseconds linger) : group_(group), linger_(linger) {}

bool TaskLane::Go(std::function<void()> job) {
  {
    std::lock_guard lock(q_->mu);
    if (group_.Stopped()) return false;
    q_->jobs.push_back(std::move(job));
    if (q_->running) {
      q_->more.notify_one();
      return true;
    }
    q_->running = true;
  }
  // Started outside the lock: a job queued meanwhile finds the lane running and is drained.
  if (group_.Go([q = q_, linger = linger_](const brova::network::Event& stop) { Drain(*q, stop, linger); })) {
    return true;
  }
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(q_->mu);
  q_->running = false;
  dropped.swap(q_->jobs);  // the group stopped before a task could take them
  return false;
}

void TaskLane::Drain(Queue& q, const brova::network::Event& stop, std::chrono::milliseconds linger) {
  std::unique_lock lock(q.mu);
  for (;;) {
    if (q.jobs.empty()) {
      // A stopping group takes no new job: only the wait for one is cut short.
      if (stop.IsSet() || !q.more.wait_for(lock, linger, [&] { return !q.jobs.empty(); })) {
        q.running = false;
        return;
      }
      continue;
    }
    std::function<void()> job = std::move(q.jobs.front());
    q.jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what it holds goes before the next job runs
    lock.lock();
  }
}

}  // namespace service
