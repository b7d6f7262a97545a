// NodeForkJudgement: the fork judgement the service gives itself when its Options name none.
// Splits are judged by the split judgement (service/round/split_judge.h) with the service's
// memo; everything not built yet answers as NoForkJudgement does.
//
// Thread safety: stateless beyond the service it judges for, whose split memo guards itself;
// every member may be called from any task at once. The service owns it and outlives it.
#pragma once

#include "service/round/round_layer.h"
#include "service/sync/no_fork_judgement.h"

namespace service {

class NodeForkJudgement : public NoForkJudgement {
 public:
  explicit NodeForkJudgement(RoundLayer& s) : s_(s) {}
  bool splitJudge(const BlockPtr& ours, const BlockPtr& theirs) override;

 private:
  RoundLayer& s_;
};

}  // namespace service
