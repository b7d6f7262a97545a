// Paychecks: when a node's pay is due and from which height it may claim, the runs of heights
// that its connectors (OCs) co-signed, and the recomputation of a claim's work from the chain:
// the pay per height with its halvings, the OCs' shares, the fee share that attendance earns
// and the check of the OCs' aggregate co-signature.
//
// Everything is computed from the claim and the chain as this node holds it, so nodes that
// hold the same chain compute the same work. Nothing here keeps state or takes a lock of its
// own; the chain reads take theirs, so every function may be called from any task. DIDs are
// compared in their canonical text, so a claim earns the same however its DIDs are written
// (and one DID is never counted as two).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/ledger/tx_rules.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "common/hash.h"

namespace blockchain {

// ---- The pay table ----

// Pay per height before any halving: 0.01 coin.
inline constexpr uint64_t kPayUnit = 1'000'000;
// Heights between halvings: 1461 days.
inline constexpr uint32_t kHalvingDays = 1461;
uint32_t HalvingPeriod();
// What a full server earns per height against a client, as a centre and as an OC.
inline constexpr uint64_t kFullFactor = 10;
// The modulus of the per-node pay delay, and how far a claim reaches behind the paycheck gap:
// one day of heights.
uint32_t PayReach();
// The most runs one claim may carry; bounds the co-signature check.
inline constexpr size_t kMaxRuns = 1024;
// An attendance proof for height H pays height H + kAttendLag.
inline constexpr uint32_t kAttendLag = 3;

// The pay per height at h: kPayUnit halved once per HalvingPeriod(), 0 once nothing is left.
uint64_t UnitAt(uint32_t h);

// ---- When a claim is due ----

// The per-node delay (0..1439) that spreads claims over heights: the first 8 bytes of
// SHA-256(pk) XOR the first 8 bytes of hash, big-endian, mod PayReach().
uint32_t payDelay(std::string_view pk, const common::Hash& hash);

// The first height a claim ending at h may claim: after the paid height, but never more than
// PaycheckGap(h) + PayReach() heights before h.
uint32_t claimFrom(BlockChain& bc, const Payee& payee, uint32_t h);
// claimFrom of the DID's payee record; 0 for a DID without one.
uint32_t ClaimFromOf(BlockChain& bc, std::string_view pk, uint32_t end);

struct NextClaimOut {
  uint32_t from = 0;
  bool due = false;
};
// Where the next claim of pk starts and whether it is due at `latest`, whose block hash is
// `hash`. Never due in phone mode or without a payee record.
NextClaimOut NextClaim(BlockChain& bc, std::string_view pk, uint32_t latest,
                       const common::Hash& hash);

// ---- Runs from the claimant's evidence ----

// The co-signatures a centre keeps, by height.
using EvidenceByHeight = std::map<uint32_t, std::vector<Evidence>>;

// The runs from..to that the evidence supports: a co-signature counts when it signs the
// chain's block at its height and comes from another DID of the centre's column there. An OC
// that misses a height starts a new run when it returns. Stops at the first missing block.
std::vector<CellRun> EvidenceRuns(BlockChain& bc, std::string_view pk, uint32_t from, uint32_t to,
                                  const EvidenceByHeight& evidence);

// ---- The work of a claim ----

// The header hashes of the blocks at from, from + 1, ... as one replay read them, so that the
// co-signature check of the same claim need not read those blocks again.
struct ClaimBlocks {
  uint32_t from = 0;
  std::vector<common::Hash> hashes;
};

// Recomputes the work of pk's claim over from..to from its runs and attendance proofs; the
// first fault refuses the claim. When `read` is given and the claim passes, it holds the
// hashes of the blocks from..to.
brova::Result<ClaimWork> ReplayClaim(BlockChain& bc, std::string_view pk, uint32_t from,
                                     uint32_t to, const std::vector<CellRun>& runs,
                                     const std::vector<Attend>& att, ClaimBlocks* read = nullptr);

// Each OC's share at `unit` per height (kFullFactor for a full server's current row); the
// shares of one OC's runs add up.
std::map<std::string, uint64_t> runOCCoins(BlockChain& bc, const std::vector<CellRun>& runs,
                                           uint64_t unit);

// The name fees registered in the block at h divided among the organizer row of h - 1
// (rounded down; the rest is paid to no one). 0 whenever something is missing.
uint64_t NameFeeShare(BlockChain& bc, uint32_t h);

// ---- The co-signature ----

// What an OC signs for a centre at h: SHA-256 of "cell", h (4 bytes little-endian), the
// header hash of the chain's block at h and the two DID texts, nothing between them.
common::Hash CellMsg(uint32_t h, std::string_view centre, std::string_view oc,
                     const common::Hash& hash);

// The (OC, cell message) pairs of the runs, one per OC and height, in run order.
struct CellPairs {
  std::vector<std::string> ocs;
  std::vector<Bytes> msgs;
};
// Heights in `known` take their hash from it; the others are read from the chain.
brova::Result<CellPairs> cellPairs(BlockChain& bc, std::string_view pk,
                                   const std::vector<CellRun>& runs,
                                   const ClaimBlocks* known = nullptr);

// Checks sig as the OCs' aggregate signature over the cell messages of the runs: one
// multi-pairing for the whole claim, each OC's key decoded once. No runs pass only with an
// empty sig. `known` as for cellPairs: what the claim's replay read.
brova::Error CellSigCheck(BlockChain& bc, std::string_view pk, const std::vector<CellRun>& runs,
                          ByteView sig, const ClaimBlocks* known = nullptr);

}  // namespace blockchain
