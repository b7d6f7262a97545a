// The six round timers of a full server (one per phase and the leap), the round's running
// flag and step, and the status operations that read them for diagnostics.
//
// Thread safety: the timers lock themselves; timerStarted and step are atomics. Every member
// may be used from any task.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "brova/base/clock.h"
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

  LocalTimer timer1, timer2, timer3, timer4, timer5, timerLeap;
  std::atomic<int32_t> timerStarted{0};  // a round is running
  std::atomic<int32_t> step{0};          // the phase running: 1 to 5, 6 the leap, 0 none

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
  const brova::Clock& clock_;
};

}  // namespace service
