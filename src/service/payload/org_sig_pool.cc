/*
 * Keeps three separate stores that fill as signatures arrive and empty as heights pass. put holds
 * the first proof for a height and signer, and get, held and ownIn hand out copies, so callers
 * never point into the map. drop and lateAdd gather figures, which prune writes to the log and
 * resets once it has trimmed the pool.
 */
#include "service/payload/org_sig_pool.h"

#include <algorithm>

#include "blockchain/rules/proofs.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "utils/short_form.h"

namespace service {

using blockchain::Attend;

bool OrganizerSigs::put(uint32_t h, const std::string& signer, brova::ByteView sig,
                        const common::Hash& hc) {
  std::lock_guard lock(poolMu_);
  auto [it, fresh] = pool_.try_emplace({h, signer});
  if (!fresh) return false;
  it->second.DID = signer;
  it->second.H = h;
  it->second.HC = hc;
  it->second.Sig.assign(sig.begin(), sig.end());
  return true;
}

std::optional<Attend> OrganizerSigs::get(uint32_t h, const std::string& signer) const {
  std::lock_guard lock(poolMu_);
  auto it = pool_.find({h, signer});
  if (it == pool_.end()) return std::nullopt;
  return it->second;
}

size_t OrganizerSigs::size() const {
  std::lock_guard lock(poolMu_);
  return pool_.size();
}

std::vector<Attend> OrganizerSigs::held(uint32_t h, const std::vector<std::string>& row) const {
  std::vector<Attend> out;
  {
    // The lock covers only the copying; the sort works on the copies after it is released.
    std::lock_guard lock(poolMu_);
    for (const std::string& id : row) {
      auto it = pool_.find({h, id});
      if (it != pool_.end()) out.push_back(it->second);
    }
  }
  return blockchain::SortedProofs(out);
}

std::vector<Attend> OrganizerSigs::ownIn(const std::string& did, uint32_t from, uint32_t to) const {
  std::vector<Attend> out;
  std::lock_guard lock(poolMu_);
  // The map is ordered by height first, so the entries come out ascending.
  for (const auto& [key, a] : pool_) {
    // With from 10 and to 12 this takes heights 7 to 9. The 64-bit sum keeps heights near the top
    // from wrapping round to small values.
    const uint64_t paid = uint64_t{key.first} + 3;
    if (key.second == did && paid >= from && paid <= to) out.push_back(a);
  }
  return out;
}

void OrganizerSigs::drop(uint32_t h, std::string_view cls) {
  std::string key = std::to_string(h) + "|" + std::string(cls);
  bool first = false;
  {
    std::lock_guard lock(dropsMu_);
    // The limit stops new keys only: a height and class already in the map keeps its own count,
    // while a new one is added to the class's "*" key.
    if (!drops_.contains(key) && drops_.size() >= kDDDropKeys) {
      key = "*|" + std::string(cls);
    } else {
      first = logged_.insert(key).second;
    }
    ++drops_[key];
  }
  if (first) {
    brova::log::Lvlf5("_DD_ H:%d drop %s (first at this height; the rest counted)", h, cls);
  }
}

void OrganizerSigs::lateAdd(uint32_t h, size_t rowLen, int64_t ms) {
  std::lock_guard lock(lateMu_);
  auto [it, fresh] = late_.try_emplace(h);
  if (fresh) it->second.rowLen = rowLen;
  it->second.ms.push_back(ms);
}

void OrganizerSigs::prune(uint32_t h) {
  {
    std::lock_guard lock(poolMu_);
    // The empty string sorts before every other signer, so the bound is the first entry of h and
    // all of h stays.
    pool_.erase(pool_.begin(), pool_.lower_bound({h, std::string()}));
  }
  dropsFlush();
  lateFlush();
}

void OrganizerSigs::dropsFlush() {
  std::map<std::string, int64_t> taken;
  {
    std::lock_guard lock(dropsMu_);
    // Swapping the map out lets the lines be written without the lock. Clearing logged_ lets a
    // key's first line appear again after the flush.
    taken.swap(drops_);
    logged_.clear();
  }
  for (const auto& [key, n] : taken) brova::log::Lvlf5("_DD_ drops %s ×%d", key, n);
}

void OrganizerSigs::lateFlush() {
  std::map<uint32_t, Late> taken;
  {
    std::lock_guard lock(lateMu_);
    taken.swap(late_);
  }
  for (auto& [h, l] : taken) {
    if (l.ms.empty()) continue;
    // Sorting puts the minimum and maximum at the ends. For an even count the median is the upper
    // middle value: of 4 values, the one at index 2.
    std::sort(l.ms.begin(), l.ms.end());
    brova::log::Lvlf5(
        "_DDSIG_ H:%d colleague-sigS received %d/%d, late min %d ms median %d ms max %d ms", h,
        l.ms.size(), l.rowLen, l.ms.front(), l.ms[l.ms.size() / 2], l.ms.back());
  }
}

// ---- Frames and the handler ----

}  // namespace service
