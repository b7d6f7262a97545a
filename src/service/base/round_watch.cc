/*
 * Restarts a round that has gone quiet. Phases stamp lastPhaseNs_ through notePhaseRan, and the
 * roundWatch loop compares that stamp with the wall clock on each tick, while the ticks themselves
 * follow the monotonic clock.
 */
#include "service/base/round_watch.h"

#include <chrono>

#include "brova/log/log.h"
#include "service/base/clock_timer.h"
#include "service/base/timing.h"

namespace service {

void RoundWatch::notePhaseRan() { lastPhaseNs_.store(clock_.UnixNano()); }

RoundWatch::Stall RoundWatch::roundStalled(brova::Time now) const {
  const int64_t last = lastPhaseNs_.load();
  if (last == 0) return {};
  const brova::Duration elapsed = now - brova::Time(brova::Duration(last));
  return {elapsed >= timing::Of(timing::kRoundStall), elapsed};
}

void RoundWatch::roundWatch(bool full, const brova::network::Event& stop, const Round& round) {
  if (!full) return;
  // Counts the start of the watch as a phase, so the first round gets a full stall period.
  notePhaseRan();
  const brova::Duration tick = timing::Of(timing::kWatchdogTick);
  brova::MonoTime next = clock_.Mono() + tick;
  while (SleepUntil(clock_, next, stop)) {
    // A ticker drops the ticks it could not deliver.
    const brova::MonoTime now = clock_.Mono();
    while (next <= now) next += tick;
    // The next tick is already in the future here: with a 10 s tick due at 10 and a wake at 35, it
    // is 40.
    const Stall s = roundStalled(clock_.Now());
    if (!s.stalled) continue;
    brova::log::Lvlf5("_ROUND_ H:%d no phase ran for %.0f s: the round restarted",
                      round.tipHeight(),
                      std::chrono::duration<double>(s.elapsed).count());
    // Resets the stall time first, so the new round has a full period before another restart.
    notePhaseRan();
    round.startRound(round.epoch());
  }
}

}  // namespace service
