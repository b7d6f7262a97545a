// The doormat slate: once per run, as soon as the node has caught up with the network, it
// decides whether this run is a join (the node has no row yet) or a return (the tip has
// moved 60 heights or more since the start); if so the folder download/ of the home (the
// client's seed list and the release files) is emptied, the seed list written back into it
// and the current release fetched again.
//
// Thread safety: slateTick may be called from several tasks; Slate::mu makes the decision
// happen once and is never held while another lock is taken or a file is touched.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "blockchain/model/records.h"
#include "service/core/forward.h"

namespace service {

// A return: the tip this many heights above the start tip.
inline constexpr uint32_t kSlateAway = 60;

struct Slate {
  std::mutex mu;
  uint32_t startTip = 0;  // guarded by mu: the tip height when the service started
  bool decided = false;   // guarded by mu: later ticks do nothing
};

void slateStart(RoundLayer& s, uint32_t tip);
// The tick of every tip (the per-tip pool cleaning); defers while the node syncs or is more
// than two heights below the network's top.
void slateTick(RoundLayer& s, const blockchain::BlockPtr& latest);
// Empties <home>/download without following links, writes a client's seed list back into
// it, logs the count removed and starts the release fetch on a task of its own.
void doormatSlate(RoundLayer& s, uint32_t h, const std::string& why);

}  // namespace service
