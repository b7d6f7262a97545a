// The signed-payload pool's offer and the forfeit bookkeeping of its signers.
//
// The pool (ServiceCore::finalizedPool) keeps the single best signed record of the round. A
// signer that signs two different records for one label forfeits that label: its record
// leaves the pool and no later record of it is admitted for that label. The digest of a
// record is SHA-256 over its PrevHash and its payload's Hash.
//
// The best record of the pool (localBest) is the election's and the packing's starting point.
//
// Thread safety: improveFinalizedPoolIfBetter and localBest run with the service's mu held by
// the caller; the forfeit maps (PayloadLayer::finalizedBy) take their own mutex, inside mu.
// The form of localBest that reads the tip and the worker queue itself takes chain locks
// inside mu, so callers that can read them first give them to the other form, which reads
// only the pool.
#pragma once

#include <cstdint>
#include <string>

#include "blockchain/model/records.h"

#include "common/hash.h"
#include "service/core/forward.h"

namespace service {

// SHA-256(PrevHash ‖ payload Hash); the caller checks that the payload is present.
common::Hash recordDigest(const FinalizedPayload& record);

// Offers a record to the pool, keyed by its signer; the caller holds s.mu.
void improveFinalizedPoolIfBetter(PayloadLayer& s, const FinalizedPayload& record);

// Notes the signer's digest for the label; a second, different digest forfeits the label.
void noteCommitleSeen(PayloadLayer& s, uint32_t label, const std::string& signer,
                      const common::Hash& digest);
// Whether the signer forfeited the label.
bool finalizedVoid(PayloadLayer& s, uint32_t label, const std::string& signer);

// The best record of the pool on the current tip, or a default one (the tip's hash, the
// first member of WQ[0], no payload); the caller holds s.mu.
FinalizedPayload localBest(PayloadLayer& s);
// The same on `tip` with `centre` as the default's signer; reads no chain state.
FinalizedPayload localBest(PayloadLayer& s, const blockchain::BlockPtr& tip, const std::string& centre);
// The first member of WQ[0]; "" when the queue or the row is empty.
std::string wqCentre(ServiceCore& s);

}  // namespace service
