/*
 * Wraps one ClockTimer at a time, paired with a stop event made in the same Start. AwaitExpiry
 * captures that pair, so a restart or stop silences callbacks bound to the earlier one. Close ends
 * the timer for good and uses the lifeline to wait out a running callback.
 */
#include "service/base/local_timer.h"

namespace service {

LocalTimer::LocalTimer(const boost::asio::any_io_executor& ex, const brova::Clock& clock)
    : ex_(ex), clock_(clock) {}

LocalTimer::~LocalTimer() { Close(); }

void LocalTimer::Start(brova::Duration period) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  // ClockTimer::Stop posts its waiters instead of calling them, so none runs here under mutex_.
  if (timer_) timer_->Stop();
  if (stop_ && !isStopped_) stop_->Set();
  step_ = 0;
  stepStartTime_ = clock_.UnixMilli();
  timer_ = ClockTimer::Start(ex_, clock_, period);
  stop_ = std::make_shared<brova::network::Event>();
  isStopped_ = false;
  startedAt_ = clock_.Now();
  endsAt_ = startedAt_ + period;
}

void LocalTimer::Reset(brova::Duration period) { Start(period); }

void LocalTimer::Stop() {
  std::lock_guard lock(mutex_);
  StopLocked();
}

void LocalTimer::StopLocked() {
  if (isStopped_) return;
  if (timer_) timer_->Stop();
  if (stop_) {
    stop_->Set();
    stop_.reset();
  }
  isStopped_ = true;
}

void LocalTimer::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    StopLocked();
  }
  // Called after mutex_ is released: a callback under way may call this timer's methods, and
  // waiting for it with the mutex held would deadlock.
  life_->Close();
}

void LocalTimer::AwaitExpiry(std::function<void()> expired) {
  std::shared_ptr<ClockTimer> timer;
  std::shared_ptr<brova::network::Event> stop;
  {
    std::lock_guard lock(mutex_);
    // Both are read under one lock, so they belong to the same start.
    timer = timer_;
    stop = stop_;
  }
  if (!timer || !stop) return;
  // The waiter may run after the timer has gone: it enters the lifeline first.
  timer->AsyncWait([life = life_, stop, expired = std::move(expired)](bool fired) {
    // A timer can fire just before a restart, with its waiter still to run; the event, set by that
    // restart, stops the late callback.
    if (!fired || stop->IsSet()) return;
    // The entry lasts until expired returns, which is what Close waits for.
    if (Lifeline::Entry in = life->Enter()) expired();
  });
}

std::shared_ptr<ClockTimer> LocalTimer::GetTimer() const {
  std::lock_guard lock(mutex_);
  return timer_;
}

std::shared_ptr<brova::network::Event> LocalTimer::GetStopChannel() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

brova::Time LocalTimer::EndsAt() const {
  std::lock_guard lock(mutex_);
  return endsAt_;
}

brova::Time LocalTimer::StartedAt() const {
  std::lock_guard lock(mutex_);
  return startedAt_;
}

int64_t LocalTimer::GetStepStartTime() const {
  std::lock_guard lock(mutex_);
  return stepStartTime_;
}

bool LocalTimer::IsRunning() const {
  std::lock_guard lock(mutex_);
  return !isStopped_ && timer_ && stop_;
}

int LocalTimer::GetStep() const {
  std::lock_guard lock(mutex_);
  return step_;
}

}  // namespace service
