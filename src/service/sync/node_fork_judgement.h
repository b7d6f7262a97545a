// NodeForkJudgement: the fork judgement the service gives itself when its Options name none.
// Splits are judged by the split judgement (service/round/split_judge.h) with the service's
// memo; alarms and the refused-block table are the clock-block alarms (service/round/alarms.h),
// the self-review is the service's own (self_review.h); refused blocks are recorded and
// reported (refused_reports.h), the signers of a refused block synced from in turn
// (signer_sync.h) and alarms handed to the sync source (direct_alarms.h); rival branches
// (rival_branches.h) and later lives (later_lives.h) are followed as those say, each guarded
// sync they ask for on a task of the service's; popped records are kept and replayed
// (service/payload/kept_store.h, kept_replay.h); everything not built yet answers as
// NoForkJudgement does.
//
// Thread safety: every member may be called from any task at once; the split memo, the
// alarms, the refused-block guard, the signer rounds, the self-review, the rival branches, the
// later lives and the kept store guard themselves. The service owns it and outlives it.
#pragma once

#include "service/payload/kept_store.h"
#include "service/round/alarms.h"
#include "service/sync/later_lives.h"
#include "service/sync/no_fork_judgement.h"
#include "service/sync/refused_reports.h"
#include "service/sync/signer_sync.h"
#include "service/sync/rival_branches.h"
#include "service/sync/self_review.h"

namespace service {

class NodeForkJudgement : public NoForkJudgement, private GuardedStarter, private SignerSyncer {
 public:
  // `selfReview`: whether the node reviews its own chain.
  NodeForkJudgement(SyncLayer& s, bool selfReview);
  bool splitJudge(const BlockPtr& ours, const BlockPtr& theirs) override;

  // Alarms and the refused-block table.
  void pushAlarm(const blockchain::ClockBlock& alarm) override;
  bool refusedBefore(const BlockPtr& b) override { return alarms_.refusedBefore(b); }
  void noteRefusedUgly(const BlockPtr& b) override;
  std::shared_ptr<blockchain::ClockBlock> alarmRefused(const BlockPtr& b) override;
  // Refused-block reports.
  void reportRefused(const BlockPtr& b, std::string_view why) override {
    service::reportRefused(s_, refusedSeen_, b, why);
  }
  void handleRefused(brova::ByteView data, std::string_view ip, const std::string& id) override {
    service::handleRefused(s_, refusedSeen_, data, ip, id);
  }
  // Signer syncs, the election's hold and direct alarms.
  void noteSignerRefused(uint32_t h, const std::string& from) override {
    signers_.noteSignerRefused(h, from);
  }
  void syncSigners(const BlockPtr& b) override { signers_.syncSigners(b); }
  HeightFlag refusedAwaiting(uint32_t tip) override {
    return signers_.refusedAwaiting(tip, alarms_);
  }
  void sendAlarmDirect(const std::string& to,
                       const std::shared_ptr<blockchain::ClockBlock>& alarm) override;
  void handleDirectAlarm(const blockchain::ClockBlock& cb, const std::string& from) override;
  // The self-review.
  void selfRevLoad() override { selfRev_.selfRevLoad(); }
  void maybeSelfReview() override { selfRev_.maybeSelfReview(); }
  HeightFlag selfRevAwaiting(uint32_t tip) override { return selfRev_.selfRevAwaiting(tip); }
  HeightFlag syncReviewPoint(uint32_t target) override { return selfRev_.syncReviewPoint(target); }
  void selfRevReset(uint32_t h) override { selfRev_.selfRevReset(h); }

  // Rival branches and later lives.
  void removeUnpullableFile() override { service::removeUnpullableFile(); }
  void noteLowerWQ(const UDPMessage& m) override { lives_.noteLowerWQ(m); }
  void noteLaterLife(const blockchain::ClockBlock& cb, const BlockPtr& tip) override {
    lives_.noteLaterLife(cb, tip);
  }
  bool noteWinner(const blockchain::ClockBlock& cb, const BlockPtr& tip) override {
    return rivals_.noteWinner(cb, tip);
  }
  bool branchLostNow(const std::string& author, uint32_t h) override {
    return rivals_.branchLostNow(author, h);
  }
  void noteBranchLost(const std::string& author, uint32_t h) override {
    rivals_.noteBranchLost(author, h);
  }
  SplitProbe probeSplit(const std::string& node, uint32_t target) override {
    return rivals_.probeSplit(node, target);
  }
  brova::Error lookDown(SyncLayer&, const std::string& node, uint32_t target,
                        std::string_view hint, const Blocks& cached) override {
    return rivals_.lookDown(node, target, hint, cached);
  }
  void followPreferred() override { rivals_.followPreferred(); }
  void setLifeWant(const std::optional<LifeExpect>& want) override { lives_.setLifeWant(want); }
  brova::Error lifeFirstBlock(const BlockPtr& b) override { return lives_.lifeFirstBlock(b); }
  int lifeOf(const BlockPtr& b) override;
  brova::Error forkOpen(SyncLayer&, const BlockPtr& b, const std::string& from) override {
    return rivals_.forkOpen(b, from);
  }

  // The kept popped records.
  void keptLoad() override { kept_.keptLoad(); }
  void keptAnchor(const std::function<std::string(uint32_t h)>& ours) override {
    kept_.keptAnchor(ours);
  }
  void notePopped(const BlockPtr& b) override { kept_.notePopped(b); }
  void noteAccepted(const BlockPtr& b) override { kept_.noteAccepted(b); }
  std::optional<blockchain::Payload> replayChunkPayload(const BlockPtr& latest) override;

  Alarms& alarms() { return alarms_; }
  KeptStore& kept() { return kept_; }
  SelfReview& selfReview() { return selfRev_; }
  SignerRounds& signerRounds() { return signers_; }

 private:
  void startGuarded(GuardedAsk ask) override;
  // A signer round's guarded height-gap sync.
  void syncFrom(const std::string& signer, uint32_t target) override;

  SyncLayer& s_;
  Alarms alarms_;
  RefusedSeen refusedSeen_;
  SignerRounds signers_;
  ChainSelfRevHooks revHooks_;
  SelfReview selfRev_;
  RivalBranches rivals_;
  LaterLives lives_;
  KeptStore kept_;
};

}  // namespace service
