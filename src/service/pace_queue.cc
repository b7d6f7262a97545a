/*
 * Answers the pacing calls with fixed results: the three filing and retiring functions leave the
 * service untouched, and paceLine returns a constant text of zero counts.
 */
#include "service/pace_queue.h"

#include "service/service.h"

namespace service {

void paceRanked(Service&, const std::string&, std::string_view, uint32_t, brova::ByteView,
                const UDPMessage&) {}
void paceHeld(Service&, const std::string&, const blockchain::ClockBlock&, brova::ByteView,
              const UDPMessage&) {}
void paceRetire(Service&, uint32_t) {}
std::string paceLine(Service&) { return "_PACE_ sent 0, replaced 0, abandoned 0, waiting 0"; }

}  // namespace service
