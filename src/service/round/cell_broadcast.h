// Cell broadcast: a worker-queue member that accepts another organizer's signature record
// carrying that organizer's block spreads the block once to its cell as a signed "CELLBLOCK"
// message: to its own connectors and to the full servers that use it as a connector. A node
// that receives one checks it, keeps the block in the rival-block cache (so that it is at hand
// when the block is offered later) and passes it on within its own cell, or bridges it into
// the cell of the full servers it serves, depending on whom it came from. Counters of all of
// this are logged once per round ("_SCI_").
//
// Every refusal of a received cell block is silent but for its counter: nothing is logged
// and nothing is answered to a sender.
//
// Thread safety: every function may be called from any task at once. The claims have their
// own mutex; the counters are atomic and taken one by one, so a summary may split an event
// between two rounds' lines. Sends run on tasks of their own: no caller waits for them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/model/records.h"
#include "brova/base/fields.h"
#include "brova/base/kinds.h"
#include "common/hash.h"
#include "service/core/forward.h"

namespace service {

// The data of a "CELLBLOCK" envelope.
struct CellBlock {
  std::string Author;  // the worker-queue member that signed
  brova::Bytes Block;  // the block, BlockToBytes
  brova::Bytes Sig;    // the author's signature over cellMessage(block hash)

  BROVA_RECORD(CellBlock, "service.CellBlock",
               BROVA_FIELD(Author, "author"),
               BROVA_FIELD(Block, "block"),
               BROVA_FIELD(Sig, "sig"));
};

inline constexpr std::string_view kCellDomain = "zorvane-cellblock|";

// What the author signs: the domain text followed by the block's hash.
brova::Bytes cellMessage(const common::Hash& blockHash);

// The fifteen counters of the round line, in its order.
class CellStats {
 public:
  enum Counter : size_t {
    kOffered,     // a block carried by an accepted organizer signature record was noted
    kNotWQM,      // such a block while this node is no worker-queue member
    kSentBefore,  // such a block already claimed for cell sending
    kSent,        // a cell block is about to be built and sent
    kTargets,     // one destination attempted
    kDelivered,   // the unicast to it succeeded
    kIn,          // a cell block arrived
    kBad,         // undecodable, a field missing, block height off, or no tip or signer
    kWindow,      // more than 2 below or more than 5 above the tip
    kNotInWQ,     // author in no worker-queue row
    kBadSig,      // signature does not verify
    kKnown,       // already in the rival-block cache
    kCell,        // a new block passed on to this node's connectors
    kBridge,      // a new block passed on to the full servers this node serves
    kKept,        // a new block kept without passing it on
    kCount
  };
  using Values = std::array<int64_t, kCount>;

  void Add(Counter c) { v_[c].fetch_add(1, std::memory_order_relaxed); }
  int64_t Get(Counter c) const { return v_[c].load(std::memory_order_relaxed); }
  // Every counter, each read and zeroed in one atomic step.
  Values Take();

 private:
  std::array<std::atomic<int64_t>, kCount> v_{};
};

// The blocks this node has claimed for cell sending, by hash. A claim lives until a claim at
// a tip more than two heights above it prunes it; at most 4,096 are held (a claim beyond is
// refused, as if sent before).
class CellClaims {
 public:
  static constexpr size_t kMax = 4096;

  // True only for the first claim of `hash`.
  bool first(uint32_t h, uint32_t tip, const common::Hash& hash);

 private:
  std::mutex mu_;
  std::map<common::Hash, uint32_t> sent_;  // guarded by mu_: block hash -> height
};

// The state of the cell broadcast, owned by the service.
struct CellBroadcast {
  CellStats stats;
  CellClaims claims;
};

bool cellFirst(RoundLayer& s, uint32_t h, uint32_t tip, const common::Hash& hash);
// Builds, signs and sends this node's cell block for b, when b has a header, the node a
// signer, and it acts as a worker-queue member.
void cellSend(RoundLayer& s, const blockchain::BlockPtr& b);
// A block carried by an accepted organizer signature record, noted in the rival cache: counted
// as offered, then sent to the cell when this node is a worker-queue member and claims it
// first ("not a WQM" and "sent before" count the rest).
void offerCellBlock(RoundLayer& s, const blockchain::BlockPtr& b, uint32_t tip);

// This node's connectors (ownOCs), then its full centres, each once, never this node.
std::vector<std::string> cellTargets(RoundLayer& s);
// The connectors of this node's own row, in row order, without empty IDs and this node.
std::vector<std::string> ownOCs(RoundLayer& s);
// This node's centres (centersOfMe) that are not client centres, in that order.
std::vector<std::string> fullCentresOfMe(RoundLayer& s);
// Unicasts raw to each ID except skip, counting targets and deliveries.
void cellEach(RoundLayer& s, const std::vector<std::string>& ids, const std::string& skip,
              brova::ByteView raw, const UDPMessage& envelope);

// A received "CELLBLOCK" envelope.
void handleCellBlock(RoundLayer& s, brova::ByteView raw, std::string_view senderIP,
                     const std::string& senderDID, const UDPMessage& envelope);
// Logs the "_SCI_" line of tip height h and zeroes the counters; nothing when no block was
// offered or received.
void sciSummary(RoundLayer& s, uint32_t h);

}  // namespace service
