/*
 * Carries out the three payload roles of a round, each starting from the tip and doing nothing
 * unless playsRow confirms this node's row. freezeOrganize stores a packed payload in ddFrozen,
 * commitPayload picks it up by label one tip later, and commitAndSend commits it and passes it to
 * orgTake. signAndSend takes the held payload for the tip's label, or builds a substitute, has
 * signPayload sign a header over it, and puts the record into the finalized pool before sending
 * it.
 */
#include "service/round/roles.h"

#include <chrono>
#include <string>
#include <utility>

#include "blockchain/ledger/name_history.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/payload_checks.h"
#include "blockchain/registry/registry.h"
#include "blockchain/rules/proofs.h"
#include "blockchain/store/tip.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "service/base/helpers.h"
#include "service/base/timing.h"
#include "service/net/consensus_records.h"
#include "service/net/message_layer.h"
#include "service/payload/packing.h"
#include "service/round/round_layer.h"
#include "service/payload/signed_pool.h"
#include "utils/short_form.h"

namespace service {
namespace {

using blockchain::Payload;
using utils::Short;

// The first n bytes of a hash, for "%x".
brova::Bytes Head(const common::Hash& h, size_t n) {
  return brova::Bytes(h.begin(), h.begin() + n);
}

// The six results of packing, from `from` into `to`.
void CopyPacked(const Payload& from, Payload& to) {
  // Height, stamp and hash are left alone; they belong to the payload being committed, not to the
  // frozen one.
  to.Nodes = from.Nodes;
  to.Attrs = from.Attrs;
  to.TXs = from.TXs;
  to.Names = from.Names;
  to.Replay = from.Replay;
  to.Hist = from.Hist;
}

}  // namespace

void freezeOrganize(RoundLayer& s, const blockchain::BlockPtr& tip) {
  if (!tip || !playsRow(s, 2)) return;
  // With tip 10 the label is 12. The committer finds it at tip 11, where it asks for tip + 1.
  const uint32_t label = tip->Head().Height + 2;
  // What this node froze for the label before is not yet in a block: not packed again.
  std::vector<blockchain::TX> ahead;
  {
    std::lock_guard lock(s.ddFrozen.mu);
    // An entry without a payload counts too, so a packing that gave nothing is not tried again for
    // this label.
    if (s.ddFrozen.byLabel.contains(label)) return;
    if (const auto it = s.ddFrozen.byLabel.find(label - 1);
        it != s.ddFrozen.byLabel.end() && it->second) {
      ahead = it->second->TXs;
      ahead.insert(ahead.end(), it->second->Names.begin(), it->second->Names.end());
    }
  }
  // Packing takes time: outside the lock, and the first of two racing freezes stays.
  std::optional<Payload> packed = packOrganize(s, tip, ahead);
  std::lock_guard lock(s.ddFrozen.mu);
  // Checked again because the lock was released for the packing: another freeze may have stored
  // this label meanwhile, and its result must not be replaced.
  if (s.ddFrozen.byLabel.contains(label)) return;
  // For label 12 this erases everything below 11 and keeps 11, which a node that is also the
  // committer still reads in this round.
  s.ddFrozen.byLabel.erase(s.ddFrozen.byLabel.begin(), s.ddFrozen.byLabel.lower_bound(label - 1));
  s.ddFrozen.byLabel.emplace(label, std::move(packed));
}

int64_t commitStamp(int64_t baseNs) {
  // A base of 5.6 ms becomes 60005.6 ms, plus half a millisecond 60006.1, cut to 60006 ms. Below
  // zero plain division would cut towards zero, so t = -1 is shifted first and gives -1 ms, not 0.
  constexpr int64_t kMs = 1'000'000;
  const int64_t spacing = std::chrono::nanoseconds(timing::Of(timing::kHeightSpacing)).count();
  const int64_t t = baseNs + spacing + kMs / 2;
  // Floor to the millisecond, also for a (nonsensical) stamp before 1970.
  return (t >= 0 ? t / kMs : (t - kMs + 1) / kMs) * kMs;
}

Payload commitPayload(RoundLayer& s, const blockchain::BlockPtr& tip) {
  Payload p;
  p.Height = tip->Head().Height + 1;
  {
    std::lock_guard lock(s.ddFrozen.mu);
    // Only a missing label is logged. A label frozen without a payload passes silently, and in
    // both cases the payload goes on with its packed sections empty.
    if (const auto it = s.ddFrozen.byLabel.find(p.Height); it != s.ddFrozen.byLabel.end()) {
      if (it->second) CopyPacked(*it->second, p);
    } else {
      brova::log::Lvlf5("_ORGANIZE_ H:%d no organization packed for this label (DD-sigs only)",
                        p.Height);
    }
  }
  int64_t base = s.netClock.consensusNTP(blockchain::BlockHash(*tip));
  // Zero stands for "no consensus time for this tip"; the local start of Time_2 takes its place,
  // so the stamp does not fall near 1970.
  if (base == 0) base = s.t2StartNs.load();
  p.Timestamp = commitStamp(base);
  return p;
}

void commitAndSend(RoundLayer& s, const blockchain::BlockPtr& tip) {
  if (!tip || !playsRow(s, 1)) return;
  Payload p = commitPayload(s, tip);
  // Any error here or in the commit ends the turn with a log line, and adoption receives nothing.
  // Both steps work on p itself, so it is moved into shared ownership only after them.
  if (brova::Error err = blockchain::Sections(&p, blockchain::Requester(*s.chain))) {
    brova::log::Lvlf5("_SECTION_ H:%d committer: own payload not sent: %v | %s",
                      tip->Head().Height + 1, err, cpoolContent(&p));
    return;
  }
  if (brova::Error err = commitOrganized(s, p, s.NodeID(), blockchain::BlockHash(*tip))) {
    brova::log::Lvlf5("committer: %v", err);
    return;
  }
  orgTake(s, std::make_shared<Payload>(std::move(p)), true, "");
}

Payload genesisRowPayload(RoundLayer& s, const blockchain::BlockPtr&) {
  // The registry's row of the genesis node; the genesis block's own when it cannot be read.
  blockchain::NodePtr row;
  // Without a chain or on a failed lookup row stays null, and the first row of the genesis block
  // is used. That block must have one, since at(0) throws otherwise.
  if (s.chain) {
    brova::Result<blockchain::NodePtr> got =
        blockchain::GetPKById(*s.chain, blockchain::Genesis_NodeID());
    if (got) row = *got;
  }
  Payload p;
  p.Height = 0;
  if (row) {
    p.Nodes.push_back(*row);
  } else {
    const blockchain::BlockPtr g = s.genesis ? s.genesis : blockchain::GetGenesisBlock();
    p.Nodes.push_back(g->Payload->Nodes.at(0));
  }
  p.Attrs = {blockchain::Attr::UPDATE};
  if (brova::Result<common::Hash> h = blockchain::PayloadHash(p)) p.Hash = *h;
  return p;
}

void signAndSend(RoundLayer& s, const blockchain::BlockPtr& tip) {
  if (!tip || !playsRow(s, 0)) return;
  const std::string self = s.NodeID();
  const uint32_t h = tip->Head().Height;
  const common::Hash tipHash = blockchain::BlockHash(*tip);

  std::shared_ptr<Payload> payload;
  // At tip 0 nothing can have been adopted yet, so the genesis row is committed and signed. A
  // failed commit ends the turn here, unlike the later heights, which fall back to an empty
  // payload.
  if (h == 0) {
    payload = std::make_shared<Payload>(genesisRowPayload(s, tip));
    if (brova::Error err = commitOrganized(s, *payload, self, tipHash)) {
      brova::log::Lvlf5("genesis signer: %v", err);
      return;
    }
    brova::log::Lvl5("Genesis signer: signing genesis's own row at height 0");
  } else {
    // The order of choice is the held payload, then this node's own, then an empty one with only
    // height and hash, so a signer at these heights has something to sign. graduate runs before
    // the null check and may be given null.
    payload = orgHeld(s, h);
    graduate(s, tip, payload);
    if (!payload) payload = ownOrganized(s, tip);
    if (!payload) {
      brova::log::Lvlf5(
          "_NOOWNPAYLOAD_ H:%d %s signs without its own dd-sig: ownOrganized failed — WQ rows "
          "disagree",
          h + 1, Short(self));
      payload = std::make_shared<Payload>();
      payload->Height = h;
      if (brova::Result<common::Hash> ph = blockchain::PayloadHash(*payload)) payload->Hash = *ph;
    }
  }

  // The held payload is shared with the adoption pool: hash and sign a copy.
  auto copy = std::make_shared<Payload>(*payload);
  brova::Result<common::Hash> ph = blockchain::PayloadHash(*copy);
  if (!ph) {
    brova::log::Lvlf5("signer failed: %v", ph.error());
    return;
  }
  copy->Hash = *ph;
  // With tip 10 the payload has label 10, but the signed header is for block 11 on the hash of
  // block 10. The copy's hash must be set before, as the header is built from the copy.
  brova::Result<FinalizedPayload> record = signPayload(s, copy, h + 1, tipHash);
  if (!record) {
    brova::log::Lvlf5("signer failed: %v", record.error());
    return;
  }

  size_t holding = 0;
  {
    std::lock_guard lock(s.mu);
    for (const auto& [committer, list] : s.committedPool) {
      // Adds 1 for each payload with the signed label; null entries add nothing. The count serves
      // only the log line below.
      for (const auto& p : list) holding += p && p->Height == copy->Height;
    }
  }
  brova::log::Lvlf5("_PICK_ H:%d signer %s signed %x (committer %s, msgs %d) holding %d committed",
                    copy->Height, Short(self), Head(copy->Hash, 4), Short(copy->CommitterID),
                    copy->Nodes.size() + copy->TXs.size() + copy->Names.size(), holding);
  {
    std::lock_guard lock(s.mu);
    improveFinalizedPoolIfBetter(s, *record);
  }
  // Sent outside mu: the lap relay takes it from here.
  if (s.messages) s.messages->dispatch().sendToVerifiers(*record);
}

brova::Result<FinalizedPayload> signPayload(RoundLayer& s, const std::shared_ptr<Payload>& payload,
                                            uint32_t height, const common::Hash& prev) {
  FinalizedPayload r;
  r.PrevHash = prev;
  r.FinalizerNodeID = s.NodeID();
  // Not an error: the caller gets a record with just the previous hash and this node's ID.
  if (!payload) return r;
  int64_t ts = payload->Timestamp;
  if (ts == 0) ts = s.t2StartNs.load();
  // The stamp in the header is the one stored in the record below. If the two differed, a header
  // rebuilt from the record would hash differently and the signature would not fit it.
  brova::Result<blockchain::BlockHeader> header =
      blockchain::ActiveHeader(height, *payload, r.FinalizerNodeID, ts, prev);
  if (!header) return brova::Fail(header.error());
  const common::Hash hash = blockchain::BlockHash(*header);
  // Starts out as a failure, so a node without a key leaves through the same error path as a
  // failed signing.
  brova::Result<brova::Bytes> sig = brova::Fail(brova::Error::New("this node has no BLS key"));
  if (s.sign) sig = s.sign->Sign(brova::ByteView(hash.data(), hash.size()));
  if (!sig) {
    brova::log::Lvlf5("signPayload: sign failed: %v", sig.error());
    return brova::Fail(brova::Errorf("sign failed: %w", sig.error()));
  }
  r.Payload = payload;
  r.Signature = std::move(*sig);
  r.Timestamp = ts;
  return r;
}

std::shared_ptr<Payload> ownOrganized(RoundLayer& s, const blockchain::BlockPtr& tip) {
  if (!tip) return nullptr;
  const uint32_t h = tip->Head().Height;
  // Keeps the h - 2 below from wrapping at heights 0 and 1; the lowest tip served is 2, whose
  // proof is over height 0.
  if (h <= 1) return nullptr;
  const blockchain::BlockPtr parent = ourBlockAt(s, h - 1);
  if (!parent || !parent->Header || blockchain::BlockHash(*parent) != tip->Head().PrevHash) {
    return nullptr;  // the tip is not on the stored chain
  }
  brova::Result<DIDs> row = committerRow(s, h);
  if (!row) return nullptr;

  const std::string self = s.NodeID();
  auto p = std::make_shared<Payload>();
  p->Height = h;
  // For tip 10 the row is that of label 10, the attendance proof is over height 8, and the commit
  // further down uses the hash of block 9. A false result from addOwnOrgSig only skips the log
  // line; the commit is tried all the same.
  const common::Hash hc = blockchain::HC(h - 2, *row);
  if (addOwnOrgSig(s, h, *row, h - 2, hc)) {
    brova::log::Lvlf5("_OWNORGANIZED_ H:%d %s proved its own attendance over H_%d", h, Short(self),
                      h - 2);
  }
  // Committed on the parent of this round: the round in which this node was committer.
  if (brova::Error err = commitOrganized(s, *p, self, tip->Head().PrevHash)) {
    brova::log::Lvlf5("own committed H_%d: %v", h, err);
    return nullptr;
  }
  brova::log::Lvlf5("_OWNORGANIZED_ H:%d %s committed its own payload (its committer turn missed)",
                    h, Short(self));
  return p;
}

}  // namespace service
