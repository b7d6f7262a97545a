/*
 * Builds and signs this node's row and sends it out while its column is short. noteSeenCB drives
 * this: it records a heard node, starts a save when the node is new and a fill when the own row
 * needs connectors. The fill sends a fresh row from buildSelfNode, whose column fillColumnFor
 * draws from the current connectors and that same record. Both paths merge the saved record in
 * before they use it. The last two functions pick and replace a column entry.
 */
#include "service/rows/own_row.h"

#include <algorithm>
#include <limits>
#include <set>

#include "blockchain/model/column_entry.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
#include "service/peers/columns.h"
#include "service/rows/node_signed.h"
#include "service/peers/public_addr.h"
#include "service/rows/register_msgs.h"
#include "service/core/registries.h"
#include "service/rows/rows_layer.h"
#include "service/peers/unicast.h"
#include "utils/short_form.h"

namespace service {
namespace {

constexpr std::string_view kOCBucket = "ocbackup";
constexpr std::string_view kOCKey = "seen";
constexpr int64_t kOCSaveEveryNs = 30'000'000'000;

// The cap of the own row's column: 5 for a client row, the star cell at h for a full one.
uint32_t CapFor(RowsLayer& s, bool full, uint32_t h) { return columnLimit(s, full, h); }

}  // namespace

blockchain::Node buildSelfNode(RowsLayer& s) {
  blockchain::Node n;
  n.ID = s.NodeID();
  n.IsFull = s.IsFullServer();
  if (n.IsFull) {
    n.Address = selfUDPAddr(s);
    n.Domain = OwnDomain.Load();
  }
  n.Connectors = fillColumnFor(s);
  // The hash covers ID, IsFull and Domain, so these must be final by now, and the signature is
  // made over the hash. When signing fails the row is still returned, with an empty Signature.
  n.Hash = hashData(n);
  brova::Result<brova::Bytes> sig =
      s.sign ? s.sign->Sign(brova::ByteView(n.Hash.data(), n.Hash.size()))
             : brova::Result<brova::Bytes>(brova::Fail(brova::Error::New("no key to sign with")));
  if (sig) {
    n.Signature = std::move(*sig);
  } else {
    brova::log::Lvlf5("buildSelfNode: registration Signature signing failed: %v", sig.error());
  }
  return n;
}

std::vector<std::string> fillColumnFor(RowsLayer& s) {
  loadOCBackup(s);
  const size_t cap = CapFor(s, s.IsFullServer(), s.tipH());
  const std::string self = s.NodeID();
  std::vector<std::string> out;
  std::set<std::string> have;
  // Connectors go in first, so heard nodes only get the places left: with a cap of 5 and 3
  // connectors, at most 2 are added.
  for (const std::string& id : mappingOf(s, self).Down) {
    if (!id.empty() && have.insert(id).second) out.push_back(id);
  }
  std::vector<std::string> heard;
  {
    std::lock_guard lock(s.seenCBn.mu);
    for (const auto& [id, h] : s.seenCBn.m) heard.push_back(id);  // map order: ascending
  }
  for (const std::string& id : heard) {
    if (out.size() >= cap) break;
    if (id == self || !have.insert(id).second) continue;
    out.push_back(id);
  }
  // Only the connectors can exceed the cap, since the loop above stops at it; those at the end are
  // dropped.
  if (out.size() > cap) out.resize(cap);
  return out;
}

void noteSeenCB(RowsLayer& s, const std::string& id, uint32_t h) {
  if (id.empty()) return;
  loadOCBackup(s);
  bool fresh = false;
  {
    std::lock_guard lock(s.seenCBn.mu);
    auto& m = s.seenCBn.m;
    auto it = m.find(id);
    fresh = it == m.end();
    if (fresh) {
      m.emplace(id, h);
    } else if (h >= it->second) {
      it->second = h;
    }
    if (m.size() > kSeenCBnMax) {
      // The sum is made in 64 bits so that it cannot wrap. At h = 1000 an entry at 799 goes and
      // one at 800 stays; when all are recent, the map stays above its limit.
      std::erase_if(m, [h](const auto& e) { return uint64_t{e.second} + kSeenCBnKeep < h; });
    }
  }
  // Only a new ID starts a save; a raised height is written with whichever save comes next.
  if (fresh) s.Go([&s] { saveOCBackup(s); });
  if (id == s.NodeID()) return;
  const std::shared_ptr<blockchain::Node> own = ownRow(s);
  const bool shortCol =
      !own || columnOf(*own).size() < CapFor(s, own->IsFull, h);
  // shortCol is tested first because fillAskDue records the ask: in the other order a full column
  // would use up the height without a fill being sent.
  if (shortCol && fillAskDue(s, id, h)) s.Go([&s, id, h] { registerFillTo(s, id, h); });
}

bool fillAskDue(RowsLayer& s, const std::string& id, uint32_t h) {
  std::lock_guard lock(s.ownRowState.fillMu);
  auto [it, fresh] = s.ownRowState.fillAsked.try_emplace(id, h);
  if (fresh) return true;
  // After an ask at 50, heights 49 and 50 are refused and 51 passes. Height 0 is never refused.
  if (it->second >= h && h != 0) return false;
  it->second = h;
  return true;
}

void registerFillTo(RowsLayer& s, const std::string& id, uint32_t h) {
  RegistrationMsg msg;
  msg.Node = std::make_shared<blockchain::Node>(buildSelfNode(s));
  UDPMessage m;
  m.Type = std::string(net::types::kRegister);
  m.Data = brova::json::RawJSON(brova::json::Encode(msg));
  const brova::Bytes raw = net::encodeEnvelope(m);
  unicast(s, id, raw, m);
  brova::log::Lvlf5("%s: REGISTRATION (fill %d/%d) sent to %s (forwarded to the organizers)",
                    "registerFillTo", columnOf(*msg.Node).size(),
                    CapFor(s, msg.Node->IsFull, h), utils::Short(id));
}

void loadOCBackup(RowsLayer& s) {
  // Callers that arrive during the merge wait for it, so none goes on with a half-merged record.
  // An empty or failed read also counts as loaded and is not tried again.
  std::call_once(s.ownRowState.ocLoaded, [&s] {
    std::map<std::string, uint32_t> saved;
    if (!s.local.ldGet(kOCBucket, kOCKey, saved) || saved.empty()) return;
    std::lock_guard lock(s.seenCBn.mu);
    for (const auto& [id, h] : saved) {
      uint32_t& have = s.seenCBn.m[id];
      have = std::max(have, h);
    }
  });
}

void saveOCBackup(RowsLayer& s) {
  const int64_t now = s.clock.UnixNano();
  int64_t last = s.ownRowState.ocSavedAt.load();
  do {
    if (last != 0 && now - last < kOCSaveEveryNs) return;
  } while (!s.ownRowState.ocSavedAt.compare_exchange_weak(last, now));
  std::map<std::string, uint32_t> copy;
  {
    std::lock_guard lock(s.seenCBn.mu);
    copy = s.seenCBn.m;
  }
  s.local.ldPut(kOCBucket, kOCKey, copy);
}

int oldestEntryIndex(const std::vector<std::string>& column) {
  int best = -1;
  uint64_t bestH = 0;
  for (size_t i = 0; i < column.size(); ++i) {
    const std::string_view e = column[i];
    uint64_t h = 0;
    if (const size_t bar = e.rfind('|'); bar != std::string_view::npos) {
      const std::string_view digits = e.substr(bar + 1);
      const bool decimal = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
        return c >= '0' && c <= '9';
      });
      if (decimal) {
        constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
        uint64_t v = 0;
        for (char c : digits) {
          v = v * 10 + static_cast<uint64_t>(c - '0');
          // Stopping at the first value over the limit keeps v from overflowing on long digit
          // strings: "x|99999999999" gives 4294967295.
          if (v > kMax) {
            v = kMax;
            break;
          }
        }
        h = v;
      }
    }
    // The strict comparison keeps the first of equal heights: 7, 3, 3 gives index 1.
    if (best < 0 || h < bestH) {
      best = static_cast<int>(i);
      bestH = h;
    }
  }
  return best;
}

// {a, b, c} with i = 1 and entry d gives {a, c, d}. An i outside the column, such as the -1 of
// oldestEntryIndex turned into size_t, removes nothing: the entry is still appended and the short
// ID is empty.
std::pair<std::vector<std::string>, std::string> rotateEntryAt(
    const std::vector<std::string>& column, size_t i, const std::string& entry) {
  std::vector<std::string> out;
  out.reserve(column.size() + 1);
  std::string removed;
  for (size_t k = 0; k < column.size(); ++k) {
    if (k == i) {
      const std::string id = blockchain::ColEntryID(column[k]);
      if (!id.empty()) removed = utils::Short(id);
      continue;
    }
    out.push_back(column[k]);
  }
  out.push_back(entry);
  return {std::move(out), std::move(removed)};
}

}  // namespace service
