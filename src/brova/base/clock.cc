/*
 * Implements waiting against either the machine's clocks or a clock moved by hand. SleepUntil
 * marks the wait, then alternates between asking RealWait how long it may block and pausing that
 * long, until the deadline comes or the pause ends it. On a TestClock the marks live in a map
 * under mu_, which Step reads to choose its next move. Sleepers poll, so changed_ serves only
 * AwaitWaiters.
 */
#include "brova/base/clock.h"

#include <algorithm>
#include <thread>

namespace brova {

namespace {

class System final : public Clock {
 public:
  Time Now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }
  MonoTime Mono() const override { return std::chrono::steady_clock::now(); }
  Duration RealWait(MonoTime deadline) const override {
    return std::chrono::duration_cast<Duration>(deadline - Mono());
  }
  // An empty mark has no clock, so its Release does nothing.
  WaitMark MarkWait(MonoTime) const override { return {}; }
};

}  // namespace

WaitMark& WaitMark::operator=(WaitMark&& other) noexcept {
  if (this != &other) {
    // The wait held so far must end first; otherwise its entry would stay in the TestClock's map
    // and AwaitWaiters would keep counting it.
    Release();
    clock_ = other.clock_;
    id_ = other.id_;
    other.clock_ = nullptr;
  }
  return *this;
}

void WaitMark::Release() {
  // Clearing the pointer afterwards makes a second Release, or the destructor after an early one,
  // harmless.
  if (clock_ != nullptr) clock_->EndWait(id_);
  clock_ = nullptr;
}

bool Clock::SleepUntil(MonoTime deadline, const std::function<bool(Duration)>& pause) const {
  // Lives until the function returns, so the wait stays marked through every pause and ends on
  // both exits.
  WaitMark mark = MarkWait(deadline);
  for (;;) {
    const Duration left = RealWait(deadline);
    if (left <= Duration::zero()) return true;
    if (pause(left)) return false;
  }
}

void Clock::SleepUntil(MonoTime deadline) const {
  SleepUntil(deadline, [](Duration d) {
    std::this_thread::sleep_for(d);
    return false;
  });
}

const Clock& SystemClock() {
  static const System clock;
  return clock;
}

// The monotonic origin is far from steady_clock's zero, so that deadlines computed by
// subtracting from it stay positive.
TestClock::TestClock(Time wall, Duration look)
    : look_(look), wall_(wall), mono_(MonoTime(std::chrono::hours(24 * 365))) {}

Time TestClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

MonoTime TestClock::Mono() const {
  std::lock_guard lock(mu_);
  return mono_;
}

Duration TestClock::RealWait(MonoTime deadline) const {
  std::lock_guard lock(mu_);
  // Gives the polling interval, not the distance: a deadline an hour ahead still means a pause of
  // only look_, since the test may jump there at any moment.
  return mono_ >= deadline ? Duration::zero() : look_;
}

WaitMark TestClock::MarkWait(MonoTime deadline) const {
  std::lock_guard lock(mu_);
  const uint64_t id = next_id_++;
  waits_.emplace(id, deadline);
  changed_.notify_all();
  return WaitMark(this, id);
}

void TestClock::EndWait(uint64_t id) const {
  std::lock_guard lock(mu_);
  waits_.erase(id);
  changed_.notify_all();
}

void TestClock::Advance(Duration d) {
  d = std::max(d, Duration::zero());
  std::lock_guard lock(mu_);
  wall_ += d;
  mono_ += d;
  changed_.notify_all();
}

bool TestClock::Step() {
  std::lock_guard lock(mu_);
  std::optional<MonoTime> next;
  for (const auto& [id, deadline] : waits_) {
    // Deadlines already due are skipped. With mono_ at 10 s and marks at 8, 15 and 12 s, the
    // clocks move 2 s to 12 s.
    if (deadline > mono_ && (!next || deadline < *next)) next = deadline;
  }
  if (!next) return false;
  wall_ += *next - mono_;
  mono_ = *next;
  changed_.notify_all();
  return true;
}

void TestClock::SetWall(Time t) {
  std::lock_guard lock(mu_);
  wall_ = t;
  changed_.notify_all();
}

void TestClock::StepWall(Duration d) {
  std::lock_guard lock(mu_);
  wall_ += d;
  changed_.notify_all();
}

size_t TestClock::Waiters() const {
  std::lock_guard lock(mu_);
  return waits_.size();
}

std::optional<MonoTime> TestClock::NextDeadline() const {
  std::lock_guard lock(mu_);
  std::optional<MonoTime> next;
  for (const auto& [id, deadline] : waits_) {
    // Unlike Step, this counts deadlines already due.
    if (!next || deadline < *next) next = deadline;
  }
  return next;
}

// The caller must hold mu_. A mark at or before mono_ belongs to a task that has yet to wake, so
// the clock is not idle.
bool TestClock::IdleLocked(size_t n) const {
  if (waits_.size() != n) return false;
  return std::none_of(waits_.begin(), waits_.end(),
                      [&](const auto& w) { return w.second <= mono_; });
}

bool TestClock::AwaitWaiters(size_t n, Duration limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return IdleLocked(n); });
}

}  // namespace brova
