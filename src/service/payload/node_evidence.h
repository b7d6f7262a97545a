// The node's evidence and pay features as far as this program carries them: the first-seen
// records of clock blocks (aubi_store.h), the connectors' co-signatures as online evidence
// with the cell lines (online_evidence.h, cell_lines.h), the pay claims built from them
// (pay_claims.h), the owner's income and latest-block records (owner_records.h), the coin
// transfer queue (transfer_queue.h), the wallet listing (list_pay.h) and the test payment
// traffic (exp_pay.h). Every other member answers as NoEvidence does.
//
// Thread safety: the two stores, the claim slot, the owner's records and the transfer queue
// guard themselves; expPayLoop runs on the one task the service starts for it, with its own
// traffic state. The first-seen settling of appended blocks runs on one lane of the service's
// tasks, a block after another, and each job holds the store it works on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brova/network/sync.h"
#include "service/base/task_lane.h"
#include "service/core/evidence.h"
#include "service/core/forward.h"
#include "service/payload/aubi_store.h"
#include "service/payload/oc_bit.h"
#include "service/payload/online_evidence.h"
#include "service/payload/transfer_queue.h"
#include "service/payload/owner_records.h"
#include "service/payload/pay_claims.h"

namespace service {

class NodeEvidence : public NoEvidence {
 public:
  // What the layers above give: the round's own attendance proofs and the cleaner's lock of
  // the "told" bucket. Without them a claim carries no proofs and the records keep a lock
  // of their own.
  struct Upper {
    std::function<std::vector<blockchain::Attend>(const std::string& did, uint32_t from,
                                                  uint32_t to)>
        ownProofs;
    std::mutex* told = nullptr;
  };
  // The service outlives this object's calls: its tasks end before it goes.
  NodeEvidence(PayloadLayer& s, Upper up);
  explicit NodeEvidence(PayloadLayer& s);

  void aubiFirst(const blockchain::ClockBlock& cb, std::string_view senderIP,
                 const std::string& senderDID, const common::Hash& envelope) override;
  void aubiDup(std::string_view senderIP, const std::string& senderDID,
               const common::Hash& envelope) override;
  std::string aubiLine(uint32_t h) override;
  std::optional<AubiHeld> aubiHeld(const common::Hash& envelope) override;
  bool noteOCSig(uint32_t h, const common::Hash& hash, const std::string& oc,
                 brova::ByteView sig) override;
  void noteSigned(uint32_t h, const std::string& centre) override;
  void settleEvidence(const BlockPtr& b) override;
  void sendPayClaims(const BlockPtr& tip) override { claims_.sendPayClaims(tip); }
  void paidOnChain(const BlockPtr& b) override { records_.paidOnChain(b); }
  void writeLatest(const BlockPtr& b) override { records_.writeLatest(b); }
  void logWrite(const BlockPtr& b, brova::Time now) override { service::logWrite(b, now); }
  // The traffic with a generator seeded now, until `stop`.
  void expPayLoop(const brova::network::Event& stop) override;

  brova::Result<Queued> queueTX(uint64_t balance, const blockchain::TX& tx) override {
    return transfers_.queueTX(tx, balance);
  }
  void sendTransfer(const BlockPtr& tip) override { transfers_.sendTransfer(tip); }
  void cleanTransfers() override { transfers_.cleanTransfers(); }
  brova::Result<std::shared_ptr<api::CoinPayReply>> CoinPay(api::CoinPayRequest* r) override {
    return service::CoinPay(s_, transfers_, *r);
  }
  brova::Result<std::shared_ptr<api::TransferStatusReply>> TransferStatus(
      api::TransferStatusRequest* r) override {
    return service::TransferStatus(transfers_, *r);
  }
  brova::Result<std::shared_ptr<api::PayReply>> ListPay(api::PayRequest* r) override;

  // For the pay claim.
  blockchain::EvidenceByHeight evidenceFor(uint32_t f, uint32_t to) {
    return online_.evidenceFor(f, to);
  }
  brova::Result<brova::Bytes> runSigs(const std::vector<blockchain::CellRun>& runs,
                                      const blockchain::EvidenceByHeight& ev) const {
    return online_.runSigs(runs, ev);
  }
  void pruneEvidence(uint32_t paid) { online_.pruneEvidence(paid); }
  // The claim line of heights f..to over the chain's blocks (none without work).
  void logCellClaim(uint32_t f, uint32_t to, const blockchain::ClaimWork* work,
                    const blockchain::EvidenceByHeight& ev);

  AubiStore& firstSeen() { return *aubi_; }
  OnlineEvidence& online() { return online_; }
  TransferQueue& transfers() { return transfers_; }
  PayClaims& payClaims() { return claims_; }
  OwnerRecords& ownerRecords() { return records_; }
  // The claim's ledger and wire steps over this object's evidence, for claims built apart.
  PayClaims::Deps claimDeps(Upper up);

 private:
  PayloadLayer& s_;
  ColumnBits bits_;
  const std::shared_ptr<AubiStore> aubi_;
  // The first-seen settling of each appended block, in block order: a sync appends hundreds
  // of blocks a second, and a thread started for each cost more than its settling.
  TaskLane settleLane_;
  OnlineEvidence online_;
  PayClaims claims_;
  OwnerRecords records_;
  TransferQueue transfers_;
};

}  // namespace service
