// Transaction intake: the pending transaction pool of an organizer, the "TX" handler that
// fills it, the signature and ledger checks every payload's transactions pass, and the two
// refusal lines through which every refused transaction and node row is reported.
//
// Only a node that organizes (willOrganize) takes transactions in; the node's own makers
// (pay claims, transfers, slashes) stage theirs directly with stageTXAt. Packing reads the
// pool (packing.h); the pool cleaning empties it off the queue and drops what has landed
// (pool_cleaning.h).
//
// Thread safety: PendingTXs::mu guards both maps; it is a leaf lock, held only to read or
// change them. payInFlight takes the service's `mu` alone while it reads the payload pools,
// then, after releasing it, the leaf lock of its hash memo (PendingTXs::inFlight). txSigs
// reads and fills the node's proven signatures, which guard themselves and are never locked
// while a signature is checked. Every function may be called from any task (UDP workers, the
// round engine, the makers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "common/hash.h"
#include "service/core/forward.h"
#include "service/net/envelope.h"
#include "utils/verified_sigs.h"

namespace service {

// At most this many transactions wait in the pool: each passes intake alone against its
// sender's balance, so without a bound one funded sender could fill memory.
inline constexpr size_t kMaxPendingTX = 65536;

// The pending transaction pool (pendingTX, pendingTXPos under pendingTXMu).
struct PendingTXs {
  std::mutex mu;
  std::map<std::string, blockchain::TX> txs;         // guarded by mu: TX hash (32 bytes) -> TX
  std::map<std::string, blockchain::ReplayPos> pos;  // guarded by mu: TX hash -> replay position

  // The TX hashes of each payload found in flight, so that a payload is hashed once and not
  // at every intake. Pooled payloads are never changed; holding them keeps their address.
  struct InFlightMemo {
    std::mutex mu;
    // guarded by mu: the payloads of the last look, each with its TX hashes
    std::vector<std::pair<std::shared_ptr<const blockchain::Payload>,
                          std::unordered_set<std::string>>> sets;
  } inFlight;
};

// The kind word of a transaction in log lines: "slash", "name", "pay" or "paycheck".
std::string_view txKind(const blockchain::TX& tx);
// The short log description of a transaction ("pays %s %d.%02d (%x)", …).
std::string txItem(const blockchain::TX& tx);

// "TX" envelopes: decoded, checked at tip + 2 and staged; anything else is a log line.
void handleTX(PayloadLayer& s, const UDPMessage& envelope);
// The first signature error of the list at height h (subjects resolved as of h − 1), or none.
// The list is checked with one multi-pairing; on a failure one by one, so the error named is
// the first failing transaction's. A signature whose exact triple `known` or the node's
// proven signatures (PayloadLayer::provenTXSigs) hold is not paired again; each one found
// valid here joins the proven ones.
brova::Error txSigs(PayloadLayer& s, const std::vector<blockchain::TX>& txs, uint32_t h,
                    const utils::VerifiedSigs* known = nullptr);
// txSigs, then the ledger's check of the list after height h.
brova::Error verifyTXs(PayloadLayer& s, const std::vector<blockchain::TX>& txs, uint32_t h,
                       const utils::VerifiedSigs* known = nullptr);
// Every transaction of the payload: with h > 0 verifyTXs at h; with h = 0 txSigs at the
// payload's label + 1.
brova::Error payloadTXs(PayloadLayer& s, const blockchain::Payload& p, uint32_t h,
                        const utils::VerifiedSigs* known = nullptr);
// The signature checks txSigs would make of the payload's transactions, for a batch that
// checks them ahead: each signer named by its DID, and each named by a name while the chain
// holds the names as of the payload's label (its tip at `tipH` or above), and not proven
// before; the others are left to txSigs. `dids` and `hashes` keep what the checks view.
struct TXSigChecks {
  std::deque<std::string> dids;
  std::deque<common::Hash> hashes;
};
void appendTXChecks(PayloadLayer& s, const blockchain::Payload& p, uint32_t tipH,
                    TXSigChecks& keep, std::vector<utils::SigCheck>& checks);
// True when the transaction is in the payload on its way into the next block: a committed
// payload of the tip's label or the payload of a signed record on the tip.
bool payInFlight(PayloadLayer& s, const blockchain::TX& tx);
// Puts the transaction into the pool (the first of one hash stays; a non-zero position
// replaces the earlier one). False, and nothing stored, when the pool is full.
bool stageTXAt(PayloadLayer& s, const blockchain::TX& tx, const blockchain::ReplayPos& pos);

// "_REJECT_ %s %s H:%d %s %s: %v" for a refused transaction.
void rejectTX(PayloadLayer& s, std::string_view stage, uint32_t h, const brova::Error& reason,
              const blockchain::TX& tx);

}  // namespace service
