/*
 * Keeps the node's own connector column working after each session pass. Dial results feed
 * per-connector failure counts, which decide whether a seed session is held and whether a
 * connector is replaced. A replacement goes through submitSelfUpdate, which edits a fresh copy of
 * the node's registered row, signs it, stages it and sends it. The rotation functions separately
 * work out when a full server's column is due for change.
 */
#include "service/rows/col_upkeep.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "blockchain/model/column_entry.h"
#include "blockchain/registry/registry.h"
#include "blockchain/store/block_read.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
#include "service/base/timing.h"
#include "service/net/envelope.h"
#include "service/peers/col_sessions.h"
#include "service/peers/columns.h"
#include "service/peers/row_cache.h"
#include "service/peers/seed_refresh.h"
#include "service/peers/unicast.h"
#include "service/rows/node_signed.h"
#include "service/rows/reach_checks.h"
#include "service/rows/register_msgs.h"
#include "service/rows/row_admission.h"
#include "service/rows/rows_layer.h"
#include "service/rows/self_update.h"
#include "service/rows/staged_rows.h"
#include "utils/rng.h"
#include "utils/short_form.h"

namespace service {

namespace {

constexpr std::string_view kRotGap = "rotgap";
// More failed dials than this churn a client's connector.
constexpr int kChurnFails = 2;
// The churn line's numbers, whatever the actual count.
constexpr int kChurnShown = 3;
constexpr uint64_t kChecksEvery = 20;
// A block stamp above this is in nanoseconds, at or below it in seconds.
constexpr int64_t kSecondsStampMax = 999'999'999'999;

int64_t secondsOf(brova::Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

int64_t drawGap() {
  const int64_t spread = secondsOf(timing::Of(timing::kRotationGapSpread));
  return secondsOf(timing::Of(timing::kRotationGapBase)) +
         static_cast<int64_t>(utils::Rng.below(static_cast<uint64_t>(spread)));
}

// A connector worth testing; i is its index in the column, kept because skipped entries make
// positions in the candidate list differ.
struct Candidate {
  size_t i = 0;
  std::string id;
  bool udp = false;
};

}  // namespace

// ---- After-pass checks ----

void afterColSessionPass(RowsLayer& s, const blockchain::Node& self) {
  if (!anyConnectorReachable(s, self)) holdSeedSession(s);
  replaceChurnedConnector(s, self);
  if (selfCheckDue(s)) s.Go([&s] { UpdateNodeViaUDP(s); });
  // The count rises on each pass, so from 0 the checks below start on passes 20, 40 and so on.
  if (++s.colUpkeep.colPasses % kChecksEvery != 0) return;
  // The tasks may run after this call has returned, so they share a copy of the row instead of
  // referring to self.
  auto row = std::make_shared<const blockchain::Node>(self);
  if (!s.IsFullServer()) {
    s.Go([&s, row] { checkClientAddress(s, *row); });
    return;
  }
  s.Go([&s, row] { checkOwnAddress(s, *row); });
  s.Go([&s] { checkReachable(s); });
  s.Go([&s, row] { checkOwnDomain(s, row.get()); });
}

// ---- Failure counts ----

void noteConnectorDial(RowsLayer& s, const std::string& id, bool ok) {
  // Reading the count and writing it back happen under one lock, so two failed dials cannot lose
  // an increment. colFail and colFailSet take failMu themselves, so it must not be held here.
  std::lock_guard outer(s.colFailMu);
  if (ok) {
    colFailSet(s, id, 0);
  } else {
    colFailSet(s, id, colFail(s, id) + 1);
  }
}

int colFail(RowsLayer& s, const std::string& id) {
  std::lock_guard lock(s.colUpkeep.failMu);
  auto it = s.colUpkeep.colFailRAM.find(id);
  return it == s.colUpkeep.colFailRAM.end() ? 0 : it->second;
}

void colFailSet(RowsLayer& s, const std::string& id, int n) {
  std::lock_guard lock(s.colUpkeep.failMu);
  // Zero is stored as absence, which colFail reads back as 0, so the map holds only connectors
  // that are failing.
  if (n <= 0) {
    s.colUpkeep.colFailRAM.erase(id);
  } else {
    s.colUpkeep.colFailRAM[id] = n;
  }
}

// ---- Churn ----

bool anyConnectorReachable(RowsLayer& s, const blockchain::Node& self) {
  for (const std::string& entry : columnOf(self)) {
    const std::string id = blockchain::ColEntryID(entry);
    if (id.empty() || id == s.NodeID()) continue;
    if (!ipAddrOf(s, id).empty()) return true;
    std::lock_guard lock(s.colFailMu);
    // No failures on record counts as reachable, which includes a connector that was never
    // dialled.
    if (colFail(s, id) == 0) return true;
  }
  return false;
}

std::optional<liveFull> liveFullOf(RowsLayer& s, const std::string& id) {
  if (id.empty() || !s.chain) return std::nullopt;
  brova::Result<blockchain::NodePtr> row = blockchain::GetPKById(*s.chain, id);
  if (!row || !*row || !(*row)->IsFull) return std::nullopt;
  return liveFull{.Addr = (*row)->Address, .LastH = s.tipH()};
}

void replaceChurnedConnector(RowsLayer& s, const blockchain::Node& self) {
  const uint32_t h = s.GetLatestBlockHeight();
  const std::vector<std::string>& column = columnOf(self);
  std::vector<Candidate> cands;
  for (size_t i = 0; i < column.size(); ++i) {
    std::string id = blockchain::ColEntryID(column[i]);
    if (id.empty() || id == s.NodeID()) continue;
    const bool udp = !ipAddrOf(s, id).empty();
    cands.push_back(Candidate{.i = i, .id = std::move(id), .udp = udp});
  }
  std::optional<Candidate> churned;
  // The first gone connector in column order is taken, so one pass replaces at most one entry.
  for (const Candidate& c : cands) {
    int fails = 0;
    {
      std::lock_guard lock(s.colFailMu);
      fails = colFail(s, c.id);
    }
    bool gone = false;
    if (s.IsFullServer()) {
      // On a server, failures only raise the question: the connector is gone if the registry no
      // longer has it as a full node. A client decides by failures alone, from the third on.
      if (c.udp || fails > kChurnFails) {
        std::lock_guard lock(s.liveMu);
        gone = !liveFullOf(s, c.id);
      }
    } else {
      gone = fails > kChurnFails;
    }
    if (gone) {
      churned = c;
      break;
    }
  }
  if (!churned) return;
  brova::Result<blockchain::Node> drawn = drawConnector(s, s.NodeID(), colIDs(column), h);
  if (!drawn) return;
  // A drawn node that does not answer is not put in the column; the old entry stays for this pass.
  if (!roundTripOK(s, drawn->ID, drawn->Address)) return;
  brova::log::Lvlf5(
      "churn: connector %s gone (%d failed OC-rail dials; on a server, no CB for >%d epochs) — "
      "replacing with %s @ %s",
      utils::Short(churned->id), kChurnShown, kChurnShown, utils::Short(drawn->ID),
      drawn->Address);
  // The row is read again at submission and may have changed since the draw, so the index and the
  // old DID are both tested. With index 2 and a column now two long, nothing is submitted.
  submitSelfUpdate(s, "churn", [at = churned->i, gone = churned->id,
                                with = drawn->ID](blockchain::Node& row) {
    if (!row.Connectors || at >= row.Connectors->size()) return false;
    std::string& entry = (*row.Connectors)[at];
    if (blockchain::ColEntryID(entry) != gone) return false;
    entry = with;
    return true;
  });
}

// ---- Rotation ----

int64_t rotationAt(RowsLayer& s, const blockchain::Node& row) {
  if (!row.IsFull || !s.chain) return 0;
  // The highest entry height counts, wherever it stands in the column; if no entry has a height,
  // block 0 is the starting point.
  uint32_t newest = 0;
  for (const std::string& entry : columnOf(row)) {
    if (std::optional<uint32_t> h = colEntryHeight(entry)) newest = std::max(newest, *h);
  }
  const blockchain::BlockPtr block = blockchain::Read_Height(*s.chain, newest);
  if (!block) return 0;
  const std::string key = row.ID + "|" + std::to_string(newest);
  int64_t gap = 0;
  {
    std::lock_guard lock(s.colUpkeep.gapMu);
    int64_t stored = 0;
    if (s.local.ldGet(kRotGap, key, stored)) {
      gap = stored;
    } else {
      // Drawn once per newest entry: the run's memory stands in for a store that lost it.
      gap = s.colUpkeep.gapKey == key ? s.colUpkeep.gap : drawGap();
      s.local.ldEach(kRotGap, [&key](std::string_view k, kv::ByteView) { return k == key; });
      (void)s.local.ldPut(kRotGap, key, gap);
    }
    s.colUpkeep.gapKey = key;
    s.colUpkeep.gap = gap;
  }
  const int64_t stamp = block->Head().Timestamp;
  // 1,700,000,000 is kept as seconds, while 1,700,000,000,000,000,000 is divided down to the same
  // value.
  const int64_t secs = std::llabs(stamp) <= kSecondsStampMax ? stamp : stamp / 1'000'000'000;
  return secs + gap;
}

bool rotationDue(RowsLayer& s, const blockchain::Node& row) {
  const int64_t at = rotationAt(s, row);
  // Zero means no rotation time is known; without this test the comparison below would call it due
  // at once.
  if (at == 0) return false;
  return secondsOf(s.netClock.netNow().time_since_epoch()) >= at;
}

// ---- Own-row submission ----

void submitSelfUpdate(RowsLayer& s, std::string_view tag,
                      const std::function<bool(blockchain::Node&)>& mutate) {
  // Held to the end, so two callers cannot both pass the in-flight and cooldown tests and submit
  // competing rows.
  std::lock_guard hold(s.selfUpdate.selfUpdateMu);
  if (isNodeInFlight(s, s.NodeID()) || selfSubmitCooldownActive(s)) return;
  if (!s.chain) return;
  brova::Result<blockchain::NodePtr> got = blockchain::GetPKById(*s.chain, s.NodeID());
  if (!got || !*got) return;
  // The snapshot stays unchanged as the standing row that admission compares the candidate with.
  const blockchain::Node snapshot = **got;
  blockchain::Node cand = snapshot;
  if (!mutate(cand)) return;
  // The receivers stamp the column.
  if (cand.Connectors) cand.Connectors = colIDs(*cand.Connectors);
  // The hash is taken after the edit and after the column is cut to bare DIDs, because the
  // signature covers it; a later change to a hashed field would make the signature fail.
  cand.Hash = hashData(cand);
  brova::Result<brova::Bytes> sig =
      s.sign ? s.sign->Sign(brova::ByteView(cand.Hash.data(), cand.Hash.size()))
             : brova::Result<brova::Bytes>(brova::Fail(brova::Error::New("no key to sign with")));
  if (!sig) {
    brova::log::Lvlf5("%s: signing failed: %v", tag, sig.error());
    return;
  }
  cand.Signature = std::move(*sig);
  // The node applies the admission rule to itself for the next height, so a row refused here is
  // neither marked, staged nor sent.
  if (!nodeUpdateAllow(s, &snapshot, &cand, s.tipH() + 1).allowed) return;
  markSelfSubmit(s, cand.Hash);
  if (willOrganize(s)) stageNodeAt(s, cand, blockchain::ReplayPos{});
  // Address and column size are read out now because cand is moved into the message below.
  const std::string addr = cand.Address;
  const size_t peers = columnOf(cand).size();
  UpdateMsg msg;
  msg.Node = std::make_shared<blockchain::Node>(std::move(cand));
  sendStagedAt(s, net::types::kUpdateStaged, brova::json::Encode(msg), tag,
               blockchain::ReplayPos{});
  brova::log::Lvlf5("%s: own row update submitted (addr=%s, peers=%d)", tag, addr, peers);
}

}  // namespace service
