/*
 * Keeps at most one paycheck in a slot and moves it along once per pass. With an empty slot,
 * sendPayClaims has buildClaim turn evidence and proofs into a signed transaction, store it and
 * send it. With a full slot, the pass either finds the claim paid, drops it as refused, or sends
 * the same transaction again. The slot's lock is held throughout, so outstanding waits for a
 * running pass to end.
 */
#include "service/payload/pay_claims.h"

#include <utility>

#include "blockchain/ledger/ledger_queries.h"
#include "blockchain/ledger/tx_rules.h"
#include "blockchain/model/hash_rules.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
#include "service/net/envelope.h"
#include "service/payload/payload_layer.h"
#include "service/payload/tx_intake.h"
#include "service/rows/register_msgs.h"

namespace service {

PayClaims::PayClaims(PayloadLayer& s, Deps d) : s_(s), d_(std::move(d)) {}

std::optional<blockchain::TX> PayClaims::outstanding() {
  std::lock_guard lock(myClaim_.mu);
  return myClaim_.tx;
}

// Takes no lock itself, as both callers already hold the slot's. The empty ReplayPos marks the
// transaction as live, so packing treats it as new and not as replayed.
void PayClaims::sendClaim(const blockchain::TX& tx) {
  if (willOrganize(s_)) stageTXAt(s_, tx, blockchain::ReplayPos{});
  sendStagedAt(s_, net::types::kTX, brova::json::Encode(tx), "TX", blockchain::ReplayPos{});
}

void PayClaims::sendPayClaims(const blockchain::BlockPtr& latest) {
  if (!latest || !latest->Header || !s_.chain) return;
  std::lock_guard lock(myClaim_.mu);
  if (!myClaim_.tx) return buildClaim(latest);
  const uint32_t L = latest->Head().Height;
  const blockchain::TX& tx = *myClaim_.tx;
  const uint32_t end = blockchain::ClaimEnd(tx);
  // Only the runs count here: a claim of attendance alone counts as landed at once.
  if (std::optional<blockchain::Payee> p = blockchain::PayeeOf(*s_.chain, s_.NodeID());
      p && p->Paid >= end) {
    brova::log::Lvlf5("_PAY_ H:%d paycheck through H_%d landed", L, end);
    // Prunes through the height the ledger reports, which can lie beyond the end of this claim.
    if (d_.pruneEvidence) d_.pruneEvidence(p->Paid);
    myClaim_.tx.reset();
    return;
  }
  if (brova::Error err = blockchain::TXCheckAfter(*s_.chain, {}, {tx}, L + 2)) {
    brova::log::Lvlf5("_PAY_ H:%d paycheck through H_%d dropped: %v", L, end, err);
    // Only empties the slot; a new claim is built at a later pass, not in this one.
    myClaim_.tx.reset();
    return;
  }
  sendClaim(tx);
}

void PayClaims::buildClaim(const blockchain::BlockPtr& latest) {
  blockchain::BlockChain& bc = *s_.chain;
  const uint32_t L = latest->Head().Height;
  const std::string me = s_.NodeID();
  const blockchain::NextClaimOut next =
      blockchain::NextClaim(bc, me, L, blockchain::BlockHash(*latest->Header));
  if (!next.due) return;
  const uint32_t f = next.from;
  const blockchain::EvidenceByHeight ev =
      d_.evidenceFor ? d_.evidenceFor(f, L) : blockchain::EvidenceByHeight{};
  std::vector<blockchain::CellRun> runs = blockchain::EvidenceRuns(bc, me, f, L, ev);
  // The check on L comes before L - 1 is formed, which would wrap around at height 0.
  std::vector<blockchain::Attend> proofs =
      d_.ownProofs && L > 0 ? d_.ownProofs(me, f, L - 1) : std::vector<blockchain::Attend>{};
  const uint32_t end = blockchain::ClaimThrough(runs, proofs);
  if (end == 0) return;
  const uint32_t from = blockchain::ClaimFromOf(bc, me, end);
  brova::Result<blockchain::ClaimWork> work =
      blockchain::ReplayClaim(bc, me, from, end, runs, proofs);
  if (!work) {
    brova::log::Lvlf5("_PAY_ H:%d claim H_%d..H_%d: %v", L, f, L, work.error());
    return;
  }
  if (d_.logCellClaim) d_.logCellClaim(f, L, &*work, ev);
  if (work->Amt == 0 && work->OCs.empty()) return;
  // The aggregate is made from runs, so this has to come before runs is moved into the
  // transaction.
  brova::Result<brova::Bytes> agg =
      d_.runSigs ? d_.runSigs(runs, ev)
                 : brova::Result<brova::Bytes>(brova::Fail(brova::Error::New("no evidence")));
  if (!agg) {
    brova::log::Lvlf5("_PAY_ H:%d claim H_%d..H_%d: %v", L, f, L, agg.error());
    return;
  }
  blockchain::TX tx;
  tx.To = me;
  tx.Balance = work->Amt;
  tx.Runs = std::move(runs);
  tx.OCSig = std::move(*agg);
  tx.Att = std::move(proofs);
  // The hash is what gets signed, so every field except the signature is filled in before this
  // point.
  const common::Hash hash = blockchain::BlockHash(tx);
  const brova::ByteView msg(hash.data(), hash.size());
  brova::Result<brova::Bytes> sig =
      d_.sign ? d_.sign(msg)
      : s_.sign ? s_.sign->Sign(msg)
                : brova::Result<brova::Bytes>(brova::Fail(brova::Error::New("no signer")));
  if (!sig) {
    brova::log::Lvlf5("_PAY_ sign: %v", sig.error());
    return;
  }
  tx.Signature = std::move(*sig);
  // The slot is filled only once signing has succeeded; any earlier return leaves it empty, and
  // the next pass starts over with fresh evidence.
  myClaim_.tx = tx;
  // The amount is printed with eight decimals: 250000000 appears as 2.50000000.
  brova::log::Lvlf5("_PAY_ H:%d claim of %d.%08d for H_%d..H_%d (cell %d heights, %d runs, %d proved)",
                    L, work->Amt / 100000000, work->Amt % 100000000, work->From, work->To,
                    work->Center, tx.Runs.size(), work->DDH.size());
  sendClaim(tx);
}

}  // namespace service
