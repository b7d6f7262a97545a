// The chain listener of the node service: what the chain tells the node, and the answers it
// asks of it. Each hook is live from the constructor step that installs it; before that the
// chain gets what a node without it would.
#include <latch>

#include "blockchain/model/beauty.h"
#include "blockchain/rules/worker_queue.h"
#include "service/core/registries.h"
#include "service/messaging.h"
#include "service/peers/row_cache.h"
#include "service/peers/seed_refresh.h"
#include "service/round/organized.h"
#include "service/round/organizer_sigs.h"
#include "service/round/pool_cleaning.h"
#include "service/round/slashing.h"
#include "service/service.h"

namespace service {

void Service::OnAppended(const blockchain::BlockPtr& b) {
  if (!appendedOn_.load() || !b) return;
  // In-line steps run under the chain's write lock: each only notes, logs or starts a task.
  fork->noteAccepted(b);
  fork->maybeSelfReview();
  const uint32_t h = b->Head().Height;
  if (h > 0 && h % kSlashEvery == 0) Go([this, h] { submitSlashes(*this, h); });
  logRows(*this, b);
  paidLane_.Go([this, b] { evidence->paidOnChain(b); });
  latestLane_.Go([this, b] { evidence->writeLatest(b); });
  evidence->logWrite(b, netClock.netNow());
  noteWon(*this, b);
  evidence->settleEvidence(b);
  syncCleanLane_.Go([this, b] { cleanWhileSyncing(*this, b); });
  heightCleanLane_.Go([this, b] { cleanEachHeightAt(*this, b, 0); });
  headerLane_.Go([this, b] { remote->headerToClients(b); });
}

void Service::awaitBlockJobs() {
  // Each lane runs its jobs in order: a marker queued last has run once the earlier ones have.
  std::latch done(5);
  for (TaskLane* lane :
       {&paidLane_, &latestLane_, &syncCleanLane_, &heightCleanLane_, &headerLane_}) {
    if (!lane->Go([&done] { done.count_down(); })) done.count_down();
  }
  done.wait();
}

void Service::OnRowChanged(const std::string& did) {
  if (!rowChangedOn_.load()) return;
  noteRowForSeeds(*this);
  topology->noteRowChanged(did);
  if (did == did_) {
    selfRowDirty.store(true);
    markOwnRowDirty(*this);
  }
}

void Service::OnPop(const blockchain::BlockPtr& block) {
  if (!popOn_.load() || !block) return;
  fork->notePopped(block);
}

std::optional<std::vector<blockchain::Attend>> Service::ProofView(uint32_t h) {
  if (!proofViewOn_.load() || h < 3 || !chain) return std::nullopt;
  brova::Result<blockchain::DIDList> row = blockchain::OrganizerRow(*chain, h - 1);
  if (!row) return std::nullopt;
  std::vector<blockchain::Attend> proofs = heldProofs(*this, h - 3, *row);
  if (proofs.empty()) return std::nullopt;
  return proofs;
}

common::Hash Service::OwnRelSum() {
  if (!proofViewOn_.load()) return {};
  return releases->ownRelSum();
}

bool Service::SplitJudge(const blockchain::BlockPtr& ours, const blockchain::BlockPtr& theirs) {
  if (!splitJudgeOn_.load()) return blockchain::GlobalBetter(*theirs, *ours);
  return fork->splitJudge(ours, theirs);
}

}  // namespace service
