#include "service/peers/row_cache.h"

#include <time.h>

#include <chrono>
#include <set>
#include <utility>

#include "blockchain/handle/registries.h"
#include "blockchain/registry/registry.h"
#include "blockchain/rules/population.h"
#include "blockchain/model/column_entry.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "service/peers/col_sessions.h"
#include "service/peers/columns.h"
#include "service/net/session.h"
#include "service/peers/peers_layer.h"

namespace service {

std::shared_ptr<blockchain::Node> ownRow(PeersLayer& s) {
  OwnRowCache& c = s.ownRowCache;
  const uint32_t tip = s.tipH();
  std::shared_ptr<const OwnRowCache::Entry> held = c.entry.load();
  const uint64_t gen = c.gen.load();
  const bool unheard = held && blockchain::NoDB.load() && c.needsAction.load() &&
                       held->readAt != tip;
  const bool clean = held && held->gen == gen;
  if (clean && !unheard) return held->row;
  const uint64_t seq = c.seq.fetch_add(1) + 1;
  if (!s.chain) return nullptr;
  c.reads.fetch_add(1);
  brova::Result<blockchain::NodePtr> got = blockchain::GetPKById(*s.chain, s.NodeID());
  if (!got && clean) {
    // A refresh at a new tip that failed keeps the row it had, until the next tip: a client
    // whose connectors have moved on past its tip must still judge their headers by its row.
    auto kept = std::make_shared<const OwnRowCache::Entry>(
        OwnRowCache::Entry{held->row, gen, seq, tip});
    std::shared_ptr<const OwnRowCache::Entry> old = c.entry.load();
    while ((!old || old->seq < seq) && !c.entry.compare_exchange_weak(old, kept)) {
    }
    return held->row;
  }
  if (!got) return nullptr;  // nothing stored: the cache stays dirty
  auto next = std::make_shared<const OwnRowCache::Entry>(
      OwnRowCache::Entry{*got, gen, seq, tip});
  std::shared_ptr<const OwnRowCache::Entry> old = c.entry.load();
  do {
    if (old && old->seq > seq) return next->row;  // a later read stored already
  } while (!c.entry.compare_exchange_weak(old, next));
  const std::shared_ptr<blockchain::Node>& fresh = next->row;
  const std::shared_ptr<blockchain::Node> before = old ? old->row : nullptr;
  const uint32_t h = tip + 1;
  if (before && fresh) {
    closeRetiredSessions(s, columnOf(*before), columnOf(*fresh));
  } else if (!before && fresh) {
    blockchain::JoinConstants(*s.chain, h);
  }
  {
    // The states are noted in the order of the reads: a read that a later one overtook notes
    // nothing, so a stale rotation time never replaces a newer one.
    std::lock_guard lock(c.noteMu);
    if (c.entry.load() == next) noteSelfRow(s, fresh.get(), h);
  }
  return fresh;
}

void markOwnRowDirty(PeersLayer& s) { s.ownRowCache.gen.fetch_add(1); }

bool ownRowDirty(PeersLayer& s) {
  const std::shared_ptr<const OwnRowCache::Entry> held = s.ownRowCache.entry.load();
  return !held || held->gen != s.ownRowCache.gen.load();
}

void closeRetiredSessions(PeersLayer& s, const std::vector<std::string>& before,
                          const std::vector<std::string>& after) {
  std::set<std::string> kept;
  for (const std::string& e : after) kept.insert(blockchain::ColEntryID(e));
  for (const std::string& e : before) {
    const std::string id = blockchain::ColEntryID(e);
    if (id.empty() || kept.contains(id)) continue;
    s.topology->clearColFail(id);
    if (s.IsFullServer()) {
      dropHeldColSession(s, id);
      continue;
    }
    SessionPtr held;
    {
      std::lock_guard lock(s.colSessMu);
      if (auto it = s.colSess.find(id); it != s.colSess.end()) {
        held = std::move(it->second);
        s.colSess.erase(it);
      }
    }
    if (!held) continue;
    held->Close();
    brova::log::Lvlf5("[ROTATE] %s left the column — its session closed", id);
  }
}

bool selfCheckDue(PeersLayer& s) {
  const OwnRowCache& c = s.ownRowCache;
  if (ownRowDirty(s) || c.needsAction.load()) return true;
  const int64_t at = c.rotateAt.load();
  if (at == 0) return false;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          s.netClock.netNow().time_since_epoch())
                          .count();
  return now >= at;
}

void noteSelfRow(PeersLayer& s, const blockchain::Node* row, uint32_t h) {
  OwnRowCache& c = s.ownRowCache;
  const uint32_t limit = row ? columnLimit(s, row->IsFull, h) : kClientColumnLimit;
  const size_t n = row ? columnOf(*row).size() : 0;
  if (row && n >= limit) {
    c.needsAction.store(false);
    // A client's column has no rotation time.
    const int64_t at = row->IsFull ? s.topology->rotationAt(*row) : 0;
    if (c.rotateAt.exchange(at) != at && at != 0) {
      brova::log::Lvlf5("[ROTATE] column full — next rotation at %s UTC", utcText(at));
    }
    logSelfRow(s,
               "ReachableVia full — handleClock idle until the rotation (servers, every 24–72 "
               "h), or until the row changes");
    return;
  }
  c.needsAction.store(true);
  c.rotateAt.store(0);
  if (!row) {
    logSelfRow(s,
               "own row missing — a newly heard cb.NodeID triggers REGISTRATION (noteSeenCB); "
               "disk read only when the row changes");
    return;
  }
  logSelfRow(s, brova::Sprintf("ReachableVia %d/%d — a newly heard cb.NodeID grows it by "
                               "REGISTRATION; disk read only when the row changes",
                               n, limit));
}

void logSelfRow(PeersLayer& s, std::string_view state) {
  std::lock_guard lock(s.ownRowCache.logMu);
  if (s.ownRowCache.logged == state) return;
  s.ownRowCache.logged = std::string(state);
  brova::log::Lvlf5("[SELFROW] %s", state);
}

std::string utcText(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  tm parts{};
  ::gmtime_r(&t, &parts);
  char text[32];
  ::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

}  // namespace service
