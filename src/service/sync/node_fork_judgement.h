// NodeForkJudgement: the fork judgement the service gives itself when its Options name none.
// Splits are judged by the split judgement (service/round/split_judge.h) with the service's
// memo; alarms and the refused-block table are the clock-block alarms (service/round/alarms.h),
// and the self-review is the service's own (self_review.h); everything not built yet answers as
// NoForkJudgement does.
//
// Thread safety: the split memo, the alarms and the self-review guard themselves; every member
// may be called from any task at once. The service owns it and outlives it.
#pragma once

#include "service/round/alarms.h"
#include "service/round/round_layer.h"
#include "service/sync/no_fork_judgement.h"
#include "service/sync/self_review.h"

namespace service {

class NodeForkJudgement : public NoForkJudgement {
 public:
  // `selfReview`: whether the node reviews its own chain.
  NodeForkJudgement(RoundLayer& s, bool selfReview)
      : s_(s), revHooks_(s, alarms_), selfRev_(s, revHooks_, selfReview) {}
  bool splitJudge(const BlockPtr& ours, const BlockPtr& theirs) override;

  // Alarms and the refused-block table.
  void pushAlarm(const blockchain::ClockBlock& alarm) override;
  bool refusedBefore(const BlockPtr& b) override { return alarms_.refusedBefore(b); }
  void noteRefusedUgly(const BlockPtr& b) override;
  std::shared_ptr<blockchain::ClockBlock> alarmRefused(const BlockPtr& b) override {
    return service::alarmRefused(s_, alarms_, b);
  }
  // The self-review.
  void selfRevLoad() override { selfRev_.selfRevLoad(); }
  void maybeSelfReview() override { selfRev_.maybeSelfReview(); }
  HeightFlag selfRevAwaiting(uint32_t tip) override { return selfRev_.selfRevAwaiting(tip); }
  HeightFlag syncReviewPoint(uint32_t target) override { return selfRev_.syncReviewPoint(target); }
  void selfRevReset(uint32_t h) override { selfRev_.selfRevReset(h); }

  Alarms& alarms() { return alarms_; }
  SelfReview& selfReview() { return selfRev_; }

 private:
  RoundLayer& s_;
  Alarms alarms_;
  ChainSelfRevHooks revHooks_;
  SelfReview selfRev_;
};

}  // namespace service
