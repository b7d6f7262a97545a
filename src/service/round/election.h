// The own clock block, the election at Time_5 and the confirmation of the elected block.
//
// At Time_3 a full server composes its candidate block for the next height from the best
// signed record of its pool (buildBlockFromBest) and at the end of Time_3 sends it wrapped in
// its own clock block (sendClockMessage). At Time_5 it elects the most beautiful block built
// on its tip among the round's clock blocks (RoundLayer::CBs), or a floor block, and confirms
// it: checked once more (VerifySyncedBlock), written, and the worker queue shifted.
//
// Thread safety: selectMostBeautiful holds cbMu only while it copies CBs, sendClockMessage only to
// append. Everything else may run on any task.
#pragma once

#include <memory>
#include <string>

#include "blockchain/model/records.h"
#include "service/base/helpers.h"
#include "service/core/forward.h"
#include "service/net/consensus_records.h"
#include "service/payload/signed_pool.h"

namespace service {

// This node's candidate block at tip+1: active from the best record, else a floor block.
blockchain::BlockPtr buildBlockFromBest(RoundLayer& s, const blockchain::BlockPtr& tip);
// -1, 0 or 1: the organizer order of two payloads, a present one above an absent one.
int comparePayload(const blockchain::Payload* a, const blockchain::Payload* b);
// Wraps, signs, keeps (in CBs) and sends this node's clock block of `block`.
void sendClockMessage(RoundLayer& s, const blockchain::BlockPtr& block);
// The block elected among the round's clock blocks on the tip, the floor block, or null.
blockchain::BlockPtr selectMostBeautiful(RoundLayer& s, const blockchain::BlockPtr& tip);
// The "_ELECT_" line over the round's clock blocks.
void logElect(RoundLayer& s, const blockchain::BlockPtr& tip, const ClockBlockList& cbs,
              const blockchain::BlockPtr& best);
// Checks, writes and makes the elected block the latest one (shifting the worker queue).
void ConfirmBlock(RoundLayer& s, const blockchain::BlockPtr& block);

}  // namespace service
