// Organizer signatures: the members of the organizer row of height h + 2 each sign the height
// challenge of h and send it to their colleagues (DDSIG). This file holds the node's own
// DDSIG frame, the handler of colleagues' signatures and the three ways proofs leave the pool
// (payload/org_sig_pool.h): for a clock block (orgProofs), for a row at a height
// (heldProofs) and for the node's own pay claims (ownProofs).
//
// Thread safety: the functions may be called from any task at once (UDP workers, the pacing
// task, the clock-block check); the pool guards itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blockchain/model/records.h"
#include "brova/base/kinds.h"
#include "common/hash.h"
#include "service/core/forward.h"
#include "service/net/envelope.h"
#include "service/payload/org_sig_pool.h"

namespace service {

// An own frame to send: the envelope's bytes and the envelope.
struct OrgFrame {
  brova::Bytes raw;
  net::UDPMessage envelope;
};

// The node's own DDSIG for the tip t's height: none unless the queue has more than two rows,
// this node acts as a worker-queue member and stands in row 2. Stores the own signature and
// notes this node online.
std::optional<OrgFrame> organizerSigFrame(RoundLayer& s, const blockchain::BlockPtr& t);

// A colleague's DDSIG that arrived at `arrival`; true when it passed its checks.
bool handleDDSig(RoundLayer& s, const OrganizerSig& r, brova::Time arrival);

// The pool entries of h for the row's members.
std::vector<blockchain::Attend> heldProofs(RoundLayer& s, uint32_t h,
                                           const std::vector<std::string>& row);
// The own entries whose height + 3 lies in [from, to], ascending.
std::vector<blockchain::Attend> ownProofs(RoundLayer& s, const std::string& self, uint32_t from,
                                          uint32_t to);
// The proofs a clock block carries for the block at `target` (the default of orgProofs);
// none for a target below 3.
std::vector<blockchain::Attend> orgProofs(RoundLayer& s, uint32_t target);
// Adds this node's own signature over h when it is in the row and has none yet (the default
// of addOwnOrgSig).
bool addOwnOrgSig(RoundLayer& s, uint32_t target, const std::vector<std::string>& row, uint32_t h,
                  const common::Hash& hc);
// Prunes the pool below orgPoolFloor of the block's height and writes out the statistics.
void organizerPrune(RoundLayer& s, const blockchain::BlockPtr& b);

}  // namespace service
