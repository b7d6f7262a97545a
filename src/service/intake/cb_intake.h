// Clock-block intake on a full server: for every admitted clock block, whether it is dropped,
// only recorded, refused (each refusal counted under its fate tag), followed as the best
// candidate for the next height and forwarded, kept for a replay after a sync, or taken as the
// reason to start one.
//
// Thread safety: handleCB runs on the UDP workers, many at once. cbMu guards CBs, mu the
// signed pool; the fork store, the heard full servers and the fork lines each lock only
// inside their own calls. Syncs and forwards run as tasks of their own; no lock is held
// across a call of another feature.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "service/core/forward.h"

namespace service {

// Intake of one clock block; again: offered a second time by this node itself (after a sync,
// or from the fork store). Errors only "handleClock: CB without its block" and
// "handleClock: latest block is nil".
brova::Error handleCB(IntakeLayer& s, const std::shared_ptr<blockchain::ClockBlock>& cb, bool again,
                      std::string_view senderIP, const std::string& senderDID);
// The follow step of a clock block one above the tip.
void followCB(IntakeLayer& s, const std::shared_ptr<blockchain::ClockBlock>& cb,
              const blockchain::BlockPtr& tip, std::string_view senderIP,
              const std::string& senderDID);
// The header check of a block one above its parent (passive blocks: parent stamp + the
// height spacing in the parent stamp's unit, authored by the WQ[0] centre).
brova::Error headerFits(IntakeLayer& s, const blockchain::Block& b, const blockchain::Block& parent);
// Forwards a followed clock block when the round's forward quota admits its sender.
void forwardCB(IntakeLayer& s, const std::shared_ptr<blockchain::ClockBlock>& cb,
               std::string_view senderIP, const std::string& senderDID);
// The sync for one clock block (run as a task of its own): gap: toward its height − 1 above
// the tip, once per target while the once-guard holds; else a fork sync, once per the lower
// of tip and block height. The clock block is offered again when its parent became the tip.
void runCBSync(IntakeLayer& s, const std::shared_ptr<blockchain::ClockBlock>& cb, bool gap,
               bool rejoin);

}  // namespace service
