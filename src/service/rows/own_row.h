// This node's own row and its registration: the row built and signed afresh, the column it
// proposes (its current connectors, then the nodes it has heard of), the record of heard
// nodes (seenCBn, kept in local.db under "ocbackup"/"seen"), and the fill: while the own row
// is missing or its column short, each node heard at a new height gets the row in a REGISTER
// (at most once per node and height). Also the column helpers of a rotation.
//
// Thread safety: seenCBn has its own lock (RowsLayer::seenCBn.mu); OwnRowState's fill record has
// its own; the save time and the load guard are atomic / once. The fill and the save run as
// tasks of their own. Callable from any task.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "blockchain/model/records.h"
#include "service/core/forward.h"

namespace service {

// seenCBn is trimmed past this many entries, of those heard 200 heights or more before.
inline constexpr size_t kSeenCBnMax = 400;
inline constexpr uint32_t kSeenCBnKeep = 200;

struct OwnRowState {
  std::once_flag ocLoaded;          // the saved seenCBn merged in once
  std::atomic<int64_t> ocSavedAt{0};  // Unix ns of the last save; 0 for none
  std::mutex fillMu;
  std::map<std::string, uint32_t> fillAsked;  // guarded by fillMu: node -> last height asked
};

// The own row: ID, full flag, advertised address and domain (a full server's), the proposed
// column, hash and signature.
blockchain::Node buildSelfNode(RowsLayer& s);
// The current connectors, then the heard nodes ascending (not this node), cut to the cap.
std::vector<std::string> fillColumnFor(RowsLayer& s);
// A node heard at height h: noted in seenCBn, and a fill started while the column is short.
void noteSeenCB(RowsLayer& s, const std::string& id, uint32_t h);
// Whether a fill of `id` at h is due (recorded when it is).
bool fillAskDue(RowsLayer& s, const std::string& id, uint32_t h);
// Sends the own row as REGISTER to that node alone.
void registerFillTo(RowsLayer& s, const std::string& id, uint32_t h);
// seenCBn merged from and written to "ocbackup"/"seen" (at most one save per 30 s).
void loadOCBackup(RowsLayer& s);
void saveOCBackup(RowsLayer& s);

// The index of the first entry with the smallest entry height (no readable height counts as
// 0, one beyond 32 bits as 4,294,967,295); −1 for an empty column.
int oldestEntryIndex(const std::vector<std::string>& column);
// The column without entry i, the new entry appended; and the short ID of the removed entry.
std::pair<std::vector<std::string>, std::string> rotateEntryAt(
    const std::vector<std::string>& column, size_t i, const std::string& entry);

}  // namespace service
