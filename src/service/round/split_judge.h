// The split judgement: which of two blocks at the same height on the same parent the node
// keeps, ours (the block it holds) or theirs (a rival offered by a peer, a clock block or the
// rival cache). Fork choice asks it at every split it compares, and the sync guard's cache
// step asks it directly. Three tests, the first that decides wins:
//   1. the own check: does each payload still hash to the hash it records (payloadIntact);
//   2. the worker-queue evidence: was the author among the signers drawn for the height, and
//      the payload's committer in the organizers' row (evidenceOf);
//   3. beauty: the chain's fork-choice order (GlobalBetter).
// Every fresh judgement logs one "_EVIDENCE_" line; a switch to theirs below our tip leaves a
// contest record (contests.h); verdicts whose evidence was fully judgeable are memoised per
// ordered pair of blocks (Splits).
//
// Thread safety: the functions take no chain lock (fork choice calls them holding writeMu and
// the write side of chainLock; chain_listener.h lists what they may read); Splits holds its
// mutex for one lookup or one prune-and-store, never across a judgement, so two tasks may
// judge one pair at once and the later store wins.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "blockchain/model/records.h"
#include "common/hash.h"
#include "service/core/service_core.h"

namespace service {

class RoundLayer;

// The evidence of one block. A verdict that is exactly "?" is not judgeable here: the block
// is not one it applies to, or the draw it needs failed.
struct wqEvidence {
  bool ok = false;            // signer, comp and self all "ok"
  std::string signer = "?";   // the author (header NodeID)
  std::string comp = "?";     // the payload's committer (CommitterID)
  std::string self = "ok";    // the own payload check
  int organizerN = 0;         // printed after the committer verdict; not counted
};

// Neither the signer nor the committer verdict is "?".
bool evidenceKnown(const wqEvidence& e);

// Whether the payload hashes to the hash it records; true for a block, header or payload
// that is missing. The reason on failure: "payload hash: <error>" or "payload hash mismatch
// (recorded %x, computed %x)" with the first 4 bytes of each.
std::pair<bool, std::string> payloadIntact(const blockchain::Block* b);

// The own check of both blocks: whether it decides, whether theirs wins then, and why.
struct SelfGate {
  bool decided = false;
  bool theirsWins = false;
  std::string why;
};
SelfGate selfGate(const blockchain::Block* ours, const blockchain::Block* theirs);

// The evidence of a block on this node's chain.
wqEvidence evidenceOf(ServiceCore& s, const blockchain::BlockPtr& b);

// True when theirs wins. The judgement without the memo: logs its "_EVIDENCE_" line, and a
// switch below our tip leaves a contest record.
bool splitJudgeNow(ServiceCore& s, const blockchain::BlockPtr& ours,
                   const blockchain::BlockPtr& theirs);

// splitJudgeNow through the memo: a pair judged before answers its stored verdict, with no
// line and no record. Missing blocks are judged afresh, never memoised.
bool splitJudge(RoundLayer& s, const blockchain::BlockPtr& ours,
                const blockchain::BlockPtr& theirs);

// The memo of split verdicts, keyed by the ordered pair of header hashes; never saved.
class Splits {
 public:
  // The stored verdict of the pair and whether there is one.
  std::pair<bool, bool> splitKnown(const blockchain::Block& ours,
                                   const blockchain::Block& theirs) const;
  // Forgets the entries stored for blocks more than 3 heights below ours, then stores the
  // pair's verdict at ours' height.
  void splitKeep(const blockchain::Block& ours, const blockchain::Block& theirs, bool win);
  size_t size() const;

 private:
  struct verdictH {
    uint32_t h = 0;
    bool win = false;
  };
  using splitKey = std::pair<common::Hash, common::Hash>;

  mutable std::mutex mu_;
  std::map<splitKey, verdictH> m_;  // guarded by mu_
};

}  // namespace service
