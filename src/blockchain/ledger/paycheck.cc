/*
 * Turns heights co-signed by connectors into pay and recomputes that pay from the chain. For a
 * claimant, NextClaim gives the starting height and whether the claim is due, and EvidenceRuns
 * folds kept co-signatures into runs. For a checker, ReplayClaim tests the runs against the
 * centre's column block by block and prices them, then CellSigCheck verifies the aggregate
 * signature, reusing the block hashes that the replay left in ClaimBlocks. Both sides follow the
 * column through ColumnBefore and TakeColumn in the same order, so they agree on who counts at a
 * height.
 */
#include "blockchain/ledger/paycheck.h"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "blockchain/ledger/ledger_queries.h"
#include "blockchain/model/network_data.h"
#include "blockchain/model/column_entry.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/registry.h"
#include "blockchain/registry/registry_did.h"
#include "blockchain/rules/population.h"
#include "blockchain/rules/proofs.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/block_read.h"
#include "brova/base/format.h"
#include "utils/bls.h"

namespace blockchain {

namespace {

brova::Error NotOnChain(uint32_t h) { return brova::Errorf("H_%d not on the chain", h); }

// The canonical DIDs of a column's entries.
std::unordered_set<std::string> ColumnIDs(const std::optional<std::vector<std::string>>& col) {
  std::unordered_set<std::string> ids;
  if (col) {
    for (const std::string& entry : *col) ids.insert(RegistryDID(ColEntryID(entry)));
  }
  return ids;
}

// The centre's column as its row stood at from - 1; none before genesis or without a row.
std::unordered_set<std::string> ColumnBefore(BlockChain& bc, std::string_view pk, uint32_t from) {
  // Without this guard from - 1 would wrap to 4294967295 and ask for the newest state instead of
  // none.
  if (from == 0) return {};
  brova::Result<NodePtr> row = pkAsOf(bc, pk, from - 1);
  if (!row || *row == nullptr) return {};
  return ColumnIDs((*row)->Connectors);
}

// Replaces col by the last row of pk that the block carries; true when it did.
bool TakeColumn(const Block& b, std::string_view pk, std::unordered_set<std::string>& col) {
  if (!b.Payload) return false;
  const Node* last = nullptr;
  for (const Node& row : b.Payload->Nodes) {
    // The scan goes on after a match because a later row of the same DID in the block replaces an
    // earlier one. pk must already be canonical, since only the row's ID is converted here.
    if (RegistryDID(row.ID) == pk) last = &row;
  }
  if (last == nullptr) return false;
  col = ColumnIDs(last->Connectors);
  return true;
}

uint64_t Factor(bool full) { return full ? kFullFactor : 1; }

// Heights in a run, counted as the rules count them (32-bit).
uint64_t RunLength(const CellRun& run) { return static_cast<uint32_t>(run.End - run.Start + 1u); }

// runOCCoins over OC texts already canonical, with their full flags known.
std::map<std::string, uint64_t> OCCoins(const std::vector<CellRun>& runs,
                                        const std::vector<std::string>& ocs,
                                        const std::unordered_map<std::string, bool>& full,
                                        uint64_t unit) {
  std::map<std::string, uint64_t> out;
  for (size_t i = 0; i < runs.size(); ++i) {
    const auto it = full.find(ocs[i]);
    const bool is_full = it != full.end() && it->second;
    // Runs of one OC add up: a full server with H_10..H_12 and H_20..H_21 at a unit of 1000000
    // gets 30000000 + 20000000 = 50000000. An OC missing from full counts with factor 1.
    out[ocs[i]] += Factor(is_full) * RunLength(runs[i]) * unit;
  }
  return out;
}

// The first height of `run` that an earlier run of the same OC already covers.
std::optional<uint32_t> FirstOverlap(const CellRun& run, const std::vector<const CellRun*>& earlier) {
  std::optional<uint32_t> first;
  for (const CellRun* e : earlier) {
    if (e->Start > run.End || e->End < run.Start) continue;
    // Two overlapping ranges first meet at the larger of their starts: for a run 10..20 and an
    // earlier 15..30 that is 15. The smallest such height over the earlier runs is returned.
    const uint32_t at = std::max(e->Start, run.Start);
    if (!first || at < *first) first = at;
  }
  return first;
}

}  // namespace

uint32_t HalvingPeriod() { return kHalvingDays * kDayHeights; }
uint32_t PayReach() { return kDayHeights; }

uint64_t UnitAt(uint32_t h) {
  const uint32_t halvings = h / HalvingPeriod();
  // A shift by 64 or more is undefined for a 64-bit value, and a 32-bit height can reach that many
  // halvings, hence the guard. The unit is gone well before: 1000000 >> 19 is 1 and 1000000 >> 20
  // is 0.
  return halvings >= 64 ? 0 : kPayUnit >> halvings;
}

uint32_t payDelay(std::string_view pk, const common::Hash& hash) {
  const common::Hash digest = Sha256(pk);
  uint64_t v = 0;
  // Each step shifts in one byte, so byte 0 ends up the most significant. As the block hash takes
  // part, a node's delay changes from block to block instead of favouring the same nodes.
  for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<uint8_t>(digest[i] ^ hash[i]);
  return static_cast<uint32_t>(v % PayReach());
}

uint32_t claimFrom(BlockChain& bc, const Payee& payee, uint32_t h) {
  const uint32_t gap = PaycheckGap(bc, h);
  uint32_t from = payee.Paid + 1;
  const uint32_t reach = PayReach();
  // The test keeps the unsigned subtraction from wrapping near genesis. With a gap of 10 and a
  // reach of 1440, a claim ending at 5000 starts no lower than 5000 - 10 - 1439 = 3551: Paid 4000
  // gives 4001, Paid 100 gives 3551.
  if (h >= gap + reach) from = std::max(from, h - gap - (reach - 1));
  return from;
}

uint32_t ClaimFromOf(BlockChain& bc, std::string_view pk, uint32_t end) {
  std::optional<Payee> p = PayeeOf(bc, pk);
  return p ? claimFrom(bc, *p, end) : 0;
}

NextClaimOut NextClaim(BlockChain& bc, std::string_view pk, uint32_t latest,
                       const common::Hash& hash) {
  if (Phone.load()) return {};
  std::optional<Payee> p = PayeeOf(bc, pk);
  // Leaving when the paid height has reached latest also keeps the subtraction below from
  // wrapping.
  if (!p || p->Paid >= latest) return {};
  const uint32_t waited = latest - p->Paid;
  // The start is returned even while the claim is not yet due, so a caller must look at due and
  // not at a nonzero from.
  return {claimFrom(bc, *p, latest), waited >= PaycheckGap(bc, latest) + payDelay(pk, hash)};
}

std::vector<CellRun> EvidenceRuns(BlockChain& bc, std::string_view pk, uint32_t from, uint32_t to,
                                  const EvidenceByHeight& evidence) {
  const std::string me = RegistryDID(pk);
  std::unordered_set<std::string> col = ColumnBefore(bc, me, from);
  std::unordered_map<std::string, size_t> open;  // OC -> its run still growing
  std::vector<CellRun> runs;
  // The counter is 64 bits wide because a 32-bit one would wrap to 0 after the highest height and
  // never exceed to. The other height loops here do the same.
  for (uint64_t x = from; x <= to; ++x) {
    const uint32_t h = static_cast<uint32_t>(x);
    BlockPtr b = Read_Height(bc, h);
    if (b == nullptr) break;
    // The block's own row is taken before its evidence is judged, so a column changed at h already
    // decides who counts at h. ReplayClaim keeps the same order; if they differed, it could refuse
    // runs built here.
    TakeColumn(*b, me, col);
    std::vector<std::string> accepted;
    if (const auto it = evidence.find(h); it != evidence.end()) {
      const common::Hash want = BlockHash(*b);
      for (const Evidence& e : it->second) {
        std::string oc = RegistryDID(e.OC);
        if (e.Hash != want || oc == me || !col.contains(oc)) continue;
        // A second co-signature of the same OC for this height is dropped; otherwise it would
        // reach the run bookkeeping below twice.
        if (std::ranges::find(accepted, oc) != accepted.end()) continue;
        accepted.push_back(std::move(oc));
      }
    }
    // An OC that is absent at this height loses its open run, so its return starts a new one:
    // co-signatures at 5, 6 and 8 give the runs 5..6 and 8..8.
    std::erase_if(open, [&](const auto& kv) {
      return std::ranges::find(accepted, kv.first) == accepted.end();
    });
    for (std::string& oc : accepted) {
      if (const auto it = open.find(oc); it != open.end()) {
        runs[it->second].End = h;
        continue;
      }
      // The index is taken before the push, and the map copies the text before the next line moves
      // it away; swapping the two lines would store a wrong index under an emptied text.
      open.emplace(oc, runs.size());
      runs.push_back(CellRun{.OC = std::move(oc), .Start = h, .End = h});
    }
  }
  return runs;
}

brova::Result<ClaimWork> ReplayClaim(BlockChain& bc, std::string_view pk, uint32_t from,
                                     uint32_t to, const std::vector<CellRun>& runs,
                                     const std::vector<Attend>& att, ClaimBlocks* read) {
  // When from lies above to the sweep below reads no block, so this is the check that the end
  // height is on the chain at all.
  if (Read_Height(bc, to) == nullptr) return brova::Fail(NotOnChain(to));
  const std::string me = RegistryDID(pk);
  brova::Result<NodePtr> centre = pkGet(bc, me);
  if (!centre) return brova::Fail(centre.error());
  if (*centre == nullptr) return brova::Fail(brova::Errorf("%.8s: no PK row", pk));
  if (runs.size() > kMaxRuns) {
    return brova::Fail(brova::Errorf("%.8s: %d runs, at most %d", pk, runs.size(), kMaxRuns));
  }

  // Each run on its own. Overlaps are found run against run, not height by height, so a claim
  // of long runs costs no memory per height.
  std::vector<std::string> ocs;
  ocs.reserve(runs.size());
  std::unordered_map<std::string, bool> full;  // OC -> its current row is a full server's
  std::unordered_map<std::string, std::vector<const CellRun*>> earlier;
  for (const CellRun& run : runs) {
    std::string oc = RegistryDID(run.OC);
    // Keeping each run ordered and inside from..to is what lets the sweep work: it meets each
    // Start and End exactly once. The centre's own DID is refused as an OC here too.
    if (run.Start > run.End || run.Start < from || run.End > to || oc == me) {
      return brova::Fail(brova::Errorf("%.8s: run %.8s H_%d..H_%d outside H_%d..H_%d", pk, run.OC,
                                       run.Start, run.End, from, to));
    }
    if (!full.contains(oc)) {
      brova::Result<NodePtr> row = pkGet(bc, oc);
      if (!row) return brova::Fail(row.error());
      if (*row == nullptr) {
        return brova::Fail(brova::Errorf("%.8s: run of %.8s, no such PK", pk, run.OC));
      }
      full.emplace(oc, (*row)->IsFull);
    }
    std::vector<const CellRun*>& mine = earlier[oc];
    // Ranges are inclusive, so 5..7 followed by 8..9 is accepted while 5..7 and 7..9 is refused at
    // 7. The stored pointers refer to elements of runs, which is not changed during the replay.
    if (std::optional<uint32_t> x = FirstOverlap(run, mine)) {
      return brova::Fail(brova::Errorf("%.8s: %.8s at H_%d claimed twice", pk, run.OC, *x));
    }
    mine.push_back(&run);
    ocs.push_back(std::move(oc));
  }

  // One sweep over the heights with the runs open at each; the open OCs are checked against
  // the column again only when either changes.
  std::vector<size_t> by_start(runs.size()), by_end(runs.size());
  for (size_t i = 0; i < runs.size(); ++i) by_start[i] = by_end[i] = i;
  std::ranges::stable_sort(by_start, {}, [&](size_t i) { return runs[i].Start; });
  std::ranges::stable_sort(by_end, {}, [&](size_t i) { return runs[i].End; });
  size_t next_start = 0, next_end = 0;
  std::set<size_t> open;  // in run order, as the OCs are listed at a height
  bool checked = false;
  std::unordered_set<std::string> col = ColumnBefore(bc, me, from);
  ClaimWork work;
  work.From = from;
  work.To = to;
  if (read != nullptr) {
    read->from = from;
    read->hashes.clear();
    if (from <= to) read->hashes.reserve(to - from + 1);
  }
  for (uint64_t x = from; x <= to; ++x) {
    const uint32_t h = static_cast<uint32_t>(x);
    BlockPtr b = Read_Height(bc, h);
    if (b == nullptr) return brova::Fail(NotOnChain(h));
    if (read != nullptr) read->hashes.push_back(BlockHash(*b));
    if (TakeColumn(*b, me, col)) checked = false;
    // Runs open before the height is counted and close after it, because both ends are paid: 5..7
    // counts at 5, 6 and 7.
    for (; next_start < by_start.size() && runs[by_start[next_start]].Start == h; ++next_start) {
      open.insert(by_start[next_start]);
      checked = false;
    }
    if (!open.empty()) {
      if (!checked) {
        for (size_t i : open) {
          if (!col.contains(ocs[i])) {
            return brova::Fail(
                brova::Errorf("%.8s: %.8s not in its column at H_%d", pk, runs[i].OC, h));
          }
        }
        checked = true;
      }
      // The centre earns a height once, however many OCs co-signed it. Runs 5..7 and 6..9 give the
      // centre 5 heights, while the two OCs earn 3 and 4.
      ++work.Center;
    }
    for (; next_end < by_end.size() && runs[by_end[next_end]].End == h; ++next_end) {
      open.erase(by_end[next_end]);
    }
  }

  // One unit, that of the end height, prices the whole range, even when a halving falls inside it.
  // Attendance below is priced at its own height instead.
  const uint64_t unit = UnitAt(to);
  work.OCs = OCCoins(runs, ocs, full, unit);
  work.Full = (*centre)->IsFull;
  // A full centre with 5 counted heights at a unit of 1000000 gets 10 * 5 * 1000000 = 50000000
  // before attendance is added.
  work.Amt = Factor(work.Full) * work.Center * unit;

  brova::Result<std::optional<std::set<uint32_t>>> paid = AttendanceOf(bc, me, from, to, att);
  if (!paid) return brova::Fail(paid.error());
  if (*paid) {
    for (uint32_t x : **paid) {  // ascending
      // Attendance pays one plain unit plus the fee share, without the full-server factor. It is
      // added to Amt as well as DD, so Amt is the claimant's total and DD a part of it.
      const uint64_t e = NameFeeShare(bc, x) + UnitAt(x);
      work.DD += e;
      work.Amt += e;
      work.DDH.push_back(x);
    }
  }
  return work;
}

std::map<std::string, uint64_t> runOCCoins(BlockChain& bc, const std::vector<CellRun>& runs,
                                           uint64_t unit) {
  std::vector<std::string> ocs;
  std::unordered_map<std::string, bool> full;
  for (const CellRun& run : runs) {
    ocs.push_back(RegistryDID(run.OC));
    if (full.contains(ocs.back())) continue;
    brova::Result<NodePtr> row = pkGet(bc, ocs.back());
    // A failed read or a missing row counts as a client here, whereas ReplayClaim refuses the
    // claim for either.
    full.emplace(ocs.back(), row && *row != nullptr && (*row)->IsFull);
  }
  return OCCoins(runs, ocs, full, unit);
}

uint64_t NameFeeShare(BlockChain& bc, uint32_t h) {
  if (h == 0) return 0;  // no row stands before genesis
  BlockPtr b = Read_Height(bc, h);
  if (b == nullptr || !b->Payload) return 0;
  uint64_t sum = 0;
  for (const TX& tx : b->Payload->Names) {
    if (tx.To.empty()) sum += tx.Balance;  // registrations, voided ones too
  }
  if (sum == 0) return 0;
  brova::Result<DIDList> row = OrganizerRow(bc, h - 1);
  if (!row || row->empty()) return 0;
  // Two registrations of 10000000000 each among 6 members give 3333333333 per member, with 2 units
  // left unpaid.
  return sum / row->size();
}

common::Hash CellMsg(uint32_t h, std::string_view centre, std::string_view oc,
                     const common::Hash& hash) {
  HashStream s;
  s.PutRaw("cell");
  s.PutUint32(h);
  s.PutHash(hash);
  // The texts are hashed byte for byte, so another spelling of the same DID gives another message;
  // cellPairs passes both in canonical form.
  s.PutRaw(centre);
  s.PutRaw(oc);
  return s.Sum();
}

brova::Result<CellPairs> cellPairs(BlockChain& bc, std::string_view pk,
                                   const std::vector<CellRun>& runs, const ClaimBlocks* known) {
  const std::string me = RegistryDID(pk);
  // Several OCs may serve one height; its block is read once.
  std::unordered_map<uint32_t, common::Hash> hashes;
  CellPairs out;
  for (const CellRun& run : runs) {
    const std::string oc = RegistryDID(run.OC);
    for (uint64_t x = run.Start; x <= run.End; ++x) {
      const uint32_t h = static_cast<uint32_t>(x);
      const common::Hash* hash = nullptr;
      // The lower bound is tested first so that the unsigned difference cannot wrap and be taken
      // for an index.
      if (known != nullptr && h >= known->from && h - known->from < known->hashes.size()) {
        hash = &known->hashes[h - known->from];
      } else {
        auto it = hashes.find(h);
        if (it == hashes.end()) {
          BlockPtr b = Read_Height(bc, h);
          if (b == nullptr) return brova::Fail(NotOnChain(h));
          it = hashes.emplace(h, BlockHash(*b)).first;
        }
        hash = &it->second;
      }
      const common::Hash msg = CellMsg(h, me, oc, *hash);
      // ocs and msgs grow together: entry i of one belongs to entry i of the other, as
      // VerifyAggregate receives them.
      out.ocs.push_back(oc);
      out.msgs.emplace_back(msg.begin(), msg.end());
    }
  }
  return out;
}

brova::Error CellSigCheck(BlockChain& bc, std::string_view pk, const std::vector<CellRun>& runs,
                          ByteView sig, const ClaimBlocks* known) {
  brova::Result<CellPairs> pairs = cellPairs(bc, pk, runs, known);
  if (!pairs) return pairs.error();
  // VerifyAggregate sums each OC's message points first: one pairing per OC plus one for
  // the signature, in a single multi-pairing.
  if (brova::Error err = utils::VerifyAggregate(pairs->ocs, pairs->msgs, sig)) {
    return brova::Errorf("%.8s: OC signatures: %v", pk, err);
  }
  return {};
}

}  // namespace blockchain
