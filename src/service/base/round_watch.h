// The round watchdog: a full server whose rounds ran no phase for two minutes (a lost timer, a
// task that never returned) starts a new round, as the end of Time_5 would.
//
// Thread safety: lastPhaseNs is an atomic word; notePhaseRan and roundStalled may be called
// from any task while roundWatch runs on its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "brova/base/clock.h"
#include "brova/base/kinds.h"
#include "brova/network/sync.h"

namespace service {

class RoundWatch {
 public:
  // What the watchdog needs of the round engine.
  struct Round {
    std::function<uint32_t()> tipHeight;        // the latest height (0 without one)
    std::function<int64_t()> epoch;             // epochNo
    std::function<void(int64_t)> startRound;    // startRound(from)
  };

  explicit RoundWatch(const brova::Clock& clock) : clock_(clock) {}

  // Records that a phase ran now (every phase claim and the watchdog call it).
  void notePhaseRan();
  struct Stall {
    bool stalled = false;
    brova::Duration elapsed{0};
  };
  // Whether no phase ran for the stall period by `now` (never before the first phase).
  Stall roundStalled(brova::Time now) const;
  // The watchdog task: returns at once on a node that is not a full server; else looks every
  // tick until `stop` is set, and restarts a stalled round through round.startRound.
  void roundWatch(bool full, const brova::network::Event& stop, const Round& round);

  int64_t lastPhaseNs() const { return lastPhaseNs_.load(); }

 private:
  const brova::Clock& clock_;
  std::atomic<int64_t> lastPhaseNs_{0};  // Unix ns of the last phase; 0 = none yet
};

}  // namespace service
