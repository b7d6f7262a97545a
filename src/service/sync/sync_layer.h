// The sync layer: block sync between full servers. It holds the sync messages of a session
// (sync_messages.h), the serving side (sync_server.h), the requesting side (sync_client.h),
// the gate every synced block passes (sync_gate.h), the guarded sync through which every
// sync of the chain starts (guarded_sync.h), the full servers heard ahead (heard_fulls.h),
// the default of the fork judgement that syncs reach (no_fork_judgement.h) and the service's
// own, which judges splits (node_fork_judgement.h), and the rejoin from the own column with the
// topology the service builds (column_rejoin.h). It may use the round layer and below,
// and implements what the round needs of it (ChainSync).
//
// Thread safety: as each field says; the feature objects guard themselves.
#pragma once

#include "blockchain/chain/locator.h"
#include "brova/base/clock.h"
#include "service/round/round_layer.h"
#include "service/sync/guarded_sync.h"
#include "service/sync/heard_fulls.h"
#include "service/sync/sync_gate.h"

namespace service {

class SyncLayer : public RoundLayer, public ChainSync {
 public:
  // ChainSync.
  void cleanSyncBackoff(brova::Time now) override;

  // The text of the last failed sync run, the full servers heard ahead, and the guarded
  // sync's back-off table, busy claim and running target. Each guards itself.
  Stall stall;
  HeardFulls heardFulls;
  SyncGuard syncGuard;
  // The locator our inventory requests carry, kept while the tip stands; guards itself.
  blockchain::KeptLocator ourLocator;

 protected:
  SyncLayer(Options& o, ClockBlockIntake& intake) : RoundLayer(o, *this, intake) {}
};

}  // namespace service
