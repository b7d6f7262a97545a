#include "service/sync/node_fork_judgement.h"

#include "service/round/split_judge.h"

namespace service {

bool NodeForkJudgement::splitJudge(const BlockPtr& ours, const BlockPtr& theirs) {
  return service::splitJudge(s_, ours, theirs);
}

}  // namespace service
