// The full servers heard to be ahead: for each full server whose clock block carried an
// address, its address and the height of its latest block. Entries 10 or more below the
// highest height are dropped, and while more than 64 remain the ones below the highest too.
// The block sync asks it for further sources.
//
// Thread safety: one mutex, held only inside these calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "blockchain/model/records.h"
#include "service/forward.h"
#include "service/session_servers.h"

namespace service {

// Records the sender of a full clock block with an address and a block.
void noteAhead(Service& s, const blockchain::ClockBlock& cb);
// The full servers heard at or above h, highest first.
std::vector<AddrEntry> aheadOf(Service& s, uint32_t h);

}  // namespace service
