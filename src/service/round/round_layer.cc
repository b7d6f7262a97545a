/*
 * Builds the round layer's state on top of the payload layer and gives the phases in round.cc
 * their helpers for timers, block writing and the sending routine. The functions that need the tip
 * read it at the moment of the call, so a routine armed earlier works on the block that is latest
 * when it fires.
 */
#include "service/round/round_layer.h"

#include "blockchain/chain/chain_append.h"
#include "blockchain/store/block_read.h"
#include "blockchain/store/tip.h"
#include "brova/log/log.h"
#include "service/base/time5.h"
#include "service/peers/mesh_map.h"
#include "service/peers/seed_refresh.h"
#include "service/round/pool_cleaning.h"

namespace service {

// The base is built first, so its tasks and clock are ready for the members that use them. Both
// references must outlive this object.
RoundLayer::RoundLayer(Options& o, ChainSync& sync, ClockBlockIntake& intake)
    : PayloadLayer(o),
      timers(tasks.executor(), clock),
      // The routine runs as a job of the service, so that it ends with the service.
      routine(tasks.executor(), clock, [this] { tasks.Post([this] { sendRoutine(); }); }),
      watch(clock),
      heard(clock, heardPath()),
      earlyCB(clock),
      roundLogs(clock),
      chainSync(sync),
      cbIntake(intake) {}

std::string RoundLayer::GetTimerStatus() const {
  return timers.GetTimerStatus(GetLatestBlockHeight(), did_);
}

void RoundLayer::CheckTimerStatus() const {
  blockchain::BlockPtr b = Latest();
  timers.CheckTimerStatus(b ? std::optional<uint32_t>(b->Head().Height) : std::nullopt);
}

void RoundLayer::StartNewTimer1() { startRound(*this, -1); }

void RoundLayer::StopAllTimers() {
  brova::log::Lvlf5("Stopping all timers for synchronization");
  // Relies on kStepLeap being the last step number. The epoch stays as it is; clearing
  // timerStarted is what lets StartNewTimer1 begin a round again.
  for (int s = kStepTime1; s <= kStepLeap; ++s) timers.ForStep(s)->Stop();
  timers.timerStarted.store(0);
  timers.step.store(0);
}

int64_t RoundLayer::time5Ms() {
  blockchain::BlockPtr tip = Latest();
  return service::time5Ms(tip ? std::optional<uint32_t>(tip->Head().Height) : std::nullopt,
                          [this](uint32_t h) -> std::optional<int64_t> {
                            blockchain::BlockPtr b = blockchain::Read_Height(*chain, h);
                            if (!b || !b->Header) return std::nullopt;
                            return b->Header->Timestamp;
                          });
}

void RoundLayer::sendRoutine() {
  blockchain::BlockPtr tip = Latest();
  if (!tip) return;
  evidence->sendPayClaims(tip);
  evidence->sendTransfer(tip);
  refreshChainSeeds(*this);
  noteColumnistSeeds(*this);
}

bool RoundLayer::writeBlockToDisk(const blockchain::BlockPtr& block) {
  if (blockchain::NoDB.load()) {
    blockchain::UpdateLatest(*chain, block);
    return true;
  }
  const bool appended = blockchain::Append_Block(*chain, block);
  // The mesh map follows only blocks that were really appended, so it does not run ahead of the
  // chain.
  if (appended) meshApply(*this, block);
  const uint32_t h = block->Head().Height;
  if (h > 10) {
    const size_t pending = chain->nodeManager->GetAll().size();
    if (pending > 0) brova::log::Lvlf5("Nodes_In_Cache H_%d, lenN_%d", h - 1, pending);
  }
  return appended;
}

void RoundLayer::cleanEachHeight(const blockchain::BlockPtr& block) {
  cleanEachHeightAt(*this, block, 0);
}

}  // namespace service
