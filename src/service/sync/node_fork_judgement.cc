#include "service/sync/node_fork_judgement.h"

#include <memory>

#include "service/round/split_judge.h"
#include "service/round/verification.h"

namespace service {

bool NodeForkJudgement::splitJudge(const BlockPtr& ours, const BlockPtr& theirs) {
  return service::splitJudge(s_, ours, theirs);
}

void NodeForkJudgement::pushAlarm(const blockchain::ClockBlock& alarm) {
  service::pushAlarm(s_, std::make_shared<blockchain::ClockBlock>(alarm));
}

void NodeForkJudgement::noteRefusedUgly(const BlockPtr& b) {
  alarms_.noteRefusedUgly(b, stuckWhy(s_));
}

}  // namespace service
