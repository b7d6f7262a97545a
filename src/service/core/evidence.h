// Evidence: what the node service asks of the online evidence and pay features this program
// does not carry yet: the first-seen records of clock blocks, the connectors' co-signatures,
// pay claims, the coin transfer queue, income records and the experimental payment traffic.
// The features call it through ServiceCore::evidence.
//
// Until they land, the default object (NoEvidence) answers as a node without them: nothing is
// noted or sent, no line is written, no co-signature is taken, and what would take money
// (queueTX) or answer a client's pay request answers an error, so that nothing is reported as
// queued that never leaves. The service's own object (NodeEvidence,
// service/payload/node_evidence.h) adds the first-seen records, the co-signatures filed as
// evidence with the cell lines, the test payments, the coin transfer queue and the wallet
// listing.
//
// Thread safety: members are called from any task, several at once (UDP workers, the round,
// the sending routine, client requests, the chain listener with the chain's write lock held
// for paidOnChain, writeLatest, logWrite and settleEvidence); an implementation guards its
// own state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/records.h"
#include "blockchain/model/records.h"
#include "brova/base/clock.h"
#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "brova/network/sync.h"
#include "common/hash.h"
#include "service/core/forward.h"

namespace service {

// The held first-seen copy of a clock block: the height and block hash its header names.
struct AubiHeld {
  uint32_t h = 0;
  common::Hash blk{};
};

// What the coin transfer queue did with an offered transaction: its queue number, or 0 when
// the balance did not cover it and nothing was queued; and the total queued before it.
struct Queued {
  int32_t id = 0;
  uint64_t before = 0;
};

class Evidence {
 public:
  using BlockPtr = blockchain::BlockPtr;
  virtual ~Evidence() = default;

  // ---- First-seen records of clock blocks ----

  virtual void aubiFirst(const blockchain::ClockBlock& cb, std::string_view senderIP,
                         const std::string& senderDID, const common::Hash& envelope) = 0;
  virtual void aubiDup(std::string_view senderIP, const std::string& senderDID,
                       const common::Hash& envelope) = 0;
  // Their line of the round summary at height h ("" for none).
  virtual std::string aubiLine(uint32_t h) = 0;
  // The copy held for the SHA-256 of a clock block's envelope; none when not held.
  virtual std::optional<AubiHeld> aubiHeld(const common::Hash& envelope) = 0;

  // ---- Connectors' co-signatures ----

  // A connector's signature over CellMsg(h, own ID, oc, hash): true when oc is a connector
  // of this node's own row and the signature verifies, and then it is kept as evidence.
  virtual bool noteOCSig(uint32_t h, const common::Hash& hash, const std::string& oc,
                         brova::ByteView sig) = 0;
  // This node, as a connector, signed for `centre` at height h.
  virtual void noteSigned(uint32_t h, const std::string& centre) = 0;

  // ---- Each appended block ----

  virtual void paidOnChain(const BlockPtr& b) = 0;
  virtual void writeLatest(const BlockPtr& b) = 0;
  virtual void logWrite(const BlockPtr& b, brova::Time now) = 0;
  virtual void settleEvidence(const BlockPtr& b) = 0;

  // ---- The sending routine ----

  virtual void sendPayClaims(const BlockPtr& tip) = 0;
  virtual void sendTransfer(const BlockPtr& tip) = 0;
  virtual void cleanTransfers() = 0;
  // The test-payment task, until `stop`; started only when the environment asks for it.
  virtual void expPayLoop(const brova::network::Event& stop) = 0;

  // ---- The coin transfer queue and the client's pay requests ----

  // Offers a transaction to the queue, which takes it when the balance covers it and what is
  // queued already. An error: there is no queue to take it.
  virtual brova::Result<Queued> queueTX(uint64_t balance, const blockchain::TX& tx) = 0;
  // A balance as the views show it.
  virtual std::string coinStrBal(int64_t balance) = 0;
  virtual brova::Result<std::shared_ptr<api::PayReply>> ListPay(api::PayRequest* r) = 0;
  virtual brova::Result<std::shared_ptr<api::CoinPayReply>> CoinPay(api::CoinPayRequest* r) = 0;
  virtual brova::Result<std::shared_ptr<api::TransferStatusReply>> TransferStatus(
      api::TransferStatusRequest* r) = 0;
};

// The default object: a node without these features. Tests derive from it to watch a
// few members.
class NoEvidence : public Evidence {
 public:
  void aubiFirst(const blockchain::ClockBlock&, std::string_view, const std::string&,
                 const common::Hash&) override {}
  void aubiDup(std::string_view, const std::string&, const common::Hash&) override {}
  std::string aubiLine(uint32_t) override { return ""; }
  std::optional<AubiHeld> aubiHeld(const common::Hash&) override { return std::nullopt; }
  // This layer cannot check a signature against the own row: nothing unchecked is taken.
  bool noteOCSig(uint32_t, const common::Hash&, const std::string&, brova::ByteView) override {
    return false;
  }
  void noteSigned(uint32_t, const std::string&) override {}
  void paidOnChain(const BlockPtr&) override {}
  void writeLatest(const BlockPtr&) override {}
  void logWrite(const BlockPtr&, brova::Time) override {}
  void settleEvidence(const BlockPtr&) override {}
  void sendPayClaims(const BlockPtr&) override {}
  void sendTransfer(const BlockPtr&) override {}
  void cleanTransfers() override {}
  void expPayLoop(const brova::network::Event&) override {}
  // Nothing may be reported as queued that never leaves.
  brova::Result<Queued> queueTX(uint64_t, const blockchain::TX&) override;
  std::string coinStrBal(int64_t balance) override;
  brova::Result<std::shared_ptr<api::PayReply>> ListPay(api::PayRequest*) override;
  brova::Result<std::shared_ptr<api::CoinPayReply>> CoinPay(api::CoinPayRequest*) override;
  brova::Result<std::shared_ptr<api::TransferStatusReply>> TransferStatus(
      api::TransferStatusRequest*) override;
};

}  // namespace service
