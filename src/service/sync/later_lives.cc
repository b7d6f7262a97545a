/*
 * Decides whether a block or message comes from a later start of the chain on the same genesis
 * block, and starts a guarded sync toward its sender if so. Both triggers first compare estimated
 * chain starts, then check hashes and signatures, and only then enter the sender in the asked
 * table they share. The expectation travels with the sync request; once set through setLifeWant,
 * it is consumed by lifeFirstBlock, which relies on lifeOf when this node holds an H_1 of its own.
 */
#include "service/sync/later_lives.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "blockchain/model/block_time.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
#include "service/base/helpers.h"
#include "service/base/timing.h"
#include "service/net/consensus_records.h"
#include "service/net/envelope.h"
#include "service/sync/sync_layer.h"
#include "utils/bls.h"
#include "utils/short_form.h"

namespace service {

namespace {

using blockchain::BlockHash;

// The verifier's result converts to true on failure, hence the negation.
bool Verifies(std::string_view did, const common::Hash& msg, const brova::Bytes& sig) {
  return !utils::VerifyStrofPublic(did, brova::ByteView(msg.data(), msg.size()), sig);
}

// b builds on our genesis block.
bool OnOurGenesis(ServiceCore& s, const blockchain::Block& b) {
  const BlockPtr g = ourBlockAt(s, 0);
  return g && g->Header && BlockHash(*g) == b.Head().PrevHash;
}

}  // namespace

const brova::Error& errNotOurs() {
  static const brova::Error err = brova::Error::New("never followed");
  return err;
}

// Height 1 gives the stamp itself and height 61 gives sixty spacings earlier. Height 0 counts as
// -1, which puts the start one spacing after the stamp.
int64_t chainStartNs(int64_t stamp, uint32_t h) {
  const int64_t spacing = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              timing::Of(timing::kHeightSpacing))
                              .count();
  const int64_t above = h > 0 ? int64_t{h} - 1 : -1;
  return blockchain::TsNs(stamp) - above * spacing;
}

bool blockSigOK(ServiceCore& s, const BlockPtr& b) {
  if (!s.sign || !b || !b->Header || !b->Signature || b->Signature->empty()) return false;
  return Verifies(b->Head().NodeID, BlockHash(*b), *b->Signature);
}

// The same founder must have signed both H_1 blocks: a block by a different founder gives -1 even
// with a valid signature. Without an own H_1 there is nothing to compare with, so the answer is 0.
int lifeOf(ServiceCore& s, const BlockPtr& b) {
  if (!b || !b->Header || b->Head().Height != 1) return 0;
  const BlockPtr own = ownH1(s);
  if (!own) return 0;
  if (BlockHash(*own) == BlockHash(*b)) return 0;
  if (!OnOurGenesis(s, *b) || b->Head().NodeID != own->Head().NodeID) return -1;
  return blockchain::IsFounder(b->Head().NodeID) && blockSigOK(s, b) ? 1 : -1;
}

void removeUnpullableFile() {
  std::error_code ec;
  // The error_code overload reports a failure without throwing, and a file that does not exist
  // simply yields false, so the log line appears only after a real deletion.
  if (std::filesystem::remove(std::filesystem::path(nodeDataDir()) / "unpullable.txt", ec)) {
    brova::log::Lvlf5("_SYNC_ unpullable.txt deleted: the unpullable list is gone");
  }
}

// ---- The expectation of a sync ----

void LaterLives::setLifeWant(const std::optional<LifeExpect>& w) {
  std::lock_guard lock(wantMu_);
  want_ = w;
}

brova::Error LaterLives::lifeFirstBlock(const BlockPtr& b) {
  std::optional<LifeExpect> w;
  {
    std::lock_guard lock(wantMu_);
    // Taking and clearing the slot under one lock means a single block is judged per expectation.
    // Later blocks find it empty and pass at the check below.
    w = std::exchange(want_, std::nullopt);
  }
  if (!w) return {};
  // A null block or one without a header counts as height 0, so the next check refuses it before b
  // is dereferenced.
  const uint32_t h = b && b->Header ? b->Head().Height : 0;
  if (h != 1) return brova::Errorf("%w: not a chain's start (first block H_%d)", errNotOurs(), h);
  // lifeOf answers 0 when there is no own H_1, so the genesis, founder and signature checks are
  // made here directly.
  if (!ownH1(s_)) {
    if (!OnOurGenesis(s_, *b) || !blockchain::IsFounder(b->Head().NodeID) || !blockSigOK(s_, b)) {
      return brova::Errorf("%w: its H_1 is not our founders'", errNotOurs());
    }
    return {};
  }
  // Our own H_1 gives 0 and is refused as well: an expecting sync must bring a different life.
  if (lifeOf(s_, b) != 1) return brova::Errorf("%w: not a later life of our founders", errNotOurs());
  return {};
}

// ---- The triggers ----

