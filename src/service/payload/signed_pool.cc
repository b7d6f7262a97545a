/*
 * Keeps the best signed record offered so far and shuts out signers that contradict themselves. An
 * offer is first noted by its digest, then put to the forfeit test, and only then compared with
 * the held record through GlobalBetter. localBest later picks from the pool what builds on a given
 * tip. The digest and forfeit maps have their own lock, released between the noting and the test;
 * the pool relies on the caller's.
 */
#include "service/payload/signed_pool.h"

#include <memory>

#include "blockchain/model/beauty.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/store/tip.h"
#include "brova/log/log.h"
#include "service/net/consensus_records.h"
#include "service/payload/payload_layer.h"
#include "utils/short_form.h"

namespace service {

common::Hash recordDigest(const FinalizedPayload& record) {
  blockchain::HashStream h;
  h.PutHash(record.PrevHash);
  h.PutHash(record.Payload->Hash);
  return h.Sum();
}

void noteCommitleSeen(PayloadLayer& s, uint32_t label, const std::string& signer,
                      const common::Hash& digest) {
  auto& by = s.finalizedBy;
  std::lock_guard lock(by.mu);
  // Keep about five labels: those more than four below the newest go.
  while (!by.digest.empty() && uint64_t{by.digest.begin()->first} + 4 < label) {
    by.digest.erase(by.digest.begin());
  }
  // Label 10 drops 0 to 5 and keeps 6; a late, lower label drops nothing newer than itself.
  while (!by.forfeited.empty() && uint64_t{by.forfeited.begin()->first} + 4 < label) {
    by.forfeited.erase(by.forfeited.begin());
  }
  auto& seen = by.digest[label];
  auto it = seen.find(signer);
  if (it == seen.end()) {
    seen.emplace(signer, digest);
    return;
  }
  // The first digest stays the reference, so a repeat of it changes nothing; insert reports true
  // just once, so further conflicting digests log nothing.
  if (it->second != digest && by.forfeited[label].insert(signer).second) {
    brova::log::Lvlf5("_FINALIZE_ H:%d %s signed two distinct messages — forfeits this height",
                      label, utils::Short(signer));
  }
}

bool finalizedVoid(PayloadLayer& s, uint32_t label, const std::string& signer) {
  auto& by = s.finalizedBy;
  std::lock_guard lock(by.mu);
  auto it = by.forfeited.find(label);
  return it != by.forfeited.end() && it->second.contains(signer);
}

void improveFinalizedPoolIfBetter(PayloadLayer& s, const FinalizedPayload& record) {
  if (!record.Payload || record.FinalizerNodeID.empty()) return;
  const uint32_t label = record.Payload->Height;
  // Noting comes before the test, so the very record that contradicts an earlier one is already
  // refused below.
  noteCommitleSeen(s, label, record.FinalizerNodeID, recordDigest(record));
  if (finalizedVoid(s, label, record.FinalizerNodeID)) {
    if (s.finalizedPool.contains(record.FinalizerNodeID)) s.finalizedPool.clear();
    return;
  }
  if (!s.finalizedPool.empty()) {
    const FinalizedPayload& held = *s.finalizedPool.begin()->second;
    const std::optional<brova::Bytes> theirSig = record.Signature;
    const std::optional<brova::Bytes> ourSig = held.Signature;
    // The arguments are not symmetric: signature before signer for the offered record, signer
    // before signature for the held one.
    if (!blockchain::GlobalBetter(record.Payload.get(), theirSig, record.FinalizerNodeID,
                                  held.Payload.get(), held.FinalizerNodeID, ourSig)) {
      return;
    }
  }
  s.finalizedPool.clear();
  s.finalizedPool.emplace(record.FinalizerNodeID, std::make_shared<FinalizedPayload>(record));
}

std::string wqCentre(ServiceCore& s) {
  const blockchain::WorkerQueueSnapshot q = blockchain::SnapshotWorkerQueue(*s.chain);
  if (q.rows.empty() || q.rows[0].empty()) return "";
  return q.rows[0][0].PK;
}

FinalizedPayload localBest(PayloadLayer& s, const blockchain::BlockPtr& tip,
                           const std::string& centre) {
  FinalizedPayload best;
  if (tip) best.PrevHash = blockchain::BlockHash(*tip);
  best.FinalizerNodeID = centre;
  for (const auto& [signer, record] : s.finalizedPool) {
    // Records that get past this line share best's PrevHash, so copying one into best leaves the
    // filter unchanged for the rest of the loop.
    if (!record || !record->Payload || record->PrevHash != best.PrevHash) continue;
    const std::optional<brova::Bytes> theirSig = record->Signature;
    const std::optional<brova::Bytes> ourSig = best.Signature;
    if (blockchain::GlobalBetter(record->Payload.get(), theirSig, record->FinalizerNodeID,
                                 best.Payload.get(), best.FinalizerNodeID, ourSig)) {
      best = *record;
    }
  }
  return best;
}

FinalizedPayload localBest(PayloadLayer& s) { return localBest(s, s.Latest(), wqCentre(s)); }

}  // namespace service
