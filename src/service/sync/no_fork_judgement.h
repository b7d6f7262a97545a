// NoForkJudgement: the default object of ForkJudgement (service/core/fork_judgement.h), a node
// without fork judgement. Nothing is noted, kept or awaited; fork choice's beauty order
// decides a split; the self-review leaves a sync's target as it is; a split probe lets the
// target's branch win at the target; a look-down is a plain sync from the node; a synced
// block at an occupied height goes through fork choice (applyReal: ErrOursMoreBeautiful when
// ours stays); and every block belongs to this node's life.
//
// It lives in the sync layer because two of those answers are syncs.
//
// Thread safety: stateless; every member may be called from any task at once. Tests derive
// from it to watch a few members.
#pragma once

#include "service/core/fork_judgement.h"
#include "service/core/forward.h"

namespace service {

class NoForkJudgement : public ForkJudgement {
 public:
  bool splitJudge(const BlockPtr& ours, const BlockPtr& theirs) override;
  // As the split is judged.
  bool siblingWins(const BlockPtr& ours, const BlockPtr& theirs) override {
    return splitJudge(ours, theirs);
  }
  void keptLoad() override {}
  void keptAnchor(const std::function<std::string(uint32_t h)>&) override {}
  void selfRevLoad() override {}
  void maybeSelfReview() override {}
  void removeUnpullableFile() override {}
  void notePopped(const BlockPtr&) override {}
  void noteAccepted(const BlockPtr&) override {}
  void handleRefused(brova::ByteView, std::string_view, const std::string&) override {}
  void noteLowerWQ(const UDPMessage&) override {}
  void handleDirectAlarm(const blockchain::ClockBlock&, const std::string&) override {}
  void pushAlarm(const blockchain::ClockBlock&) override {}
  HeightFlag refusedAwaiting(uint32_t) override { return {}; }
  HeightFlag selfRevAwaiting(uint32_t) override { return {}; }
  std::optional<blockchain::Payload> replayChunkPayload(const BlockPtr&) override {
    return std::nullopt;
  }
  void noteLaterLife(const blockchain::ClockBlock&, const BlockPtr&) override {}
  bool noteWinner(const blockchain::ClockBlock&, const BlockPtr&) override { return false; }
  bool branchLostNow(const std::string&, uint32_t) override { return false; }
  void noteBranchLost(const std::string&, uint32_t) override {}
  HeightFlag syncReviewPoint(uint32_t target) override { return {target, true}; }
  void selfRevReset(uint32_t) override {}
  SplitProbe probeSplit(const std::string&, uint32_t target) override {
    return SplitProbe{true, target, {}};
  }
  brova::Error lookDown(SyncLayer& s, const std::string& node, uint32_t target,
                        std::string_view hint, const Blocks& cached) override;
  void followPreferred() override {}
  void setLifeWant(const std::optional<LifeExpect>&) override {}
  brova::Error lifeFirstBlock(const BlockPtr&) override { return {}; }
  int lifeOf(const BlockPtr&) override { return 0; }
  brova::Error forkOpen(SyncLayer& s, const BlockPtr& b, const std::string& from) override;
  bool refusedBefore(const BlockPtr&) override { return false; }
  void noteRefusedUgly(const BlockPtr&) override {}
  void noteSignerRefused(uint32_t, const std::string&) override {}
  void syncSigners(const BlockPtr&) override {}
  void reportRefused(const BlockPtr&, std::string_view) override {}
  std::shared_ptr<blockchain::ClockBlock> alarmRefused(const BlockPtr&) override { return nullptr; }
  void sendAlarmDirect(const std::string&, const std::shared_ptr<blockchain::ClockBlock>&) override {}
};

}  // namespace service
