// Pay claims: the node's side of being paid for staying online. When the ledger says a claim
// is due, the pass turns the connectors' co-signatures (the online evidence) into runs of
// heights, adds the node's own attendance proofs, has the ledger value the claim, signs the
// paycheck and sends it to the organizers of the coming block. One claim stays outstanding,
// resent at every pass, until the chain shows it paid (its evidence is then pruned) or the
// ledger refuses it (it is then forgotten; the evidence stays for the next one).
//
// The slot lives for the process only: after a restart the node builds its claim again when
// it is due.
//
// Thread safety: passes come from the sending routine's timer task and never overlap; the
// slot's lock is held for the whole pass, the ledger, the evidence file and the network send
// included. Nothing called under it takes the transfer queue's lock. Deps' functions are
// called with it held.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/ledger/paycheck.h"
#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "service/core/forward.h"

namespace service {

class PayClaims {
 public:
  struct Deps {
    // The evidence of heights f..to, the connectors' aggregate over runs, the pruning at or
    // below the paid height, and the claim's cell line (Online evidence, cell lines).
    std::function<blockchain::EvidenceByHeight(uint32_t f, uint32_t to)> evidenceFor;
    std::function<brova::Result<brova::Bytes>(const std::vector<blockchain::CellRun>& runs,
                                              const blockchain::EvidenceByHeight& ev)>
        runSigs;
    std::function<void(uint32_t paid)> pruneEvidence;
    std::function<void(uint32_t f, uint32_t to, const blockchain::ClaimWork* work,
                       const blockchain::EvidenceByHeight& ev)>
        logCellClaim;
    // The node's own attendance proofs whose height + 3 lies in from..to (the round's pool);
    // none when not given.
    std::function<std::vector<blockchain::Attend>(const std::string& did, uint32_t from,
                                                  uint32_t to)>
        ownProofs;
    // Signs a paycheck's hash; the node's signer when not given.
    std::function<brova::Result<brova::Bytes>(brova::ByteView msg)> sign;
  };
  // The service outlives this object's calls.
  PayClaims(PayloadLayer& s, Deps d);

  // One pass of the claim with the latest block.
  void sendPayClaims(const blockchain::BlockPtr& latest);
  // Puts a paycheck on the wire: into the own pending pool when this node organizes the coming
  // block, then to the block's organizers.
  void sendClaim(const blockchain::TX& tx);

  // The outstanding claim, if any.
  std::optional<blockchain::TX> outstanding();

 private:
  // The caller holds the slot's lock.
  void buildClaim(const blockchain::BlockPtr& latest);

  PayloadLayer& s_;
  const Deps d_;
  // The claim slot (myClaim).
  struct Slot {
    std::mutex mu;
    std::optional<blockchain::TX> tx;  // guarded by mu
  } myClaim_;
};

}  // namespace service
