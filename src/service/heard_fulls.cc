/*
 * Records no sender, so the list is empty for every height asked.
 */
#include "service/heard_fulls.h"

#include "service/service.h"

namespace service {

void noteAhead(Service&, const blockchain::ClockBlock&) {}
std::vector<AddrEntry> aheadOf(Service&, uint32_t) { return {}; }

}  // namespace service
