#include "service/sync/sync_gate.h"

#include <memory>
#include <utility>

#include "blockchain/chain/chain_append.h"
#include "blockchain/chain/chain_remove.h"
#include "blockchain/chain/fork_choice.h"
#include "blockchain/handle/registries.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/block_read.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "service/base/timing.h"
#include "service/peers/mesh_map.h"
#include "service/sync/sync_layer.h"
#include "service/round/verification.h"

namespace service {

namespace {

// The worker queue for the tip as it now stands; a failed draw leaves the queue as it was,
// and the check that follows refuses what that queue does not admit.
void RebuildQueue(SyncLayer& s) {
  if (brova::Error err = blockchain::WQRebuilt(*s.chain)) {
    brova::log::Lvlf5("applyReal: %v", err);
  }
}

// The refusal of a block that failed the check on tip c: the notes of subsystem 6, the count
// of the stuck memory, the rollback to the height below the block and the direct alarm.
brova::Error Refused(SyncLayer& s, const blockchain::BlockPtr& b, const blockchain::BlockPtr& c,
                     const std::string& from) {
  const uint32_t h = b->Head().Height;
  if (b->Head().PrevHash == blockchain::BlockHash(*c)) {
    s.fork->noteRefusedUgly(b);
    s.fork->noteSignerRefused(h, from);
    s.fork->syncSigners(b);
  }
  s.fork->reportRefused(b, stuckWhy(s));
  noteReject(s, h, from);
  if (blockchain::RollbackTo(*s.chain, h - 1)) {
    meshDrop(s);
    RebuildQueue(s);
  }
  if (std::shared_ptr<blockchain::ClockBlock> alarm = s.fork->alarmRefused(b)) {
    // The refusal returns at once; the alarm goes out on a task of its own.
    s.Go([&s, from, alarm] { s.fork->sendAlarmDirect(from, alarm); });
  }
  return brova::Errorf("sync block rejected at H_%d: %s", h, stuckWhy(s));
}

}  // namespace

const brova::Error& ErrBlockExists() {
  static const brova::Error err = brova::Error::New("block already exists");
  return err;
}

// ---- The stuck memory and the last failed run ----

void Stall::note(std::string text) {
  std::lock_guard lock(mu_);
  err_ = std::move(text);
}

std::string Stall::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void noteReject(SyncLayer& s, uint32_t h, const std::string& peer) {
  s.stuck.noteReject(h, peer, s.clock.Mono());
}

bool stuckHold(SyncLayer& s, uint32_t target) {
  return s.stuck.hold(target, s.clock.Mono(), timing::Of(timing::kStuckHold));
}

void noteSyncErr(SyncLayer& s, std::string_view text) { s.stall.note(std::string(text)); }

// ---- The gate ----

brova::Error applySyncedBlock(SyncLayer& s, const blockchain::BlockPtr& b, const std::string& from,
                              const utils::VerifiedSigs* known) {
  if (!b || !b->Header) return brova::Error::New("applySyncedBlock: no block");
  const uint32_t h = b->Head().Height;
  if (blockchain::NoDB.load() || !s.chain) {
    return brova::Errorf("H_%d: a DB-less client writes no downloaded block", h);
  }
  const HeightFlag point = s.fork->syncReviewPoint(h);
  if (!point.ok || point.h < h) {
    return brova::Errorf(
        "H_%d above the checkpoint H_%d: the pre-sync review is unsuccessful — the syncing point "
        "is the checkpoint",
        h, point.h);
  }
  if (s.fork->refusedBefore(b)) {
    s.fork->noteSignerRefused(h, from);
    return brova::Errorf("H_%d refused before by our own check: not taken again", h);
  }
  if (const blockchain::BlockPtr tip = s.Latest(); tip && tip->Head().Height >= h) {
    const blockchain::BlockPtr ours = blockchain::Read_Height(*s.chain, h);
    if (ours && ours->Header && blockchain::BlockHash(*ours) == blockchain::BlockHash(*b)) {
      return ErrBlockExists();
    }
    return s.fork->forkOpen(s, b, from);
  }
  return applyReal(s, b, from, known);
}

brova::Error applyReal(SyncLayer& s, const blockchain::BlockPtr& b, const std::string& from,
                       const utils::VerifiedSigs* known) {
  if (!b || !b->Header) return brova::Error::New("applyReal: no block");
  if (blockchain::NoDB.load() || !s.chain) {
    return brova::Errorf("H_%d: a DB-less client writes no downloaded block", b->Head().Height);
  }
  const uint32_t h = b->Head().Height;
  const uint32_t before = s.GetLatestBlockHeight();
  if (brova::Error err = blockchain::ProcessBlock(*s.chain, b)) {
    if (err.Is(blockchain::ErrOursMoreBeautiful())) return err;
    return brova::Errorf("block H=%d not admissible: %w", h, err);
  }
  if (s.GetLatestBlockHeight() < before) meshDrop(s);
  RebuildQueue(s);

  const blockchain::BlockPtr c = s.Latest();
  if (!c || uint64_t{h} != uint64_t{c->Head().Height} + 1) {
    return brova::Errorf("ProcessBlock left latest at %d for H=%d", c ? c->Head().Height : 0, h);
  }
  if (VerifySyncedBlock(s, b, c, known)) {
    // Synced blocks come in runs: their state commits are synced together when the run ends.
    if (!blockchain::Append_Grouped(*s.chain, b)) {
      return brova::Errorf("Append_Block refused H_%d", h);
    }
    meshApply(s, b);
    return {};
  }
  return Refused(s, b, c, from);
}

GroupOutcome applySyncedGroup(SyncLayer& s, std::span<const blockchain::BlockPtr> blocks,
                              const std::string& from) {
  GroupOutcome out;
  utils::VerifiedSigs known;
  if (blocks.size() > 1) verifyGroupSigs(s, blocks, known);
  for (const blockchain::BlockPtr& b : blocks) {
    brova::Error err = applySyncedBlock(s, b, from, &known);
    if (err && !err.Is(ErrBlockExists())) {
      out.err = std::move(err);
      break;
    }
    if (!err) out.applied = true;
    ++out.taken;
  }
  return out;
}

}  // namespace service
