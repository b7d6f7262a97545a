// The memoised signature check of clock blocks (cbSigOK), over the service's signature memo
// (sig_memo.h; the signed payloads' check is the verification's). A clock block's organizer
// proofs are checked against the chain's rows on every call and offered to the organizer
// signature pool (org_sig_pool.h); their signatures are checked with one product of pairings
// for all of them, and that verdict is memoised like the header signature's.
//
// Thread safety: it may be called from any number of tasks at once; the memo guards itself
// and the worker queue is read under the read side of chainLock.
#pragma once

#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "service/core/forward.h"

namespace service {

// True when the clock block is whole, its organizer proofs (if any) hold and name its author,
// and its signature is its author's. Failures are not explained.
bool cbSigOK(PayloadLayer& s, const blockchain::ClockBlock& cb);

}  // namespace service
