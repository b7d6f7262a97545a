// The connectors' co-signatures as online evidence. A centre earns for the heights at which
// connectors of its own column co-signed the block the chain kept. Each co-signature is tested
// (its signer is in the column; it verifies over the cell message), then a client files it at
// once and a full server files it when its block is appended: those for the next three
// heights wait as candidates until their height is settled. The file lasts one run: the first
// use after a start deletes the last run's file, so a claim rests on this run's co-signatures.
//
// Bounds: refusals are counted only for heights in the window (the won height and the three
// above it); on a client, whose won height only rises and which never settles, the counts and
// the signed-for marks below the won height go when it rises. At most kCandBlocksMax block
// hashes are held as candidates per height.
//
// Thread safety: one lock (the evidence lock) guards the state and the file; the tests of a
// co-signature run before it is taken. Deps' functions are called without it, except blockAt
// (runSigs holds no lock) and settleFirstSeen (which only starts a task). Any task may call
// any member.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "blockchain/ledger/paycheck.h"
#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "common/hash.h"
#include "service/payload/cell_lines.h"
#include "utils/bls.h"

namespace service {

class OnlineEvidence {
 public:
  inline static constexpr uint32_t kAhead = 3;
  inline static constexpr size_t kCandBlocksMax = 64;

  struct Deps {
    bool full = true;  // a full server: co-signatures wait for their block
    std::string dir;   // the node's data directory
    std::function<std::string()> me;  // the node's DID
    // The node's signer; none: every co-signature is refused.
    std::function<std::shared_ptr<const utils::BlsSign>()> sign;
    std::function<std::shared_ptr<blockchain::Node>()> ownRow;
    std::function<blockchain::BlockPtr()> tip;              // the chain's latest block
    std::function<blockchain::BlockPtr(uint32_t)> blockAt;  // the chain's block at a height
    // Starts the first-seen records' settle of an appended block on a task of its own.
    std::function<void(const blockchain::BlockPtr&)> settleFirstSeen;
    // Trims the first-seen records to heights from and above.
    std::function<void(uint32_t from)> keepFirstSeenFrom;
  };
  explicit OnlineEvidence(Deps d);

  std::string evidencePath() const { return d_.dir + "/evidence.txt"; }

  // Tests and files one co-signature; true when written or held (or for the won height).
  bool noteOCSig(uint32_t h, const common::Hash& hash, const std::string& oc,
                 brova::ByteView sig);
  // Counts a refusal of a height in the window.
  void noteRej(uint32_t h, const std::string& why);
  // This node, as a connector, signed for centre at h.
  void noteSigned(uint32_t h, const std::string& centre);
  // An appended block wins its height: its candidates are filed, its cell line written.
  void settleEvidence(const blockchain::BlockPtr& b);
  // The evidence of heights f..to.
  blockchain::EvidenceByHeight evidenceFor(uint32_t f, uint32_t to);
  // The aggregate of the runs' co-signatures of the chain's blocks, in run order.
  brova::Result<brova::Bytes> runSigs(const std::vector<blockchain::CellRun>& runs,
                                      const blockchain::EvidenceByHeight& ev) const;
  // Drops the evidence (and the first-seen records) at or below paid.
  void pruneEvidence(uint32_t paid);

 private:
  // The caller holds mu_.
  void loadEvidence();
  bool evidenceWrite(uint32_t h, const common::Hash& hash, const std::string& oc,
                     brova::ByteView sig);
  bool inWindow(uint32_t h) const;
  void noteRejLocked(uint32_t h, const std::string& why);

  const Deps d_;
  std::mutex mu_;
  // Guarded by mu_:
  bool loaded_ = false;
  std::map<uint32_t, CandOfHeight> cand_;
  uint32_t wonH_ = 0;
  common::Hash won_{};
  bool began_ = false;  // a client took its first height
  std::set<std::string> wrote_;
  std::map<uint32_t, std::map<std::string, int64_t>> rej_;
  std::map<uint32_t, std::set<std::string>> signed_;
};

}  // namespace service
