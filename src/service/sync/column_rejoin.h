// The rejoin: a node that must catch up to a height syncs from its own connectors first, in
// random order, before the guarded sync falls back to the node whose clock block set it off.
// Also the node's topology as the service builds it: the rows layer's with the rejoin, which
// needs the sync layer.
//
// Thread safety: syncFromColumn runs on its caller's task and tries one connector at a
// time; it keeps no state. SyncTopology is as NodeTopology.
#pragma once

#include <cstdint>

#include "service/core/forward.h"
#include "service/rows/node_topology.h"

namespace service {

// True when the chain reached `target` from one of the own connectors: "_REJOIN_ H:%d synced
// from connector %s"; each connector short of it logs "_REJOIN_ connector %s short of H_%d:
// %v" (its error becomes the last sync error), and after the last "_REJOIN_ H:%d none of %d
// connectors served — the CB's sender". Without a candidate, false and no line.
bool syncFromColumn(SyncLayer& s, uint32_t target);

class SyncTopology : public NodeTopology {
 public:
  explicit SyncTopology(SyncLayer& s);
  bool syncFromColumn(uint32_t target) override;

 private:
  SyncLayer& sync_;
};

}  // namespace service
