// The payload layer: what an organizer packs and what every payload's contents must pass. It
// holds the transaction intake with its pending pool and the transaction checks
// (tx_intake.h), the packing of a label's payload (packing.h), the signed-payload pool's offer
// and its forfeits (signed_pool.h), the organizer signatures' pool (org_sig_pool.h) and the
// memoised signature checks of clock blocks (sig_memo.h, sig_checks.h), and the test payment
// traffic, the first-seen records and the online evidence, with the evidence object that
// joins them (exp_pay.h, aubi_store.h, online_evidence.h, node_evidence.h). It may use the
// rows layer and below.
//
// Thread safety: as each field says; the feature objects guard themselves.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "common/hash.h"
#include "service/payload/org_sig_pool.h"
#include "service/payload/sig_memo.h"
#include "service/payload/tx_intake.h"
#include "service/rows/rows_layer.h"
#include "utils/proven_sigs.h"

namespace service {

class PayloadLayer : public RowsLayer {
 public:
  // The pending transactions of an organizer, the signature memo and the organizer
  // signatures' pool. Each guards itself.
  PendingTXs pendingTX;
  SigMemo sigMemo;
  OrganizerSigs orgSigs;
  // The transaction signatures this node found valid (txSigs), so that a transaction is
  // paired once however often it is checked. Guards itself.
  utils::ProvenSigs provenTXSigs;
  // Per label, each signer's record digest, and the signers that forfeited the label
  // (signed_pool.h).
  struct FinalizedBy {
    std::mutex mu;
    std::map<uint32_t, std::map<std::string, common::Hash>> digest;  // guarded by mu
    std::map<uint32_t, std::set<std::string>> forfeited;             // guarded by mu
  } finalizedBy;

 protected:
  explicit PayloadLayer(Options& o) : RowsLayer(o) {}
};

}  // namespace service
