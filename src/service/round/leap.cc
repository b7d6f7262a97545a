/*
 * Ends the current wait of a round and enters Time_4 in a fixed order: the leap timer is stopped,
 * the signer row is logged if there is a tip, the epoch is raised, and only a successful claim for
 * that new epoch logs the leap and runs Time_4's work.
 */
#include "service/round/leap.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "blockchain/store/tip.h"
#include "brova/base/format.h"
#include "service/base/timing.h"
#include "service/net/rx_records.h"
#include "service/round/round_layer.h"

namespace service {

int64_t time4AfterCut(brova::Duration cut) {
  const int64_t cutMs = std::chrono::duration_cast<std::chrono::milliseconds>(cut).count();
  // If Time_4 were 5000 ms and the floor 1000 ms, a cut of 1.5 s would give 3500 and a cut of 4.5
  // s would give 1000, not 500.
  return std::max(timing::Ms(timing::kTime4Least), timing::Ms(timing::kTime4) - cutMs);
}

bool goThere(RoundLayer& s, int step, std::string_view by, brova::Duration cut) {
  std::string why;
  brova::Duration waited{};
  if (step == kStepLeap) {
    why = "first CB by " + std::string(by);
    const brova::Time began = s.timers.timerLeap.StartedAt();
    // A timer without a start time leaves the wait at zero, and the clamp keeps a clock that
    // stepped back from giving a negative one.
    if (began != brova::Time{}) waited = std::max(brova::Duration{}, s.clock.Now() - began);
  } else {
    why = brova::Sprintf("first CB heard %.3f s before DMZ end by %s",
                         std::chrono::duration<double>(cut).count(), by);
  }
  s.timers.timerLeap.Stop();
  s.finalizedLight.store(0);
  if (const blockchain::BlockPtr tip = s.Latest()) {
    const std::string rows =
        net::myRows(blockchain::SnapshotWorkerQueue(*s.chain).rows, s.NodeID());
    logSeen(s, SeenKind::kSigned, "_SIGNEDN_", "signers", tip->Head().Height, rows);
  }
  int64_t e = 0;
  {
    std::lock_guard lock(s.timerMu);
    e = s.epochNo.fetch_add(1) + 1;
  }
  if (!startNewTimer4For(s, e, time4AfterCut(cut))) return false;
  logLeap(s, waited, why);
  processTime4(s);
  return true;
}

}  // namespace service
