#include "service/sync/node_fork_judgement.h"

#include <memory>
#include <utility>

#include "service/payload/kept_replay.h"
#include "service/round/split_judge.h"
#include "service/round/verification.h"
#include "service/sync/guarded_sync.h"
#include "service/sync/sync_layer.h"

namespace service {

NodeForkJudgement::NodeForkJudgement(SyncLayer& s, bool selfReview)
    : s_(s),
      revHooks_(s, alarms_),
      selfRev_(s, revHooks_, selfReview),
      rivals_(s, *this),
      lives_(s, *this),
      kept_(s.clock) {}

bool NodeForkJudgement::splitJudge(const BlockPtr& ours, const BlockPtr& theirs) {
  return service::splitJudge(s_, ours, theirs);
}

void NodeForkJudgement::pushAlarm(const blockchain::ClockBlock& alarm) {
  service::pushAlarm(s_, std::make_shared<blockchain::ClockBlock>(alarm));
}

void NodeForkJudgement::noteRefusedUgly(const BlockPtr& b) {
  alarms_.noteRefusedUgly(b, stuckWhy(s_));
}

std::shared_ptr<blockchain::ClockBlock> NodeForkJudgement::alarmRefused(const BlockPtr& b) {
  return service::alarmRefused(s_, alarms_, b);
}

std::optional<blockchain::Payload> NodeForkJudgement::replayChunkPayload(const BlockPtr& latest) {
  return service::replayChunkPayload(s_, kept_, latest);
}

int NodeForkJudgement::lifeOf(const BlockPtr& b) { return service::lifeOf(s_, b); }

void NodeForkJudgement::startGuarded(GuardedAsk ask) {
  // The service's tasks end before the service lets go of its fork judgement.
  s_.Go([this, ask = std::move(ask)] {
    guardedSyncW(s_, ask.node, ask.target, ask.hint, /*gap=*/false, /*rejoin=*/false, ask.life,
                 ask.winner);
  });
}

}  // namespace service
