// A few tasks kept for the life of the process that read or write the leaves of one block's
// rows side by side (block_rows.h). Starting tasks for every block would cost more than the
// work they share: on a loaded machine a start and join of a handful of threads takes
// milliseconds.
//
// Thread safety: ForEach may be called from any task. One ForEach runs at a time; a second
// caller waits until the first has returned. `fn` runs on the caller's task and on the kept
// tasks at once, so it must be safe to call concurrently for different indexes, and must not
// call ForEach itself (the second call would wait for ever). The caller's group of commits
// (kv/sync_group.h) is the kept tasks' too while they run fn for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace blockchain {

class LeafTasks {
 public:
  // Starts `helpers` tasks besides the callers of ForEach.
  explicit LeafTasks(size_t helpers);
  LeafTasks(const LeafTasks&) = delete;
  LeafTasks& operator=(const LeafTasks&) = delete;
  // Stops and joins the kept tasks (the registry's instance is never destroyed).
  ~LeafTasks();

  // Runs fn(0) … fn(n - 1), each once, on the caller's task and the kept ones, and returns
  // when every call has returned. A handful of items runs on the caller's task alone.
  void ForEach(size_t n, const std::function<void(size_t)>& fn);

 private:
  void Work();
  // Takes the items of the current job until none is left.
  void Drain(const std::function<void(size_t)>& fn, size_t n);

  std::mutex callers_;  // held by the ForEach that runs, for its whole run
  std::mutex mu_;
  std::condition_variable wake_;  // waited on with mu_ by the kept tasks
  std::condition_variable idle_;  // waited on with mu_ by ForEach
  const std::function<void(size_t)>* fn_ = nullptr;  // guarded by mu_; null between jobs
  size_t n_ = 0;                                     // guarded by mu_
  uint64_t job_ = 0;                                 // guarded by mu_; counts the jobs
  size_t busy_ = 0;                                  // guarded by mu_; kept tasks in the job
  bool stop_ = false;                                // guarded by mu_
  std::atomic<size_t> next_{0};                      // the job's next item; reset under mu_
  std::vector<std::thread> threads_;                 // set by the constructor only
};

}  // namespace blockchain
