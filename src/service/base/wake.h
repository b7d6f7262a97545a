// Wake: a wake-up signal with room for one, the stand-in for a channel of capacity 1 that a
// feature writes to without waiting ("look again now") and its periodic task takes from.
// A second wake-up before the first is taken is dropped: one pending look is enough.
//
// Thread safety: every member may be called from any task at once; the mutex guards the flag.
#pragma once

#include <condition_variable>
#include <mutex>

#include "brova/base/kinds.h"

namespace service {

class Wake {
 public:
  Wake() = default;
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  // Leaves one wake-up for the next taker.
  void Notify() {
    std::lock_guard lock(mu_);
    pending_ = true;
    cv_.notify_all();
  }
  // Takes the pending wake-up, waiting up to d of real time for one; true when taken.
  bool TakeFor(brova::Duration d) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, d, [&] { return pending_; })) return false;
    pending_ = false;
    return true;
  }
  bool Pending() const {
    std::lock_guard lock(mu_);
    return pending_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;  // guarded by mu_
};

}  // namespace service
