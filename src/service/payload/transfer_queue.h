// The coin transfer queue: the owner's payments and the name request's transactions, tested
// against the node's balance, queued first in first out and sent one at a time. The head is
// prepared (sender set, signed) once, checked against the ledger, sent to the organizers,
// followed on chain and resent every five heights until a block carries it or the ledger
// refuses it; then its final state text waits for the requester to fetch it, once. Ids count
// from 1 per process and are never reused; all of it lives in memory only, so an old id
// answers "unknown (zorvane restarted?)" after a restart.
//
// The client requests CoinPay and TransferStatus are answered here too.
//
// Thread safety: one lock guards the whole record. sendTransfer holds it for its whole pass,
// including the block reads (remote calls on a client) and the network send, so passes
// serialise and the other members wait while one runs. The Deps are called under it: none of
// them may come back into this queue or take the pay claim's slot.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "api/records.h"
#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "service/core/evidence.h"
#include "service/core/forward.h"

namespace service {

// A transfer's state as its requester reads it, and whether it is final.
struct TransferState {
  std::string text;
  bool final = false;
};

inline constexpr const char* kTransferUnknown = "unknown (zorvane restarted?)";
// A sent head is sent again at the first pass this many heights after its last send.
inline constexpr uint32_t kResendAfter = 5;
// A final state nobody fetches is forgotten at this cleaning pass after it was set.
inline constexpr int kDoneCleanings = 3;

class TransferQueue {
 public:
  struct Deps {
    // The node's own DID, the sender of every transfer.
    std::function<std::string()> me;
    // The node's signature over a message.
    std::function<brova::Result<brova::Bytes>(brova::ByteView)> sign;
    // The block at a height; null when it cannot be read.
    std::function<blockchain::BlockPtr(uint32_t)> blockAt;
    // The ledger's verdict on the transaction alone as the chain would stand at a height.
    std::function<brova::Error(const blockchain::TX&, uint32_t)> check;
    // Sends the transaction to the organizers of the coming block.
    std::function<void(const blockchain::TX&)> send;
    // The node's own balance.
    std::function<int64_t()> balance;
  };

  explicit TransferQueue(Deps d) : d_(std::move(d)) {}
  TransferQueue(const TransferQueue&) = delete;
  TransferQueue& operator=(const TransferQueue&) = delete;

  // Queues x (its To, Balance and Name) when the spendable balance covers it and everything
  // queued before it; the sum is taken wider than 64 bits, and a total beyond 2^64 - 1 is
  // refused like an uncovered one. id 0 when refused; `before` is the queued sum either way.
  Queued queueTX(const blockchain::TX& x, uint64_t spendable);
  // One pass over the head of the queue at the latest block.
  void sendTransfer(const blockchain::BlockPtr& latest);
  // Whether a block at a height in from..to carries x (signature left out of the compare).
  bool landedIn(const blockchain::TX& x, uint32_t from, uint32_t to) const;
  TransferState transferState(int32_t id);
  // transferState, and a final state is forgotten once answered.
  TransferState takeState(int32_t id);
  // Ages the final states, forgetting each at its third pass.
  void cleanTransfers();

 private:
  struct Entry {
    int32_t id = 0;
    blockchain::TX tx;
  };
  TransferState stateLocked(int32_t id) const;

  const Deps d_;
  std::mutex mu_;
  std::deque<Entry> q_;               // guarded by mu_; the head at the front
  bool head_ = false;                 // guarded by mu_: the head is prepared and sent
  uint32_t sent_ = 0;                 // guarded by mu_: height of the head's last send
  uint32_t from_ = 0;                 // guarded by mu_: height the head was prepared at
  int32_t next_ = 0;                  // guarded by mu_: the last id handed out
  std::map<int32_t, std::string> done_;  // guarded by mu_
  std::map<int32_t, int> age_;           // guarded by mu_
};

// The queue's dependencies on this node: its DID, signer, blocks, ledger, organizers and
// wallet.
TransferQueue::Deps transferDeps(PayloadLayer& s);

// The client requests. CoinPay queues a payment from this node's wallet and starts a sending
// pass (the evidence's sendTransfer) on a task; every refusal is a text in Error.
std::shared_ptr<api::CoinPayReply> CoinPay(PayloadLayer& s, TransferQueue& q,
                                           const api::CoinPayRequest& r);
std::shared_ptr<api::TransferStatusReply> TransferStatus(TransferQueue& q,
                                                         const api::TransferStatusRequest& r);

}  // namespace service
