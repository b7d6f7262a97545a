// The rows layer: node rows on their way into the chain. It holds the authenticity of a row
// (node_signed.h), one IP one DID (ip_fcfs.h), the admission rule every row passes
// (row_admission.h), the rows an organizer stages (staged_rows.h), this node's own row and its
// registration (own_row.h), the registration and update messages (register_msgs.h) and the
// own-row update (self_update.h). It may use the relay layer and below.
//
// Thread safety: as each field says; the feature objects guard themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "service/relay/relay_layer.h"
#include "service/rows/col_upkeep.h"
#include "service/rows/ip_fcfs.h"
#include "service/rows/own_row.h"
#include "service/rows/self_update.h"
#include "service/rows/staged_rows.h"

namespace service {

class RowsLayer : public RelayLayer {
 public:
  // The nodes heard by their clock blocks: node ID -> the height of its last one (own_row.h).
  struct SeenCBn {
    std::mutex mu;
    std::map<std::string, uint32_t> m;  // guarded by mu
  } seenCBn;
  // The staged rows of an organizer, the logged IP refusals, the registration fill and the
  // own-row update. Each guards itself.
  StagedRows pendingPK;
  IPRefusals ipFCFSRefused;
  OwnRowState ownRowState;
  SelfUpdate selfUpdate;
  // Unix ns of the last own-row submission (the update's cool-down).
  std::atomic<int64_t> lastSelfSubmitAt{0};
  // The column upkeep: failure counts, passes, the rotation gap, the reachability watch.
  ColUpkeep colUpkeep;

 protected:
  explicit RowsLayer(Options& o) : RelayLayer(o) {}
};

}  // namespace service
