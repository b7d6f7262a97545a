#include "utils/did_cache.h"

#include <string_view>

#include "common/no_destructor.h"

namespace utils {

DidCache::DidCache(size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}

DidCache& DidCache::Shared() {
  // Never destroyed: verifying tasks may still run while the process exits.
  static common::NoDestructor<DidCache> cache(kDidCacheSize);
  return *cache;
}

size_t DidCache::RawHash::operator()(const Raw& r) const noexcept {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(r.data()), r.size()));
}

brova::Result<std::shared_ptr<const PreparedKey>> DidCache::Get(const Raw& raw) {
  bool prepare = false;
  if (std::shared_ptr<const PreparedKey> hit = Find(raw, &prepare)) {
    if (!prepare) return hit;
    // Prepared outside the lock.
    auto upgraded = std::make_shared<const PreparedKey>(
        PreparedKey{hit->point, std::make_shared<const bn256::G2Prepared>(hit->point)});
    Upgrade(raw, upgraded);
    return upgraded;
  }
  // Decoded outside the lock.
  auto q = bn256::G2::Decode(raw);
  if (!q) return brova::Fail(brova::Error::New(q.error()));
  if (q->IsInfinity()) {
    return brova::Fail(brova::Error::New("bls: public key is the point at infinity"));
  }
  auto key = std::make_shared<const PreparedKey>(PreparedKey{*q, nullptr});
  Insert(raw, key);
  return key;
}

std::shared_ptr<const PreparedKey> DidCache::Find(const Raw& raw, bool* prepare) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(raw);
  if (it == index_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  Entry& e = *it->second;
  if (e.uses < kDidPrepareAfter) ++e.uses;
  *prepare = e.key->lines == nullptr && e.uses >= kDidPrepareAfter;
  return e.key;
}

void DidCache::Insert(const Raw& raw, std::shared_ptr<const PreparedKey> key) {
  std::lock_guard<std::mutex> lock(mu_);
  if (index_.contains(raw)) return;  // another thread was first
  order_.push_front(Entry{raw, std::move(key), 1});
  index_.emplace(raw, order_.begin());
  if (order_.size() > capacity_) {
    index_.erase(order_.back().raw);
    order_.pop_back();
  }
}

void DidCache::Upgrade(const Raw& raw, std::shared_ptr<const PreparedKey> key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(raw);
  if (it != index_.end() && it->second->key->lines == nullptr) it->second->key = std::move(key);
}

void DidCache::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  index_.clear();
  order_.clear();
}

size_t DidCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return order_.size();
}

}  // namespace utils
