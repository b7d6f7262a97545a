// The staged node rows of an organizer (pendingPK, pendingPKAttr, pendingPKPos): the rows
// registrations and updates bring, one per node ID, waiting for the organizer packing.
//
// Staging merges or replaces a row of the same ID by fixed rules, so every organizer keeps
// the same row without talking to the others; the pool only grows until the pool cleaning
// empties it (a node outside the worker queue) or the hand-over clears what landed.
//
// Thread safety: StagedRows::mu (pendingPKMu) guards the three fields; stagePendingAt expects
// the caller to hold it, every other function takes it itself. The one-IP-one-DID check of
// staging reads the chain's IP table with the lock held (the chain's locks are leaves here).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "blockchain/model/records.h"
#include "common/hash.h"
#include "service/core/forward.h"

namespace service {

struct StagedRows {
  std::mutex mu;
  std::vector<blockchain::Node> rows;                // guarded by mu: at most one per ID
  std::vector<blockchain::Attr> attrs;               // guarded by mu: one per row, same index
  std::map<std::string, blockchain::ReplayPos> pos;  // guarded by mu: ID -> first replay position
};

// Stages one row with its attribute (1 registration, 2 update); the caller holds mu.
void stagePendingAt(RowsLayer& s, blockchain::Attr attr, const blockchain::Node& row,
                    const blockchain::ReplayPos& pos);
// Takes the lock and stages the row as an update; a copy of it as a registration.
void stageNodeAt(RowsLayer& s, const blockchain::Node& row, const blockchain::ReplayPos& pos);
void stageRegistrationRowAt(RowsLayer& s, const blockchain::Node& row,
                            const blockchain::ReplayPos& pos);
// Whether the row is in the registry already (for a registration: any row) or staged.
bool nodeHeld(RowsLayer& s, const blockchain::Node& row, blockchain::Attr attr);
// Whether the registry row already holds the candidate's column, address, domain and flag.
bool rowHolds(const blockchain::Node& ledger, const blockchain::Node& candidate);
// SHA-256 of the row's framework encoding followed by the attribute, 4 bytes big-endian.
common::Hash rowMsgHash(const blockchain::Node& row, blockchain::Attr attr);

// The rows for a payload (leastPerRequester under the lock): sorted by ID, one per ID, with
// each ID's attribute; and a copy of the positions.
std::pair<std::vector<blockchain::Node>, std::map<std::string, blockchain::Attr>> pendingPKCopy(
    RowsLayer& s);
std::map<std::string, blockchain::ReplayPos> pendingPKPositions(RowsLayer& s);
// Per ID the row of the smallest rowMsgHash (the earlier on a tie), ordered by ID.
std::pair<std::vector<blockchain::Node>, std::map<std::string, blockchain::Attr>>
leastPerRequester(const std::vector<blockchain::Node>& rows,
                  const std::vector<blockchain::Attr>& attrs);

// The order of two competing candidates of one ID, the same at every organizer: SHA-256 of
// the attribute in decimal, a zero byte and the row's sorted column IDs joined by ",".
common::Hash stageRank(const blockchain::Node& row, blockchain::Attr attr);
// The IDs of a's entries, then b's, each once, empty ones skipped; cut to max when max > 0.
std::vector<std::string> unionCols(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b, size_t max);
// The first worker-queue member with this ID, rows searched in order; none without one.
std::optional<blockchain::WorkerPair> FindWorkerPair(RowsLayer& s, const std::string& id);

}  // namespace service