bool LaterLives::FirstAsk(const std::string& node) {
  const brova::Time now = s_.clock.Now();
  const brova::Duration window = timing::Of(timing::kLifeAskWindow);
  std::lock_guard lock(askedMu_);
  // Expired entries go first, so a successful emplace alone means the node may be asked. A refused
  // emplace leaves the old time in place, so repeated messages do not lengthen the wait. One lock
  // covers both steps, so two tasks cannot both get true for a node.
  std::erase_if(asked_, [&](const auto& e) { return now - e.second >= window; });
  return asked_.emplace(node, now).second;
}

bool LaterLives::StartedLater(int64_t stamp, uint32_t h, const BlockPtr& latest,
                              int64_t& diff) const {
  // With equal stamps, our tip at 200 and the other block at 80, the other chain started 120
  // spacings later. A positive diff means it is the younger one.
  diff = chainStartNs(stamp, h) - chainStartNs(latest->Head().Timestamp, latest->Head().Height);
  const int64_t gap = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          timing::Of(timing::kLaterLifeGap))
                          .count();
  return diff >= gap;
}

void LaterLives::noteLaterLife(const blockchain::ClockBlock& cb, const BlockPtr& latest) {
  const BlockPtr& nb = cb.NewBlock;
  if (!cb.Header || !nb || !nb->Header || !latest || !latest->Header) return;
  const uint32_t h = nb->Head().Height;
  if (h == 0 || latest->Head().Height < 2) return;
  int64_t diff = 0;
  if (!StartedLater(cb.Header->Timestamp, h, latest, diff)) return;
  // Only a whole, signed clock block spends its sender's hour: a copy naming the sender
  // without its signature must not hold the sender's request back.
  if (cb.Header->Height != h || BlockHash(*nb) != cb.Header->NewBlockHash) return;
  const std::string& sender = cb.Header->NodeID;
  brova::Result<common::Hash> cbHash = BlockHash(cb);
  if (!cbHash || cb.Signature.empty() || !Verifies(sender, *cbHash, cb.Signature)) return;
  if (!FirstAsk(sender)) return;
  brova::log::Lvlf5(
      "_LIFE_ H:%d %s's CB H_%d implies a chain started %.0f min after ours — asking it",
      latest->Head().Height, utils::Short(sender), h, static_cast<double>(diff) / 60e9);
  const std::string hint = cb.Header->Address;
  const int64_t ts = nb->Head().Timestamp;
  runLifeSync(sender, h, ts, hint);
}

void LaterLives::noteLowerWQ(const UDPMessage& m) {
  if (m.Type != net::types::kSigned) return;
  const std::string author = net::authorOf(m);
  if (author.empty() || author == s_.NodeID()) return;
  const BlockPtr latest = s_.Latest();
  // Widening to 64 bits keeps the sum from wrapping on a huge received height. For a message at
  // height 100, a tip of 159 returns here and 160 goes on.
  if (!latest || !latest->Header || uint64_t{latest->Head().Height} < uint64_t{m.Height} + 60 ||
      !s_.actsAsWQM()) {
    return;
  }
  brova::Result<net::FinalizedPayload> fp =
      brova::json::Decode<net::FinalizedPayload>(m.Data.text());
  if (!fp || !fp->Payload || fp->FinalizerNodeID.empty() || fp->Signature.empty() || !s_.sign) {
    return;
  }
  const blockchain::Payload& p = *fp->Payload;
  int64_t diff = 0;
  if (!StartedLater(fp->Timestamp, p.Height, latest, diff)) return;
  // The hash is recomputed from the payload's content, so a payload that does not match its stated
  // hash stops here.
  brova::Result<common::Hash> ph = blockchain::PayloadHash(p);
  if (!ph || *ph != p.Hash) return;
  // The finalizer's signature covers a block header, not the payload, so the header for the next
  // height is rebuilt from the payload and the envelope's fields. A changed timestamp or previous
  // hash makes the check fail.
  brova::Result<blockchain::BlockHeader> header = blockchain::ActiveHeader(
      p.Height + 1, p, fp->FinalizerNodeID, fp->Timestamp, fp->PrevHash);
  if (!header || !Verifies(fp->FinalizerNodeID, BlockHash(*header), fp->Signature)) return;
  if (!FirstAsk(fp->FinalizerNodeID)) return;
  brova::log::Lvlf5(
      "_LIFE_ H:%d a WQM here and in a lower chain's WQ (SIGNED H_%d by %s) — asking it",
      latest->Head().Height, p.Height, utils::Short(fp->FinalizerNodeID));
  // No address is taken from this message, so the hint stays empty.
  runLifeSync(fp->FinalizerNodeID, p.Height, fp->Timestamp, "");
}

void LaterLives::runLifeSync(const std::string& target, uint32_t h, int64_t ts,
                             const std::string& hint) {
  start_.startGuarded(GuardedAsk{target, h, hint, LifeExpect{h, ts, false}, /*winner=*/false});
}

}  // namespace service
