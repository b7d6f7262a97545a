// The own-row update: the periodic check of the own column (UpdateNodeViaUDP), which rotates
// one connector of a full column when its time has come, the signed submission of a changed
// own row (submitSelfRow) with its cooldown, and the one-line report of why no update went.
//
// Thread safety: SelfUpdate's members are atomics or guarded by their own mutex; selfUpdateMu
// is only ever try-locked, so overlapping passes skip. Callable from any task.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "blockchain/model/records.h"
#include "common/hash.h"
#include "service/core/forward.h"

namespace service {

struct SelfUpdate {
  std::mutex selfUpdateMu;  // held while a periodic update runs
  std::mutex mu;
  std::optional<common::Hash> submitted;  // guarded by mu: the last own row submitted
  std::string skipLast;                   // guarded by mu: the last skip reason
};

// Active for 60 s after a submission; then until the registry row shows the submitted hash,
// never beyond 300 s. Inactive when nothing was submitted.
bool selfSubmitCooldownActive(RowsLayer& s);
// Starts the cooldown for this row hash (RowsLayer::lastSelfSubmitAt: now).
void markSelfSubmit(RowsLayer& s, const common::Hash& hash);
// Records why an own-column update was not sent; a new reason is logged once.
void updSkip(RowsLayer& s, std::string_view reason);
// Signs the row, self-checks it against the snapshot and sends it as UPDATE_STAGED.
void submitSelfRow(RowsLayer& s, std::string_view tag, blockchain::Node row,
                   const blockchain::Node& snapshot);
// The periodic own-column update (a try-lock: overlapping passes skip).
void UpdateNodeViaUDP(RowsLayer& s);

}  // namespace service
