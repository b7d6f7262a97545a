#include "service/peers/my_centers.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "blockchain/handle/named_call.h"
#include "blockchain/handle/registries.h"
#include "blockchain/registry/registry.h"
#include "blockchain/registry/registry_walk.h"
#include "service/peers/centre_rows.h"
#include "service/peers/columns.h"
#include "service/peers/peers_layer.h"

namespace service {

namespace {

bool plainText(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

}  // namespace

void MyCenters::noteRowChanged(const std::string& did) {
  std::lock_guard lock(mu_);
  dirty_.insert(did);
}

bool MyCenters::build(const CentreReads& r, std::map<std::string, uint32_t>& out) {
  if (r.dbless) {
    DIDs listed;
    if (brova::Error err = blockchain::callInto(r.chain, "CentersOf", r.me, &listed)) {
      return false;
    }
    for (std::string& id : listed) out.emplace(std::move(id), r.tip);
    return true;
  }
  // A row that lists `me` holds its text verbatim in its stored JSON: the others are passed
  // over undecoded.
  const brova::Error err = blockchain::pkRangeHolding(
      0, r.tip, plainText(r.me) ? std::string_view(r.me) : std::string_view(),
      [&](const blockchain::Node& row, uint32_t) {
        if (row.ID == r.me) return brova::Error{};
        if (const HeightFlag at = listedAt(row, r.me); at.ok) out[row.ID] = at.h;
        return brova::Error{};
      });
  return !err;
}

DIDs MyCenters::centersOf(const CentreReads& r) {
  std::set<std::string> dirty;
  bool built = false;
  {
    std::lock_guard lock(mu_);
    dirty.swap(dirty_);
    built = built_;
  }
  if (!built) {
    // The walk reads every row anew: what changed before it began needs no read of its own.
    dirty.clear();
    std::map<std::string, uint32_t> fresh;
    if (build(r, fresh)) {
      std::lock_guard lock(mu_);
      m_ = std::move(fresh);
      built_ = true;
    }
  }
  // The changed rows, read outside the lock.
  std::vector<std::pair<std::string, HeightFlag>> changed;
  changed.reserve(dirty.size());
  for (const std::string& did : dirty) {
    HeightFlag at;
    if (did != r.me) {
      brova::Result<blockchain::NodePtr> row = blockchain::GetPKById(r.chain, did);
      if (row && *row) at = listedAt(**row, r.me);
    }
    changed.emplace_back(did, at);
  }
  std::set<uint32_t> heights;
  {
    std::lock_guard lock(mu_);
    for (const auto& [did, at] : changed) {
      if (at.ok) {
        m_[did] = at.h;
      } else {
        m_.erase(did);
      }
    }
    for (const auto& [did, h] : m_) heights.insert(h);
  }
  // The limits are registry reads too: looked up once per entry height, outside the lock.
  std::map<uint32_t, uint32_t> limits;
  for (uint32_t h : heights) limits[h] = r.limit ? r.limit(h) : 0;
  DIDs out;
  std::lock_guard lock(mu_);
  for (auto it = m_.begin(); it != m_.end();) {
    // An entry another call added meanwhile waits for the next call's thinning.
    const auto limit = limits.find(it->second);
    if (limit != limits.end() && centreStale(it->second, limit->second, r.tip)) {
      it = m_.erase(it);
      continue;
    }
    out.push_back(it->first);
    ++it;
  }
  // The map's order is the byte order of its keys.
  return out;
}

DIDs centersOfMe(PeersLayer& s, MyCenters& centres) {
  if (!s.chain) return {};
  CentreReads r{.chain = *s.chain,
                .me = s.NodeID(),
                .tip = s.GetLatestBlockHeight(),
                .dbless = blockchain::NoDB.load() || blockchain::Phone.load(),
                .limit = [&s](uint32_t h) { return fullColumnLimit(s, h); }};
  return centres.centersOf(r);
}

}  // namespace service
