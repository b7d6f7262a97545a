// The checks a full server makes before anything of a round counts: a committed payload
// (verifyPayload, for the adoption of ORGANIZED payloads), a signer's signed record received
// as SIGNED (verifyFinalizedOnce, handleFinalized) and a whole block about to be written,
// elected or synced (VerifySyncedBlock). Each refusal is named in a log line and, for
// payloads, in the error given back; a refused block's reason is kept as the last refusal
// (rejectWhy), which stuckWhy reads.
//
// These run on UDP workers and round tasks: a missing tip is refused with a log line, never
// a process stop. Signatures over several keys and messages (the rows of a payload, the
// block's or the signer's own) are checked together with one product of pairings; a failure
// is then traced one by one, so every refusal names the same item and text as a check of
// each in turn would.
//
// Thread safety: the checks keep no state of their own and may run on any number of tasks at
// once. handleFinalized takes the service's mu only around the pool offer; rejectWhy and
// stuckWhy go through the stuck memory (RoundLayer::stuck), which guards itself.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "service/core/forward.h"
#include "utils/verified_sigs.h"

namespace service {

// A node without a chain database asks a connector (RemoteQueries::verifyPayloadAtOC); every
// other node checks the payload itself.
brova::Error verifyPayload(RoundLayer& s, const blockchain::Payload& p);
brova::Error verifyPayloadLocal(RoundLayer& s, const blockchain::Payload& p);

// The check of a signed record, and the same once per payload, tip and first worker-queue
// row over the signature memo (a node without a chain database asks its connectors,
// RemoteQueries::verifyFinalizedAtOC, which keep their own memo).
brova::Error verifyFinalizedOnce(RoundLayer& s, const FinalizedPayload& record);
brova::Error verifyFinalized(RoundLayer& s, const FinalizedPayload& record);

// Takes a SIGNED record from `signer`; true when it was offered to the pool. Each outcome is
// counted (signedIn, seen_counts.h): "light", "parent", "row", "verify" or "stored".
bool handleFinalized(RoundLayer& s, const FinalizedPayload& record, const std::string& signer);

// True when the block may be written on the tip; a refusal goes to rejectWhy. A signature
// whose exact triple `known` holds is taken as valid; every other rule is checked as ever.
bool VerifySyncedBlock(RoundLayer& s, const blockchain::BlockPtr& block,
                       const blockchain::BlockPtr& tip,
                       const utils::VerifiedSigs* known = nullptr);

// The signatures of a run of blocks checked together (one utils::VerifyBatch): each active
// block's author over its header hash, its payload rows as VerifySyncedBlock checks them, its
// committer over the payload's OrgDigest and its transactions' as txSigs checks them (those
// whose signer the chain can name yet, appendTXChecks).
// Those found valid go to `known` (all of them when the batch passes); each block's own check
// then passes them over and still meets and names any failure itself.
void verifyGroupSigs(RoundLayer& s, std::span<const blockchain::BlockPtr> blocks,
                     utils::VerifiedSigs& known);

// Logs the reason and keeps it as the last refusal; stuckWhy gives it ("" before any).
void rejectWhy(RoundLayer& s, std::string_view reason);
std::string stuckWhy(RoundLayer& s);

}  // namespace service
