// Small synchronisation helpers of the transport: a one-shot event (the stand-in for a
// channel that is only ever closed) and a wait group counting running tasks.
//
// Both are safe for concurrent access from multiple threads without any external
// synchronization; each guards its state with its own mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace brova::network {

// Starts unset; once Set it stays set and releases every waiter.
class Event {
 public:
  // Notifies under the lock: a waiter may destroy the event as soon as it returns.
  void Set() {
    std::lock_guard hold(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool IsSet() const {
    std::lock_guard hold(mu_);
    return set_;
  }
  void Wait() const {
    std::unique_lock hold(mu_);
    cv_.wait(hold, [&] { return set_; });
  }
  // True when the event was set within `d`.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock hold(mu_);
    return cv_.wait_for(hold, d, [&] { return set_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;  // guarded by mu_
};

class WaitGroup {
 public:
  void Add(int64_t n = 1) {
    std::lock_guard hold(mu_);
    count_ += n;
  }
  void Done() {
    std::lock_guard hold(mu_);
    if (--count_ <= 0) cv_.notify_all();
  }
  void Wait() const {
    std::unique_lock hold(mu_);
    cv_.wait(hold, [&] { return count_ <= 0; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int64_t count_ = 0;  // guarded by mu_
};

}  // namespace brova::network
