// The payload roles of the worker queue at the start of Time_2: the organizer (WQ[2]) freezes
// its packed organization for label tip+2, the committer (WQ[1]) commits the organization
// frozen for label tip+1 and hands it to adoption, and the signer (WQ[0]) signs the adopted
// payload for label tip (or its own) as the payload of block tip+1 and sends it as SIGNED.
// A payload's label is one below the height of the block that carries it.
//
// Thread safety: the roles run on the round's Time_2 task, one after the other; the frozen
// organization (RoundLayer::ddFrozen) has its own mutex, and the packing runs outside it, so
// that of two racing freezes the first stays. committedPool and finalizedPool are read and
// changed under the service's mu.
#pragma once

#include <cstdint>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "common/hash.h"
#include "service/core/forward.h"
#include "service/net/consensus_records.h"

namespace service {

// This node's frozen organization: what the organizer packed per label, read by the
// committer one round later. A node in both WQ[1] and WQ[2] (a lone server stands in every
// row) freezes label T+2 right before it commits label T+1 in the same step, so the label
// before the newest is kept too; older ones are dropped at each freeze.
struct CommittedAsDDer {
  std::mutex mu;
  // guarded by mu: label -> the six packed results (rows, attributes, transactions, names,
  // replay references, history hashes); none when the packing gave nothing.
  std::map<uint32_t, std::optional<blockchain::Payload>> byLabel;
};

// The organizer: packs once per label when this node is in WQ[2] of a queue of three rows.
void freezeOrganize(RoundLayer& s, const blockchain::BlockPtr& tip);
// The committer's payload for label tip+1: the frozen organization (or nothing) and the
// stamp: commitStamp of the consensus time of the round on this tip, or of t2StartNs.
blockchain::Payload commitPayload(RoundLayer& s, const blockchain::BlockPtr& tip);
// The stamp rule alone: base (Unix ns) plus the height spacing (60 s) plus 500 000 ns, cut to
// whole milliseconds, so the stamp is one height ahead, rounded half up to the millisecond.
int64_t commitStamp(int64_t baseNs);
// The committer: commits and hands its payload to adoption when this node is in WQ[1].
void commitAndSend(RoundLayer& s, const blockchain::BlockPtr& tip);
// The payload the signer of block 1 signs: label 0, the genesis row with attribute UPDATE.
blockchain::Payload genesisRowPayload(RoundLayer& s, const blockchain::BlockPtr& tip);
// The signer: signs and sends a SIGNED record when this node is in WQ[0].
void signAndSend(RoundLayer& s, const blockchain::BlockPtr& tip);
// This node's signed record of `payload` for block `height` on `prev`; a null payload gives a
// record with neither signature nor stamp.
brova::Result<FinalizedPayload> signPayload(RoundLayer& s,
                                            const std::shared_ptr<blockchain::Payload>& payload,
                                            uint32_t height, const common::Hash& prev);
// This node's own committed payload for label tip height (its committer turn missed), or null
// when the tip is not on the stored chain, the row cannot be drawn or the commit fails.
std::shared_ptr<blockchain::Payload> ownOrganized(RoundLayer& s, const blockchain::BlockPtr& tip);

}  // namespace service
