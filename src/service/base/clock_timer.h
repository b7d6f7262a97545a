// A one-shot timer on an Asio executor that keeps time by a brova::Clock, and a sleep that a
// stop signal cuts short. On the system clock the timer is a plain steady_timer; on a
// TestClock it fires as soon as the test has moved the clock past its deadline.
//
// Thread safety: every member of ClockTimer may be called from any task. The timer marks its
// wait with the clock (brova::WaitMark) from its start until the waiters of its firing have
// returned, so that a TestClock knows when that work is done.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "brova/base/clock.h"
#include "brova/network/sync.h"

namespace service {

class ClockTimer : public std::enable_shared_from_this<ClockTimer> {
  struct Private {
    explicit Private() = default;
  };

 public:
  using Waiter = std::function<void(bool fired)>;

  // A running timer that fires `period` after now by `clock`.
  static std::shared_ptr<ClockTimer> Start(const boost::asio::any_io_executor& ex,
                                           const brova::Clock& clock, brova::Duration period);

  ClockTimer(Private, const boost::asio::any_io_executor& ex, const brova::Clock& clock,
             brova::MonoTime deadline);
  ClockTimer(const ClockTimer&) = delete;
  ClockTimer& operator=(const ClockTimer&) = delete;

  // Calls w(true) on the executor when the timer fires, w(false) when it is stopped first;
  // once that has happened, w runs (posted) with the outcome at once.
  void AsyncWait(Waiter w);
  // Stops the timer; true when it had not fired yet. Its waiters get false.
  bool Stop();

  bool Fired() const;
  bool Stopped() const;
  brova::MonoTime Deadline() const { return deadline_; }

 private:
  enum class State { kArmed, kFired, kStopped };
  void ArmLocked();
  void OnTick();

  const boost::asio::any_io_executor ex_;
  const brova::Clock& clock_;
  const brova::MonoTime deadline_;
  mutable std::mutex mu_;
  boost::asio::steady_timer timer_;  // guarded by mu_
  State state_ = State::kArmed;      // guarded by mu_
  std::vector<Waiter> waiters_;      // guarded by mu_
  brova::WaitMark mark_;             // guarded by mu_
};

// Blocks until `deadline` by `clock`; true when it came, false when `stop` was set first.
bool SleepUntil(const brova::Clock& clock, brova::MonoTime deadline,
                const brova::network::Event& stop);

}  // namespace service
