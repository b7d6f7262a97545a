// TaskGroup: every task a node service starts, with the one stop event they all watch. A
// task is a thread of its own (Go) or a job on the group's Asio pool (Post, and the timers
// made on executor()). Stop sets the event and waits until every task has returned, so a
// test, or SIGTERM, ends the service's work in well under a second: each task waits only
// through the stop event (a timed wait on it, or SleepUntil with it) and returns when it
// is set.
//
// Thread safety: every member may be called from any task. Stop must not be called from a
// task of the group itself for the task's own sake: the calling task is left to end by
// itself (it is detached), the others are waited for.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/any_io_executor.hpp>

#include "brova/network/io_pool.h"
#include "brova/network/sync.h"

namespace service {

class TaskGroup {
 public:
  using Task = std::function<void(const brova::network::Event& stop)>;

  explicit TaskGroup(unsigned pool_threads = 4);
  // Stops the group.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The event every task watches; set by Stop.
  const brova::network::Event& stopping() const { return stop_; }
  bool Stopped() const { return stop_.IsSet(); }
  // The pool's executor, for timers whose waiters must end with the group.
  boost::asio::any_io_executor executor() { return pool_.context().get_executor(); }

  // Runs the task on a thread of its own; false (and nothing runs) once the group stops.
  bool Go(Task task);
  // Runs fn once on the pool; false once the group stops. A job still queued when the
  // group stops is dropped.
  bool Post(std::function<void()> fn);
  // The jobs running on the pool now.
  int64_t running() const { return running_.load(); }
  // The threads Go started that have not returned yet.
  size_t threads();

  // Sets the stop event without waiting: from then on no task or job starts. The owner may
  // then cut short what its tasks block on before Stop waits for them.
  void Cancel();
  // Sets the stop event and waits for every task and job that runs; then no new one starts.
  void Stop();

 private:
  struct Thread {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  // Joins the threads that have returned. Needs mu_.
  void ReapLocked();

  brova::network::Event stop_;
  brova::network::IoPool pool_;
  brova::network::WaitGroup jobs_;  // jobs posted and not yet returned
  std::atomic<int64_t> running_{0};
  std::mutex mu_;
  std::list<std::shared_ptr<Thread>> threads_;  // guarded by mu_
};

}  // namespace service
