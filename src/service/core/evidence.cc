/*
 * Answers pay requests and queue offers with an error, without looking at their arguments; only
 * the balance text is really computed, by the ledger's CoinText.
 */
#include "service/core/evidence.h"

#include "blockchain/ledger/wallet.h"
#include "service/core/not_built.h"

namespace service {

// An error and not a Queued with id 0, which would mean the balance was too small.
brova::Result<Queued> NoEvidence::queueTX(uint64_t, const blockchain::TX&) {
  return brova::Fail(brova::Error::New("the coin transfer queue is not running here"));
}

std::string NoEvidence::coinStrBal(int64_t balance) { return blockchain::CoinText(balance); }

brova::Result<std::shared_ptr<api::PayReply>> NoEvidence::ListPay(api::PayRequest*) {
  return brova::Fail(NotBuilt("ListPay"));
}

brova::Result<std::shared_ptr<api::CoinPayReply>> NoEvidence::CoinPay(api::CoinPayRequest*) {
  return brova::Fail(NotBuilt("CoinPay"));
}

brova::Result<std::shared_ptr<api::TransferStatusReply>> NoEvidence::TransferStatus(
    api::TransferStatusRequest*) {
  return brova::Fail(NotBuilt("TransferStatus"));
}

}  // namespace service
