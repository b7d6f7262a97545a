// The program's one clock: wall time (Unix time, for stamps and texts), monotonic time (for
// periods and time-outs) and waiting for a monotonic deadline. Code that times anything takes
// a Clock; the machine's clocks are SystemClock(), and tests hand in a TestClock they move
// themselves.
//
// Thread safety: every member of Clock, SystemClock() and TestClock may be called from any
// task at once. A WaitMark belongs to the task that made it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "brova/base/kinds.h"

namespace brova {

using MonoTime = std::chrono::steady_clock::time_point;

class Clock;

// One task's wait for a monotonic deadline, known to its clock for as long as the mark lives.
// The system clock keeps no record; a TestClock counts the marks, so that a test can tell when
// every task whose time came has run and waits again.
class WaitMark {
 public:
  WaitMark() = default;
  WaitMark(const Clock* clock, uint64_t id) : clock_(clock), id_(id) {}
  WaitMark(WaitMark&& other) noexcept : clock_(other.clock_), id_(other.id_) {
    other.clock_ = nullptr;
  }
  WaitMark& operator=(WaitMark&& other) noexcept;
  WaitMark(const WaitMark&) = delete;
  WaitMark& operator=(const WaitMark&) = delete;
  ~WaitMark() { Release(); }

  // Ends the mark early.
  void Release();

 private:
  const Clock* clock_ = nullptr;
  uint64_t id_ = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // The wall clock: Unix time. It may jump either way (a step of the time service, a machine
  // that slept).
  virtual Time Now() const = 0;
  // The monotonic clock: never goes back; its origin means nothing.
  virtual MonoTime Mono() const = 0;

  // For waiters: the longest real time a task waiting for `deadline` may block before it reads
  // Mono() again; zero or less once the deadline has come.
  virtual Duration RealWait(MonoTime deadline) const = 0;
  // Marks the calling task's wait for `deadline` (see WaitMark).
  virtual WaitMark MarkWait(MonoTime deadline) const = 0;

  // Blocks until Mono() reaches `deadline`. Between looks at the clock it calls pause(d),
  // which blocks for up to the real time d and answers true when the wait must end early
  // (a stop signal's timed wait fits). True when the deadline came, false when pause ended it.
  bool SleepUntil(MonoTime deadline, const std::function<bool(Duration)>& pause) const;
  void SleepUntil(MonoTime deadline) const;
  void SleepFor(Duration d) const { SleepUntil(Mono() + d); }

  // Unix nanoseconds and milliseconds of Now().
  int64_t UnixNano() const { return Now().time_since_epoch().count(); }
  int64_t UnixMilli() const { return UnixNano() / 1'000'000; }

 protected:
  friend class WaitMark;
  // A mark made by this clock ended.
  virtual void EndWait(uint64_t /*id*/) const {}
};

// The machine's wall clock (system_clock) and monotonic clock (steady_clock).
const Clock& SystemClock();

// A clock that moves only when the test moves it. Both clocks start at fixed points and move
// together (Advance, Step) or the wall clock alone (SetWall, StepWall), as when the time
// service steps it or the machine wakes from sleep. Waiters on it look again every `look` of
// real time (a millisecond unless told), so a move reaches them at once.
class TestClock final : public Clock {
 public:
  // 2025-01-01 00:00:00 UTC.
  static constexpr Time kDefaultStart{std::chrono::seconds(1'735'689'600)};

  static constexpr Duration kDefaultLook = std::chrono::milliseconds(1);

  explicit TestClock(Time wall = kDefaultStart, Duration look = kDefaultLook);
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  Time Now() const override;
  MonoTime Mono() const override;
  Duration RealWait(MonoTime deadline) const override;
  WaitMark MarkWait(MonoTime deadline) const override;

  // Moves both clocks forward by d (a negative d is taken as zero).
  void Advance(Duration d);
  // Moves both clocks to the earliest marked deadline that is still ahead; false (and no
  // move) when there is none.
  bool Step();
  // Sets the wall clock alone; the monotonic clock stays.
  void SetWall(Time t);
  // Moves the wall clock alone by d, either way.
  void StepWall(Duration d);

  // The number of marked waits.
  size_t Waiters() const;
  // The earliest marked deadline, if any.
  std::optional<MonoTime> NextDeadline() const;
  // Blocks, for at most `limit` of real time, until exactly n waits are marked and none of
  // them is due: every task whose time came has done its work and waits again. False when
  // the limit passed first. The limit only bounds a hang.
  bool AwaitWaiters(size_t n, Duration limit = std::chrono::seconds(20)) const;

 private:
  void EndWait(uint64_t id) const override;
  bool IdleLocked(size_t n) const;

  const Duration look_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // any move of the clocks or change of the marks
  Time wall_;                                // guarded by mu_
  MonoTime mono_;                            // guarded by mu_
  mutable uint64_t next_id_ = 1;             // guarded by mu_
  mutable std::map<uint64_t, MonoTime> waits_;  // guarded by mu_: mark id -> deadline
};

}  // namespace brova
