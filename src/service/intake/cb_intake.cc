#include "service/intake/cb_intake.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "blockchain/model/beauty.h"
#include "blockchain/model/block_time.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/payload_checks.h"
#include "blockchain/registry/registry.h"
#include "blockchain/store/tip.h"
#include "brova/log/log.h"
#include "service/base/helpers.h"
#include "service/base/timing.h"
#include "service/payload/sig_checks.h"
#include "service/relay/cb_forward.h"
#include "service/round/election.h"
#include "service/intake/fork_store.h"
#include "service/round/leap.h"
#include "service/round/verification.h"
#include "service/sync/heard_fulls.h"
#include "service/net/admission.h"
#include "service/net/consensus_records.h"
#include "service/net/message_layer.h"
#include "service/net/round_arrivals.h"
#include "service/round/once_guards.h"
#include "service/round/pool_cleaning.h"
#include "service/intake/intake_layer.h"
#include "service/payload/signed_pool.h"
#include "utils/short_form.h"

namespace service {

namespace {

using blockchain::Block;
using blockchain::BlockPtr;
using blockchain::ClockBlock;
using CBPtr = std::shared_ptr<ClockBlock>;

constexpr int64_t kNsPerSec = 1'000'000'000;

bool SigOK(IntakeLayer& s, const ClockBlock& cb) {
  return !cb.Signature.empty() && cbSigOK(s, cb);
}

void ToReleaseNotes(IntakeLayer& s, const ClockBlock& cb) {
  s.releases->noteRelease(cb);
  s.releases->noteRelSum(cb);
}

void StartSync(IntakeLayer& s, const CBPtr& cb, bool gap) {
  s.Go([&s, cb, gap] { runCBSync(s, cb, gap, gap); });
}

// CBs keeps only the clock blocks of the followed block, and this one once.
void KeepFollowed(IntakeLayer& s, const CBPtr& cb, const common::Hash& blockHash) {
  std::lock_guard lock(s.cbMu);
  s.CBs = cbsOf(s.CBs, blockHash);
  if (!CB_In(s.CBs, cb.get())) s.CBs.push_back(cb);
}

// stamp − now, exact (outside input: no overflow), as whole seconds of its size, and rounded
// to whole seconds (saturating far out).
__int128 Diff(int64_t stamp, int64_t nowNs) { return static_cast<__int128>(stamp) - nowNs; }
int64_t AbsSeconds(__int128 d) {
  d = (d < 0 ? -d : d) / kNsPerSec;
  return d > INT64_MAX ? INT64_MAX : static_cast<int64_t>(d);
}
brova::Duration Rounded(__int128 d) {
  const __int128 half = d >= 0 ? kNsPerSec / 2 : -(kNsPerSec / 2);
  constexpr __int128 kMaxSecs = INT64_MAX / kNsPerSec;
  return std::chrono::seconds(
      static_cast<int64_t>(std::clamp<__int128>((d + half) / kNsPerSec, -kMaxSecs, kMaxSecs)));
}

// "YYYY-MM-DD hh:mm:ss" of a Unix-ns stamp, cut to the second.
std::string StampText(int64_t ns) {
  int64_t secs = ns / kNsPerSec;
  if (ns % kNsPerSec < 0 && secs > INT64_MIN / kNsPerSec) --secs;
  const int64_t cut = secs * kNsPerSec;
  // Near 1970 a stamp in nanoseconds would read as seconds: give the seconds then.
  const bool small = cut >= -blockchain::kMaxSecondsStamp && cut <= blockchain::kMaxSecondsStamp;
  return blockchain::TsShow(small ? secs : cut);
}

}  // namespace

brova::Error handleCB(IntakeLayer& s, const CBPtr& cb, bool again, std::string_view senderIP,
                      const std::string& senderDID) {
  static const brova::Error kNoBlock = brova::Error::New("handleClock: CB without its block");
  if (!cb) return kNoBlock;
  const ClockBlock& c = *cb;
  noteAhead(s, c);
  const std::string sender = c.Header ? c.Header->NodeID : std::string();
  const std::string from = utils::Short(sender);
  const bool whole = c.NewBlock && c.NewBlock->Header && blockchain::BodyOK(c);
  const bool sigOK = whole && SigOK(s, c);
  if (sigOK && blockchain::IsFounder(sender)) ToReleaseNotes(s, c);

  if (!whole) {
    if (s.once.cbNoBodyOnce(from, s.GetLatestBlockHeight())) {
      brova::log::Lvlf5("_CB_ from %s: no block, or not the one its header names — dropped", from);
    }
    return kNoBlock;
  }
  const Block& b = *c.NewBlock;
  const blockchain::BlockHeader& bh = *b.Header;
  const uint32_t h = bh.Height;
  const int64_t stamp = c.Header->Timestamp;
  const std::string self = s.NodeID();

  if (sigOK) noteSeenCB(s, sender, h);
  if (sender != self && c.Header->IsFull) s.heard.noteHeard(s.clock.Now());

  const BlockPtr tip = s.Latest();
  if (!tip) {
    brova::log::Lvlf5(
        "handleClock: latest block is nil (genesis not loaded yet?), dropping cb from %s", from);
    return brova::Error::New("handleClock: latest block is nil");
  }
  const uint32_t tipH = tip->Head().Height;
  const int64_t nowNs = s.netClock.netNow().time_since_epoch().count();
  const __int128 dev = Diff(stamp, nowNs);
  const int64_t age = AbsSeconds(dev);

  if (sigOK && pkFull(s, sender)) {
    s.netClock.noteGlobalTimestamp(sender, h, stamp, bh.Type);
    blockchain::PKNoteCB(sender, h);
    if (c.Header->IsFull && sender != self) noteCBPulse(s, h, sender, s.clock.Now());
    if (h > 0) raiseNetTop(s, h - 1);
    ToReleaseNotes(s, c);
    if (tipH > 0 && !ownH1(s) && !onOurChain(s, c.NewBlock, tip) &&
        !s.isSyncing()) {
      StartSync(s, cb, false);
    }
  }

  if (sigOK && !s.rivals.noteRival(sender, c.NewBlock, tipH) && !again) {
    noteFate(s, "dup");
    return {};
  }

  if (h <= tipH) {
    if (age <= std::chrono::duration_cast<std::chrono::seconds>(
                     timing::Of(timing::kLaterLifeAge)).count()) {
      s.fork->noteLaterLife(c, tip);
    }
    if (!s.fork->noteWinner(c, tip)) noteFate(s, "old");
    return {};
  }

  // Above the tip from here on.
  if (s.netClock.netBased()) {
    const brova::Duration bound = timing::Of(timing::kNetClockBound);
    if (dev > bound.count() || -dev > bound.count()) {
      brova::log::Lvlf5("_UCP_ H:%-6d from %s refused: stamp %s deviates %v from UCP (bound %v)", h,
                        from, StampText(stamp), Rounded(dev), bound);
      noteFate(s, "ucp");
      return {};
    }
  }

  if (static_cast<uint64_t>(h) > static_cast<uint64_t>(tipH) + 1) {
    brova::log::Lvlf5("handleCB_Height_Gap_Sync: LH_%d, RH_%d", tipH, h - 1);
    noteFate(s, "gap");
    if (!s.isSyncing()) StartSync(s, cb, true);
    return {};
  }

  // Exactly one above the tip.
  if (sigOK && actsAsWQM(blockchain::SnapshotWorkerQueue(*s.chain).rows, sender)) {
    const int step = s.timers.step.load();
    if (step >= kStepTime1 && step <= kStepTime3) {
      s.earlyCB.noteEarlyCB(from, stamp);
    } else if (step == kStepLeap && s.messages && s.messages->admission().claimFirstCB()) {
      goThere(s, kStepLeap, from, brova::Duration(0));
    }
  }
  if (c.Signature.empty()) {
    brova::log::Lvlf5("handleClock: cb %s has no signature error H_%d", from, tipH);
    noteFate(s, "nosig");
    return {};
  }
  if (!sigOK) {
    brova::log::Lvlf5("handleClock: cb %s signature invalid: H_%d", from, tipH);
    noteFate(s, "badsig");
    return {};
  }
  if (bh.PrevHash == blockchain::BlockHash(*tip)) {
    if (brova::Error err = headerFits(s, b, *tip)) {
      brova::log::Lvlf5("_HEADER_ H:%-6d from %s refused: %v", h, from, err);
      noteFate(s, "hdr");
      return {};
    }
  }
  s.netClock.noteGlobalTimestamp(sender, h, stamp, bh.Type);
  {
    std::lock_guard lock(s.cbMu);
    if (CB_In(s.CBs, cb.get())) {
      noteFate(s, "dup");
      return {};
    }
  }
  followCB(s, cb, tip, senderIP, senderDID);
  return {};
}

void followCB(IntakeLayer& s, const CBPtr& cb, const BlockPtr& tip, std::string_view senderIP,
              const std::string& senderDID) {
  if (!cb || !cb->NewBlock || !cb->NewBlock->Header || !tip) return;
  const BlockPtr& b = cb->NewBlock;
  const blockchain::BlockHeader& bh = *b->Header;
  const common::Hash blockHash = blockchain::BlockHash(*b);
  const BlockPtr cand = buildBlockFromBest(s, tip);
  if (cand && blockHash == blockchain::BlockHash(*cand)) {
    KeepFollowed(s, cb, blockHash);
    forwardCB(s, cb, senderIP, senderDID);
    return;
  }
  const uint32_t tipH = tip->Head().Height;
  if (bh.PrevHash == blockchain::BlockHash(*tip)) {
    if (cand && !blockchain::GlobalBetter(*b, *cand)) return;
    FinalizedPayload fp;
    fp.Payload = b->Payload;
    fp.PrevHash = bh.PrevHash;
    fp.FinalizerNodeID = bh.NodeID;
    fp.Signature = b->Signature.value_or(brova::Bytes());
    fp.Timestamp = bh.Timestamp;
    bool ran = false;
    const brova::Error err = s.once.verifyOnce(b, tipH, [&]() -> brova::Error {
      ran = true;
      if (bh.Type == 0) return {};
      return verifyFinalized(s, fp);
    });
    if (!err) {
      {
        std::lock_guard lock(s.mu);
        improveFinalizedPoolIfBetter(s, fp);
      }
      forwardCB(s, cb, senderIP, senderDID);
      const int step = s.timers.step.load();
      // A talker (rows 0 to 2) is a worker-queue member.
      if (talks(blockchain::SnapshotWorkerQueue(*s.chain).rows, s.NodeID()) &&
          (step < kStepTime1 || step > kStepTime3)) {
        sendClockMessage(s, b);
      }
      KeepFollowed(s, cb, blockHash);
      return;
    }
    const BlockPtr parent = bh.Height > 0 ? ourBlockAt(s, bh.Height - 1) : nullptr;
    if (!parent || blockchain::BlockHash(*parent) != bh.PrevHash) {
      brova::log::Lvlf5(
          "followCB: remote %s builds on a parent off our chain (deep fork) — syncing, H_%d",
          utils::Short(bh.NodeID), bh.Height);
      logFork(s, *cb, tip);
      StartSync(s, cb, false);
    } else if (ran) {
      brova::log::Lvlf5("improve: remote %s failed verification: %v", utils::Short(bh.NodeID), err);
    }
    return;
  }
  keepForkCB(s, cb, tipH);
  const std::string& sender = cb->Header->NodeID;
  if (s.fork->branchLostNow(sender, tipH) || s.isSyncing()) return;
  logFork(s, *cb, tip);
  StartSync(s, cb, false);
}

brova::Error headerFits(IntakeLayer& s, const Block& b, const Block& parent) {
  if (brova::Error err = blockchain::HeaderFits(b)) return err;
  if (b.Payload) return {};
  // The height spacing counted in the parent stamp's own unit.
  const int64_t want =
      blockchain::TsAddMs(parent.Head().Timestamp, timing::Ms(timing::kHeightSpacing));
  if (b.Head().Timestamp != want) return brova::Error::New("passive stamp not parent + epoch");
  const blockchain::WorkerQueueSnapshot q = blockchain::SnapshotWorkerQueue(*s.chain);
  if (q.rows.empty() || q.rows[0].empty() || q.rows[0][0].PK != b.Head().NodeID) {
    return brova::Error::New("passive NodeID not the WQ[0] center");
  }
  return {};
}

void forwardCB(IntakeLayer& s, const CBPtr& cb, std::string_view senderIP,
               const std::string& senderDID) {
  if (!cb || !s.messages || !s.messages->admission().admitForwardQuota(*cb)) return;
  s.messages->arrivals().cbNoteForward();
  s.Go([&s, cb, ip = std::string(senderIP), did = senderDID] { sendCB(s, cb, ip, did); });
}

void runCBSync(IntakeLayer& s, const CBPtr& cb, bool gap, bool rejoin) {
  if (!cb || !cb->NewBlock || !cb->Header) return;
  const blockchain::BlockHeader& bh = cb->NewBlock->Head();
  const uint32_t target = bh.Height > 0 ? bh.Height - 1 : 0;
  const BlockPtr tip = s.Latest();
  const uint32_t tipH = tip ? tip->Head().Height : 0;
  if (gap) {
    if (tipH >= target || !s.once.triggerOnce(onceGap, target, tipH)) return;
  } else if (!tip || !s.once.triggerOnce(onceSplit, std::min(tipH, bh.Height), tipH)) {
    return;
  }
  std::optional<LifeExpect> life;
  if (!ownH1(s)) life = LifeExpect{bh.Height, blockchain::TsNs(bh.Timestamp), true};
  guardedSyncW(s, cb->Header->NodeID, target, cb->Header->Address, gap, rejoin, life,
                       false);
  if (gap && s.GetLatestBlockHeight() < target) s.once.releaseOnce(onceGap, target);
  // Offered again only when it is now the tip's child: a block that names the tip as its
  // parent at another height would start the same gap sync again, without end.
  const BlockPtr now = s.Latest();
  if (now && bh.PrevHash == blockchain::BlockHash(*now) && bh.Height == now->Head().Height + 1) {
    (void)handleCB(s, cb, true, "", "");
  }
}

}  // namespace service
