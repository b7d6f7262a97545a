// The chain listener of the node service: what the chain tells the node, and the answers it
// asks of it. Each hook is live from the constructor step that installs it; before that the
// chain gets what a node without it would.
#include "blockchain/model/beauty.h"
#include "blockchain/rules/worker_queue.h"
#include "service/registries.h"
#include "service/service.h"

namespace service {

namespace {
// Kept alarms become slashes at every height divisible by this.
constexpr uint32_t kSlashEvery = 100;
}  // namespace

void Service::OnAppended(const blockchain::BlockPtr& b) {
  if (!appendedOn_.load() || !b) return;
  // In-line steps run under the chain's write lock: each only notes, logs or starts a task.
  seams.noteAccepted(*this, b);
  seams.maybeSelfReview(*this);
  const uint32_t h = b->Head().Height;
  if (h > 0 && h % kSlashEvery == 0) Go([this, h] { seams.submitSlashes(*this, h); });
  seams.logRows(*this, b);
  Go([this, b] { seams.paidOnChain(*this, b); });
  Go([this, b] { seams.writeLatest(*this, b); });
  seams.logWrite(*this, b, netClock.netNow());
  seams.noteWon(*this, b);
  seams.settleEvidence(*this, b);
  Go([this, b] { seams.cleanWhileSyncing(*this, b); });
  Go([this, b] { seams.cleanEachHeightAt(*this, b, 0); });
  Go([this, b] { seams.headerToClients(*this, b); });
}

void Service::OnRowChanged(const std::string& did) {
  if (!rowChangedOn_.load()) return;
  seams.noteRowForSeeds(*this);
  seams.noteRowChanged(*this, did);
  if (did == did_) {
    selfRowDirty.store(true);
    markOwnRowDirty(*this);
  }
}

void Service::OnPop(const blockchain::BlockPtr& block) {
  if (!popOn_.load() || !block) return;
  seams.notePopped(*this, block);
}

std::optional<std::vector<blockchain::Attend>> Service::ProofView(uint32_t h) {
  if (!proofViewOn_.load() || h < 3 || !chain) return std::nullopt;
  brova::Result<blockchain::DIDList> row = blockchain::OrganizerRow(*chain, h - 1);
  if (!row) return std::nullopt;
  std::vector<blockchain::Attend> proofs = seams.heldProofs(*this, h - 3, *row);
  if (proofs.empty()) return std::nullopt;
  return proofs;
}

common::Hash Service::OwnRelSum() {
  if (!proofViewOn_.load()) return {};
  return seams.ownRelSum(*this);
}

bool Service::SplitJudge(const blockchain::BlockPtr& ours, const blockchain::BlockPtr& theirs) {
  if (!splitJudgeOn_.load()) return blockchain::GlobalBetter(*theirs, *ours);
  return seams.splitJudge(*this, ours, theirs);
}

}  // namespace service
