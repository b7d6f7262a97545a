/*
 * Answers each election call with a neutral result, without reading or changing the service.
 */
#include "service/election.h"

#include "service/service.h"

// Placeholder bodies until the election lands.
namespace service {
// A default-constructed payload by value, so there is no null to test for.
FinalizedPayload localBest(Service&) { return {}; }
blockchain::BlockPtr buildBlockFromBest(Service&, const blockchain::BlockPtr&) { return nullptr; }
// Zero for every pair: neither argument is read, so null pointers are accepted too.
int comparePayload(const blockchain::Payload*, const blockchain::Payload*) { return 0; }
void sendClockMessage(Service&, const blockchain::BlockPtr&) {}
blockchain::BlockPtr selectMostBeautiful(Service&, const blockchain::BlockPtr&) { return nullptr; }
void logElect(Service&, const blockchain::BlockPtr&, const ClockBlockList&,
              const blockchain::BlockPtr&) {}
void ConfirmBlock(Service&, const blockchain::BlockPtr&) {}
}  // namespace service
