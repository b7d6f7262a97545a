/*
 * Connects the fork judgement interface to the parts that do the work, passing each the sync layer
 * and the state it shares with others. The parts reach back through two private interfaces:
 * startGuarded puts a guarded sync on a task of its own, while syncFrom runs one on the caller's
 * task.
 */
#include "service/sync/node_fork_judgement.h"

#include <memory>
#include <utility>

#include "service/payload/kept_replay.h"
#include "service/round/split_judge.h"
#include "service/round/verification.h"
#include "service/sync/direct_alarms.h"
#include "service/sync/guarded_sync.h"
#include "service/sync/sync_layer.h"

namespace service {

// Members are built in declaration order, so alarms_ must stay declared before revHooks_, and
// revHooks_ before selfRev_, which take them by reference.
NodeForkJudgement::NodeForkJudgement(SyncLayer& s, bool selfReview)
    : s_(s),
      signers_(s, *this),
      revHooks_(s, alarms_),
      selfRev_(s, revHooks_, selfReview),
      rivals_(s, *this),
      lives_(s, *this),
      kept_(s.clock) {}

bool NodeForkJudgement::splitJudge(const BlockPtr& ours, const BlockPtr& theirs) {
  // The service:: qualifier is needed because the member of the same name hides the free function.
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

void NodeForkJudgement::sendAlarmDirect(const std::string& to,
                                        const std::shared_ptr<blockchain::ClockBlock>& alarm) {
  service::sendAlarmDirect(s_, to, alarm);
}

void NodeForkJudgement::handleDirectAlarm(const blockchain::ClockBlock& cb,
                                          const std::string& from) {
  service::handleDirectAlarm(s_, cb, from);
}

void NodeForkJudgement::syncFrom(const std::string& signer, uint32_t target) {
  guardedSyncW(s_, signer, target, "", /*gap=*/true, /*rejoin=*/false, std::nullopt,
               /*winner=*/false);
}

std::optional<blockchain::Payload> NodeForkJudgement::replayChunkPayload(const BlockPtr& latest) {
  return service::replayChunkPayload(s_, kept_, latest);
}

int NodeForkJudgement::lifeOf(const BlockPtr& b) { return service::lifeOf(s_, b); }

void NodeForkJudgement::startGuarded(GuardedAsk ask) {
  // The service's tasks end before the service lets go of its fork judgement.
  s_.Go([this, ask = std::move(ask)] {
    // The task owns the moved request, so the strings passed here stay valid until the sync
    // returns, even though the hint is only a view.
    guardedSyncW(s_, ask.node, ask.target, ask.hint, /*gap=*/false, /*rejoin=*/false, ask.life,
                 ask.winner);
  });
}

}  // namespace service
