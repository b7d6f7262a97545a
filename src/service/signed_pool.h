// The signed-payload pool's offer and the forfeit bookkeeping of its signers.
//
// The pool (Service::finalizedPool) keeps the single best signed record of the round. A
// signer that signs two different records for one label forfeits that label: its record
// leaves the pool and no later record of it is admitted for that label. The digest of a
// record is SHA-256 over its PrevHash and its payload's Hash.
//
// Thread safety: improveFinalizedPoolIfBetter runs with the service's mu held by the caller;
// the forfeit maps (Service::finalizedBy) take their own mutex, inside mu.
#pragma once

#include <cstdint>
#include <string>

#include "common/hash.h"
#include "service/forward.h"

namespace service {

// SHA-256(PrevHash ‖ payload Hash); the caller checks that the payload is present.
common::Hash recordDigest(const FinalizedPayload& record);

// Offers a record to the pool, keyed by its signer; the caller holds s.mu.
void improveFinalizedPoolIfBetter(Service& s, const FinalizedPayload& record);

// Notes the signer's digest for the label; a second, different digest forfeits the label.
void noteCommitleSeen(Service& s, uint32_t label, const std::string& signer,
                      const common::Hash& digest);
// Whether the signer forfeited the label.
bool finalizedVoid(Service& s, uint32_t label, const std::string& signer);

}  // namespace service
