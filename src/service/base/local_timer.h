// LocalTimer: the one-shot round timer of a phase. Each start makes a fresh system timer
// (ClockTimer) and a fresh stop signal and closes the old signal, so that a phase task still
// waiting on the old timer ends without work.
//
// Thread safety: every operation takes the timer's mutex for its whole run; any task may call
// them. Closing the stop signal under that mutex is what tells the waiting task to end. The
// system timers' waiters hold the timer's lifeline: Close (and the destructor) waits for an
// expiry callback under way, and none runs after it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "brova/base/clock.h"
#include "brova/base/kinds.h"
#include "brova/network/sync.h"
#include "service/base/clock_timer.h"
#include "service/base/lifeline.h"

namespace service {

class LocalTimer {
 public:
  LocalTimer(const boost::asio::any_io_executor& ex, const brova::Clock& clock);
  // Close.
  ~LocalTimer();
  LocalTimer(const LocalTimer&) = delete;
  LocalTimer& operator=(const LocalTimer&) = delete;

  // Stops the running system timer and closes the stop signal of a timer not stopped, then
  // starts a new system timer of `period` with a new stop signal.
  void Start(brova::Duration period);
  // The same as Start.
  void Reset(brova::Duration period);
  // Once: stops the system timer, closes and drops the stop signal, marks the timer stopped.
  void Stop();
  // For good: Stop, then waits for an expiry callback under way (not for the one that calls
  // it); later starts do nothing.
  void Close();

  // The phase task's wait: runs `expired` on the executor when the current system timer
  // fires, and nothing when it is stopped or restarted first.
  void AwaitExpiry(std::function<void()> expired);

  std::shared_ptr<ClockTimer> GetTimer() const;
  std::shared_ptr<brova::network::Event> GetStopChannel() const;
  brova::Time EndsAt() const;
  brova::Time StartedAt() const;
  int64_t GetStepStartTime() const;  // Unix milliseconds of the last start
  bool IsRunning() const;
  int GetStep() const;

 private:
  void StopLocked();

  const boost::asio::any_io_executor ex_;
  const brova::Clock& clock_;
  mutable std::mutex mutex_;
  std::shared_ptr<ClockTimer> timer_;                // guarded by mutex_
  int step_ = 0;                                     // guarded by mutex_
  std::shared_ptr<brova::network::Event> stop_;      // guarded by mutex_
  int64_t stepStartTime_ = 0;                        // guarded by mutex_
  bool isStopped_ = false;                           // guarded by mutex_
  brova::Time startedAt_{};                          // guarded by mutex_
  brova::Time endsAt_{};                             // guarded by mutex_
  bool closed_ = false;                              // guarded by mutex_
  const std::shared_ptr<Lifeline> life_ = std::make_shared<Lifeline>();
};

}  // namespace service
