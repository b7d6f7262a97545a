// The intake layer: clock blocks as a full server takes them in (cb_intake.h): dropped,
// recorded, refused, followed as the best candidate or kept off the chain in the fork store
// until a sync brings their parent (fork_store.h), with the syncs they start. It may use the
// sync layer and below, and implements what the round needs of it (ClockBlockIntake).
//
// Thread safety: as each field says; the feature objects guard themselves.
#pragma once

#include "service/intake/fork_store.h"
#include "service/sync/sync_layer.h"

namespace service {

class IntakeLayer : public SyncLayer, public ClockBlockIntake {
 public:
  // ClockBlockIntake.
  void replayForkCBs() override;

  // The fork store with its "_FORK_" lines; it guards itself.
  ForkState forks;

 protected:
  explicit IntakeLayer(Options& o) : SyncLayer(o, *this) {}
};

}  // namespace service
