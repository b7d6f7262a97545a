#include "service/round/pool_cleaning.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "blockchain/ledger/tx_rules.h"
#include "blockchain/model/column_entry.h"
#include "blockchain/model/payload_checks.h"
#include "blockchain/store/block_store.h"
#include "brova/base/json.h"
#include "service/base/timing.h"
#include "service/net/message_layer.h"
#include "service/peers/columns.h"
#include "service/round/doormat_slate.h"
#include "service/round/organized.h"
#include "service/round/organizer_sigs.h"
#include "service/round/round_layer.h"

namespace service {

namespace {

// An entry of height e of these tables goes once the cleaning height reaches e + kept.
constexpr uint64_t kCandKeep = 3;
// A live full server's entry stays this many heights after it was seen.
constexpr uint64_t kLiveKeep = 100;
// Heights at which the IP cross-check (and a full server's release self-check) run.
constexpr uint32_t kCheckEvery = 60;

std::string_view AsText(kv::ByteView v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

// The keys of every transaction and name the block's payload carries.
std::unordered_set<std::string> SettledKeys(const blockchain::BlockPtr& b) {
  std::unordered_set<std::string> keys;
  if (!b || !b->Payload) return keys;
  for (const blockchain::TX* tx : blockchain::AllTXs(b->Payload.get(), blockchain::AsWritten)) {
    keys.insert(blockchain::TXKey(*tx));
  }
  return keys;
}

// The "told" walk: entries that do not decode go; a settled one is stamped with the block's
// height once, and goes when a later block carries it again.
void cleanTold(RoundLayer& s, const blockchain::BlockPtr& b, uint32_t height) {
  const std::unordered_set<std::string> settled = SettledKeys(b);
  std::lock_guard lock(s.cleaning.told);
  std::vector<std::pair<std::string, ToldTX>> stamps;
  s.local.ldEach("told", [&](std::string_view key, kv::ByteView value) {
    ToldTX t;
    if (brova::json::DecodeInto(AsText(value), t)) return false;
    if (!settled.contains(blockchain::TXKey(t.tx))) return true;
    if (t.seen == 0) {
      t.seen = height;
      stamps.emplace_back(std::string(key), std::move(t));
      return true;
    }
    return height <= t.seen;
  });
  for (const auto& [key, t] : stamps) s.local.ldPut("told", key, t);
}

// Drops from the pending pool what has landed at or below `height`, on every node: a queue
// member keeps its pool across heights, and a landed transaction would be handed on and
// refused again at each graduation until the capped pool filled. The pool is copied so that
// its lock is not held across the store's reads.
void dropLanded(RoundLayer& s, uint32_t height) {
  std::vector<std::pair<std::string, blockchain::TX>> pooled;
  {
    std::lock_guard lock(s.pendingTX.mu);
    pooled.assign(s.pendingTX.txs.begin(), s.pendingTX.txs.end());
  }
  std::vector<std::string> landed;
  for (const auto& [key, tx] : pooled) {
    if (blockchain::landedBelow(tx, height + 1)) landed.push_back(key);
  }
  if (landed.empty()) return;
  std::lock_guard lock(s.pendingTX.mu);
  for (const std::string& key : landed) {
    s.pendingTX.txs.erase(key);
    s.pendingTX.pos.erase(key);
  }
}

}  // namespace

void raiseNetTop(RoundLayer& s, uint32_t h) {
  uint32_t cur = s.cleaning.netTop.load();
  while (h > cur && !s.cleaning.netTop.compare_exchange_weak(cur, h)) {
  }
}

uint32_t cleanedAt(RoundLayer& s) { return s.messages ? s.messages->life().cleanedAt() : 0; }

void cleanMempools(RoundLayer& s, const blockchain::BlockPtr& latest) {
  if (!latest || !latest->Header) return;
  handoverRetire(s, latest->Head().Height);
  organizerPrune(s, latest);
  slateTick(s, latest);
  // A worker-queue member packs from its pools.
  if (s.actsAsWQM()) return;
  {
    std::lock_guard lock(s.pendingPK.mu);
    s.pendingPK.rows.clear();
    s.pendingPK.attrs.clear();
    s.pendingPK.pos = {};
  }
  std::lock_guard lock(s.pendingTX.mu);
  s.pendingTX.txs = {};
  s.pendingTX.pos = {};
}

void cleanByAge(RoundLayer& s, uint32_t h) {
  const blockchain::BlockPtr tip = s.Latest();
  if (!tip || !tip->Header) return;
  const uint32_t t = tip->Head().Height;
  const uint32_t H = std::max(t, h);
  if (s.messages) {
    s.messages->life().setCleanedAt(H);
    s.messages->life().cleanLifeSignals(H);
  }
  orgRetire(s, t);
  {
    std::lock_guard lock(s.mu);
    std::erase_if(s.finalizedPool, [H](const auto& e) {
      return !e.second || !e.second->Payload || e.second->Payload->Height < H;
    });
    for (auto it = s.committedPool.begin(); it != s.committedPool.end();) {
      std::erase_if(it->second, [H](const auto& p) { return !p || p->Height < H; });
      it = it->second.empty() ? s.committedPool.erase(it) : std::next(it);
    }
  }
  {
    std::lock_guard lock(s.cbMu);
    std::erase_if(s.CBs, [H](const auto& cb) {
      return !cb || !cb->NewBlock || !cb->NewBlock->Header || cb->NewBlock->Head().Height < H;
    });
    std::erase_if(s.goodMBs, [H](const auto& b) { return !b || !b->Header || b->Head().Height < H; });
  }
  // The seen memories keep their own lock (the admission's).
  if (s.messages) s.messages->admission().cleanSeen(t, H);
  {
    std::lock_guard lock(s.candMu);
    const auto aged = [H](uint32_t at) { return uint64_t{H} >= uint64_t{at} + kCandKeep; };
    std::erase_if(s.candidates, [&](const std::string& c) {
      auto it = s.candAt.find(c);
      return aged(it == s.candAt.end() ? 0 : it->second);
    });
    // Every aged height goes, also one whose candidate left the list already: else candAt
    // would only grow.
    std::erase_if(s.candAt, [&](const auto& e) { return aged(e.second); });
  }
  s.orgSigs.prune(orgPoolFloor(t));
}

void cleanWhileSyncing(RoundLayer& s, const blockchain::BlockPtr& b) {
  if (!b || !b->Header || !s.isSyncing()) return;
  {
    std::lock_guard lock(s.cbMu);
    s.CBs.clear();
    s.goodMBs.clear();
    if (s.messages) {
      s.messages->admission().resetForwards();
      s.messages->arrivals().t2Reset();
      s.messages->arrivals().cbRoundReset();
    }
  }
  cleanMempools(s, b);
}

void cleanWhenStuck(RoundLayer& s) {
  const blockchain::BlockPtr tip = s.Latest();
  if (!tip || !tip->Header) return;
  const uint32_t t = tip->Head().Height;
  const uint32_t n = s.cleaning.netTop.load();
  bool catchUp = false;
  {
    std::lock_guard lock(s.cleaning.stuckMu);
    const brova::MonoTime now = s.clock.Mono();
    // The loop began one period before its first tick.
    if (!s.cleaning.stuckSince) {
      s.cleaning.stuckSince = now - timing::Of(timing::kStuckCleanPeriod);
    }
    catchUp = t == s.cleaning.lastTip && uint64_t{t} + 1 < n && cleanedAt(s) < n - 1;
    s.cleaning.lastTip = t;
    if (now - *s.cleaning.stuckSince >= timing::Of(timing::kNetTopReset)) {
      s.cleaning.netTop.store(0);
      s.cleaning.stuckSince = now;
    }
  }
  if (catchUp) cleanEachHeightAt(s, tip, n - 1);
}

void cleanEachHeightAt(RoundLayer& s, const blockchain::BlockPtr& b, uint32_t h) {
  if (!b || !b->Header) return;
  const uint32_t height = b->Head().Height;
  // The genesis block is appended at a fresh start, whose own cross-check covers height 0.
  if (height > 0 && height % kCheckEvery == 0) {
    s.Go([&s, height] { ipCrossCheck(s, height); });
    if (s.IsFullServer()) s.Go([&s, height] { s.releases->selfReleaseCheck(height); });
  }
  cleanByAge(s, h);
  dropLanded(s, height);
  s.evidence->cleanTransfers();
  s.topology->clearLastCol();
  {
    // A card stays with a connector of its node's current row.
    const std::string self = s.NodeID();
    std::lock_guard lock(s.cleaning.qrcKept);
    s.local.ldEach("qrc", [&](std::string_view key, kv::ByteView) {
      const std::vector<Connector> cols = connectorsOf(s, std::string(key));
      return std::any_of(cols.begin(), cols.end(), [&](const Connector& c) { return c.id == self; });
    });
  }
  for (const char* bucket : kEmptiedBuckets) {
    s.local.ldEach(bucket, [](std::string_view, kv::ByteView) { return false; });
  }
  cleanTold(s, b, height);
  s.social->cleanSocialCaches(s.netClock.netNow().time_since_epoch().count());
  const brova::Time now = s.clock.Now();
  s.chainSync.cleanSyncBackoff(now);
  {
    std::lock_guard lock(s.cleaning.colqMute);
    s.local.ldEach("colqmute", [&](std::string_view, kv::ByteView value) {
      brova::Time until{};
      return !brova::json::DecodeInto(AsText(value), until) && now < until;
    });
  }
  {
    std::set<std::string> connectors;
    if (const std::shared_ptr<blockchain::Node> own = ownRow(s);
        own && own->Connectors) {
      for (const std::string& entry : *own->Connectors) {
        connectors.insert(blockchain::ColEntryID(entry));
      }
    }
    std::lock_guard lock(s.colFailMu);
    s.local.ldEach("colfail", [&](std::string_view key, kv::ByteView) {
      return connectors.contains(std::string(key));
    });
  }
  std::lock_guard lock(s.liveMu);
  s.local.ldEach("livefull", [&](std::string_view, kv::ByteView value) {
    LiveFull live;
    return !brova::json::DecodeInto(AsText(value), live) &&
           uint64_t{live.last_h} + kLiveKeep >= height;
  });
}

bool txSettled(RoundLayer&, const blockchain::BlockPtr& b, const blockchain::TX& tx) {
  return SettledKeys(b).contains(blockchain::TXKey(tx));
}

}  // namespace service
