// The memoised signature checks of clock blocks (cbSigOK) and signed payloads
// (verifyFinalized), over the service's signature memo (sig_memo.h). A clock block's
// organizer proofs are checked against the chain's rows on every call and offered to the
// organizer signature pool (the putProofs seam); their signatures are checked with one
// product of pairings for all of them, and that verdict is memoised like the header
// signature's. A signed payload's verdict is keyed by the chain's tip and
// its first worker-queue row as well, so it is checked again once either changes.
//
// Thread safety: both may be called from any number of tasks at once; the memo guards itself
// and the worker queue is read under the read side of chainLock.
#pragma once

#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "service/forward.h"

namespace service {

// True when the clock block is whole, its organizer proofs (if any) hold and name its author,
// and its signature is its author's. Failures are not explained.
bool cbSigOK(Service& s, const blockchain::ClockBlock& cb);

// The check of a signed payload (verifyFinalizedOnce), once per payload, tip and first row.
// A node without a chain database checks without the memo.
brova::Error verifyFinalized(Service& s, const FinalizedPayload& fp);

}  // namespace service
