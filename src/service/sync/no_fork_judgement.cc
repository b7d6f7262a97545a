/*
 * Supplies the three default answers that need more than a constant: a split is decided by
 * comparing the two blocks alone, and the other two go to the sync layer.
 */
#include "service/sync/no_fork_judgement.h"

#include "blockchain/model/beauty.h"
#include "service/sync/sync_client.h"
#include "service/sync/sync_gate.h"
#include "service/sync/sync_layer.h"

namespace service {

bool NoForkJudgement::splitJudge(const BlockPtr& ours, const BlockPtr& theirs) {
  return blockchain::GlobalBetter(*theirs, *ours);
}

brova::Error NoForkJudgement::lookDown(SyncLayer& s, const std::string& node, uint32_t target,
                                       std::string_view hint, const Blocks&) {
  // The cached blocks are ignored, so the sync depends on the node alone.
  return syncFromNode(s, node, target, hint);
}

brova::Error NoForkJudgement::forkOpen(SyncLayer& s, const BlockPtr& b,
                                       const std::string& from) {
  return applyReal(s, b, from);
}

}  // namespace service
