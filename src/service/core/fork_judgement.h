// ForkJudgement: what the node service asks of the fork judgement and misbehaviour handling
// (choosing between rival chains, self-review, alarms, contests, refused-block reports, the
// kept popped records), which this program does not carry yet. The features call it through
// ServiceCore::fork.
//
// Until it lands, the default object (NoForkJudgement, service/sync/no_fork_judgement.h)
// answers as a node without it: nothing happens, nothing is awaited, fork choice's beauty
// order decides a split, and a sync goes to the node it was asked for. An operation whose
// quiet success would be wrong answers NotBuilt. The service's own object
// (NodeForkJudgement, service/sync/node_fork_judgement.h) judges splits with the split
// judgement (service/round/split_judge.h) and answers as the default for the rest.
//
// Thread safety: members are called from any task, several at once (UDP workers, session
// readers, round phases, the sync guard, the chain listener with the chain's locks held for
// splitJudge, notePopped and noteAccepted); an implementation guards its own state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "service/core/forward.h"
#include "service/core/height_flag.h"

namespace service {

// What a later-life sync expects of its first block.
struct LifeExpect {
  uint32_t h = 0;
  int64_t ts = 0;
  bool fresh = false;
};

// The judgement of a split found with a peer over a sync session.
struct SplitProbe {
  bool theirsWins = false;
  std::optional<uint32_t> splitHeight;
  brova::Error err;
};

class ForkJudgement {
 public:
  using BlockPtr = blockchain::BlockPtr;
  virtual ~ForkJudgement() = default;

  // ---- The chain's hooks and the start-up ----

  // At a split: true when theirs should replace ours (ChainListener::SplitJudge).
  virtual bool splitJudge(const BlockPtr& ours, const BlockPtr& theirs) = 0;
  // The preferred-sibling choice between two rival blocks: true when theirs is preferred.
  virtual bool siblingWins(const BlockPtr& ours, const BlockPtr& theirs) = 0;
  // The start-up of a node with a chain database: the kept popped records and their anchor,
  // the self-review's record, and the self-review's task.
  virtual void keptLoad() = 0;
  virtual void keptAnchor(const std::function<std::string(uint32_t h)>& hashAt) = 0;
  virtual void selfRevLoad() = 0;
  virtual void maybeSelfReview() = 0;
  virtual void removeUnpullableFile() = 0;
  // A block removed from the top of the chain (a fork switch), one appended.
  virtual void notePopped(const BlockPtr& b) = 0;
  virtual void noteAccepted(const BlockPtr& b) = 0;

  // ---- Messages ----

  // REFUSED: a refused-block report's data, from `ip` (a datagram's source) or over the
  // session of `id` (its proven DID; empty for a datagram).
  virtual void handleRefused(brova::ByteView data, std::string_view ip, const std::string& id) = 0;
  // The lower-chain watch: every envelope admitted or found dead for the first time.
  virtual void noteLowerWQ(const UDPMessage& envelope) = 0;
  // An alarm sent straight over a session by `sender`.
  virtual void handleDirectAlarm(const blockchain::ClockBlock& cb, const std::string& sender) = 0;
  virtual void pushAlarm(const blockchain::ClockBlock& alarm) = 0;

  // ---- The round ----

  // Whether a refused-block sync or a self-review waits at the tip (the round's summary).
  virtual HeightFlag refusedAwaiting(uint32_t tip) = 0;
  virtual HeightFlag selfRevAwaiting(uint32_t tip) = 0;
  // The kept-record replay's whole payload for the next label on the latest block; none until
  // it lands.
  virtual std::optional<blockchain::Payload> replayChunkPayload(const BlockPtr& latest) = 0;

  // ---- Clock-block intake ----

  virtual void noteLaterLife(const blockchain::ClockBlock& cb, const BlockPtr& tip) = 0;
  virtual bool noteWinner(const blockchain::ClockBlock& cb, const BlockPtr& tip) = 0;
  virtual bool branchLostNow(const std::string& author, uint32_t h) = 0;
  virtual void noteBranchLost(const std::string& author, uint32_t h) = 0;

  // ---- Syncs ----

  // Lets the self-review cut the chain to its checkpoint first; may lower the target.
  virtual HeightFlag syncReviewPoint(uint32_t target) = 0;
  virtual void selfRevReset(uint32_t h) = 0;
  // The split probe with a peer for a target below the tip, and the look-down that follows.
  virtual SplitProbe probeSplit(const std::string& node, uint32_t target) = 0;
  // `s` is the sync layer that asks.
  virtual brova::Error lookDown(SyncLayer& s, const std::string& node, uint32_t target,
                                std::string_view hint, const Blocks& cached) = 0;
  virtual void followPreferred() = 0;
  virtual void setLifeWant(const std::optional<LifeExpect>& want) = 0;
  // Whether the first block of a later-life sync meets its expectation.
  virtual brova::Error lifeFirstBlock(const BlockPtr& b) = 0;
  // The life a synced block belongs to; -1: a chain forked from ours at height 1.
  virtual int lifeOf(const BlockPtr& b) = 0;
  // A synced block at an occupied height that is not ours: the split handling decides (`s` is
  // the sync layer that asks).
  virtual brova::Error forkOpen(SyncLayer& s, const BlockPtr& b, const std::string& from) = 0;
  // Refused synced blocks: whether our own check refused it before; its note as an ugly
  // block, the refusal of its signer's block at h from the source, the syncs toward its
  // signers, its report, the alarm it sets off (null: none) and that alarm's direct send.
  virtual bool refusedBefore(const BlockPtr& b) = 0;
  virtual void noteRefusedUgly(const BlockPtr& b) = 0;
  virtual void noteSignerRefused(uint32_t h, const std::string& from) = 0;
  virtual void syncSigners(const BlockPtr& b) = 0;
  virtual void reportRefused(const BlockPtr& b, std::string_view why) = 0;
  virtual std::shared_ptr<blockchain::ClockBlock> alarmRefused(const BlockPtr& b) = 0;
  virtual void sendAlarmDirect(const std::string& to,
                               const std::shared_ptr<blockchain::ClockBlock>& alarm) = 0;
};

}  // namespace service
