// The node's evidence and pay features as far as this program carries them: the first-seen
// records of clock blocks (aubi_store.h), the connectors' co-signatures as online evidence
// with the cell lines (online_evidence.h, cell_lines.h), the test payment traffic
// (exp_pay.h), the coin transfer queue (transfer_queue.h) and the wallet listing
// (list_pay.h). Every other member answers as NoEvidence does.
//
// Thread safety: the two stores and the transfer queue guard themselves; expPayLoop runs on the one task the service
// starts for it, with its own traffic state. A settle's first-seen task holds the store it
// works on, so it may outlive neither the store nor this object's calls.
#pragma once

#include <memory>

#include "brova/network/sync.h"
#include "service/core/evidence.h"
#include "service/core/forward.h"
#include "service/payload/aubi_store.h"
#include "service/payload/oc_bit.h"
#include "service/payload/online_evidence.h"
#include "service/payload/transfer_queue.h"

namespace service {

class NodeEvidence : public NoEvidence {
 public:
  // The service outlives this object's calls: its tasks end before it goes.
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

 private:
  PayloadLayer& s_;
  ColumnBits bits_;
  const std::shared_ptr<AubiStore> aubi_;
  OnlineEvidence online_;
  TransferQueue transfers_;
};

}  // namespace service
