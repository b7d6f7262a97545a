// The six round timers of a full server (one per phase and the leap), the one-shot timers that
// run beside the round (After), the round's running flag and step, and the status operations
// that read them for diagnostics.
//
// Thread safety: the timers lock themselves; timerStarted and step are atomics; mu_ guards the
// one-shot timers. Every member may be used from any task. The one-shot timers' waiters hold
// the lifeline of these timers: Close waits for a callback under way, and none runs after it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "brova/base/clock.h"
#include "service/base/clock_timer.h"
#include "service/base/lifeline.h"
#include "service/base/local_timer.h"

namespace service {

// Steps of a round, the values of `step` and the slots of the phase claims.
inline constexpr int kStepTime1 = 1;
inline constexpr int kStepTime2 = 2;
inline constexpr int kStepTime3 = 3;
inline constexpr int kStepTime4 = 4;
inline constexpr int kStepTime5 = 5;
inline constexpr int kStepLeap = 6;

class RoundTimers {
 public:
  RoundTimers(const boost::asio::any_io_executor& ex, const brova::Clock& clock);
  RoundTimers(const RoundTimers&) = delete;
  RoundTimers& operator=(const RoundTimers&) = delete;
  // Close.
  ~RoundTimers();

  LocalTimer timer1, timer2, timer3, timer4, timer5, timerLeap;
  std::atomic<int32_t> timerStarted{0};  // a round is running
  std::atomic<int32_t> step{0};          // the phase running: 1 to 5, 6 the leap, 0 none

  // Runs fn on the executor `period` from now, whatever the round timers do meanwhile.
  void After(brova::Duration period, std::function<void()> fn);
  // Stops every timer for good, and waits for their callbacks under way (not for the one
  // that calls it); later starts do nothing.
  void Close();

  // The timer of a step (1 to 6); nullptr for any other.
  LocalTimer* ForStep(int s);
  const LocalTimer* ForStep(int s) const;

  bool IsTimerRunning() const { return timerStarted.load() != 0; }
  int GetCurrentTimerStep() const { return timer1.GetStep(); }
  // For steps 1 to 5: milliseconds since that phase's timer started; 0 otherwise or when the
  // start time is not positive.
  int64_t getCurrentElapsedMs() const;
  // "Step=%d, Elapsed=%dms, Height=%d, Node=%s" with the short form of the node's DID.
  std::string GetTimerStatus(uint32_t latestHeight, std::string_view nodeID) const;
  // Logs the timer status block; the chain height line only with a latest block.
  void CheckTimerStatus(std::optional<uint32_t> latestHeight) const;

 private:
  const boost::asio::any_io_executor ex_;
  const brova::Clock& clock_;
  std::mutex mu_;
  std::vector<std::shared_ptr<ClockTimer>> after_;  // guarded by mu_: those not yet run
  bool closed_ = false;                             // guarded by mu_
  const std::shared_ptr<Lifeline> life_ = std::make_shared<Lifeline>();
};

}  // namespace service
