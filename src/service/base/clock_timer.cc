/*
 * Waits for a deadline on the given clock and hands each waiter one outcome. Start arms the system
 * timer, and OnTick arms it again until the clock has reached the deadline. Under mu_ the state
 * leaves kArmed once, to fired or stopped, and whichever of OnTick and Stop makes that move takes
 * the waiter list with it.
 */
#include "service/base/clock_timer.h"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace service {

std::shared_ptr<ClockTimer> ClockTimer::Start(const boost::asio::any_io_executor& ex,
                                              const brova::Clock& clock,
                                              brova::Duration period) {
  auto t = std::make_shared<ClockTimer>(Private{}, ex, clock, clock.Mono() + period);
  // Another thread may run the tick as soon as the timer is armed; the lock holds it back until
  // Start is done.
  std::lock_guard lock(t->mu_);
  t->mark_ = clock.MarkWait(t->deadline_);
  t->ArmLocked();
  return t;
}

ClockTimer::ClockTimer(Private, const boost::asio::any_io_executor& ex, const brova::Clock& clock,
                       brova::MonoTime deadline)
    : ex_(ex), clock_(clock), deadline_(deadline), timer_(ex) {}

void ClockTimer::ArmLocked() {
  // A deadline already passed gives a negative wait, which becomes zero.
  timer_.expires_after(std::max(clock_.RealWait(deadline_), brova::Duration::zero()));
  // The handler's shared_ptr keeps the timer alive while a wait is pending. The error code is
  // ignored because OnTick goes by state_.
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) {
    self->OnTick();
  });
}

void ClockTimer::OnTick() {
  std::vector<Waiter> run;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kArmed) return;  // stopped: the cancelled wait ends here
    if (clock_.RealWait(deadline_) > brova::Duration::zero()) {
      ArmLocked();
      return;
    }
    state_ = State::kFired;
    run.swap(waiters_);
  }
  // Run without mu_, so a waiter may call Stop or AsyncWait on this timer.
  for (Waiter& w : run) w(true);
  std::lock_guard lock(mu_);
  mark_.Release();
}

void ClockTimer::AsyncWait(Waiter w) {
  std::lock_guard lock(mu_);
  if (state_ == State::kArmed) {
    waiters_.push_back(std::move(w));
    return;
  }
  boost::asio::post(ex_, [w = std::move(w), fired = state_ == State::kFired] { w(fired); });
}

bool ClockTimer::Stop() {
  std::vector<Waiter> run;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kArmed) return false;
    state_ = State::kStopped;
    timer_.cancel();
    run.swap(waiters_);
    mark_.Release();
  }
  for (Waiter& w : run) boost::asio::post(ex_, [w = std::move(w)] { w(false); });
  return true;
}

bool ClockTimer::Fired() const {
  std::lock_guard lock(mu_);
  return state_ == State::kFired;
}

bool ClockTimer::Stopped() const {
  std::lock_guard lock(mu_);
  return state_ == State::kStopped;
}

bool SleepUntil(const brova::Clock& clock, brova::MonoTime deadline,
                const brova::network::Event& stop) {
  if (stop.IsSet()) return false;
  return clock.SleepUntil(deadline, [&](brova::Duration d) { return stop.WaitFor(d); });
}

}  // namespace service
