// The own-row cache: this node's registry row, read again only after the chain reports a
// change of it (or after a failed read), so that the many callers on frequent paths (every
// clock block, every height, every maintenance pass) never touch the registry or, on a
// client without a chain database, a connector. A change of the row closes the sessions of
// connectors that left the column; the row also gives the self-row state that tells the
// own-row upkeep whether it must run (row missing, column short, or rotation time reached).
//
// Thread safety: OwnRowCache's members are atomics (the logged state text has its own
// mutex). Concurrent ownRow callers may both read a dirty row; a read's result is stored only
// when no read that began later has stored already, so an older read never wins, and a
// notification during a read leaves the cache dirty for the next call. closeRetiredSessions
// takes colSessMu alone and closes sessions outside it. Callable from any task.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/model/records.h"
#include "service/core/forward.h"

namespace service {

struct OwnRowCache {
  // One read's result: the row (null for none), the change count it answers, the order in
  // which reads began, and the tip height then.
  struct Entry {
    std::shared_ptr<blockchain::Node> row;
    uint64_t gen = 0;
    uint64_t seq = 0;
    uint32_t readAt = 0;
  };
  std::atomic<uint64_t> gen{1};  // counts change notifications; the cache starts dirty
  std::atomic<uint64_t> seq{0};  // numbers the reads as they begin
  std::atomic<std::shared_ptr<const Entry>> entry;  // null until the first read stored
  std::atomic<bool> needsAction{false};  // row missing or column short
  std::atomic<int64_t> rotateAt{0};       // Unix seconds; 0 for none
  std::atomic<uint64_t> reads{0};         // registry reads, for the tests and the bench
  std::mutex noteMu;  // orders the noting of read states (needsAction, rotateAt)
  std::mutex logMu;
  std::string logged;  // guarded by logMu: the last self-row state logged
};

// This node's row: the cached one unless dirty; null when it has none or the read failed. A
// node without a chain database gets no change notifications: while its row is missing or
// short, it asks its connectors again once per new tip, and keeps the row it had when that
// read fails.
std::shared_ptr<blockchain::Node> ownRow(PeersLayer& s);
// The cache must read the row again (the chain changed this node's row).
void markOwnRowDirty(PeersLayer& s);
// Whether the next ownRow reads the registry.
bool ownRowDirty(PeersLayer& s);
// For each connector in `before` missing from `after`: its failure count cleared; a full
// server drops any session held to it, a client closes its column session with a line.
void closeRetiredSessions(PeersLayer& s, const std::vector<std::string>& before,
                          const std::vector<std::string>& after);
// Whether the own-row update should run now.
bool selfCheckDue(PeersLayer& s);
// The self-row state for a freshly read row (null for none) at height h.
void noteSelfRow(PeersLayer& s, const blockchain::Node* row, uint32_t h);
// "[SELFROW] %s", once per change of the text.
void logSelfRow(PeersLayer& s, std::string_view state);
// A Unix time in seconds as "YYYY-MM-DD HH:MM:SS" (UTC).
std::string utcText(int64_t unixSeconds);

}  // namespace service
