/*
 * Keeps pending node rows in a map by DID, each operation under the pool's mutex; Get returns a
 * copy made while the lock is held.
 */
#include "blockchain/pools.h"

namespace blockchain {

void NodeManager::Put(Node row) {
  std::lock_guard<std::mutex> lock(mu_);
  // Copied, not moved, so that the stored row keeps its ID.
  std::string did = row.ID;
  pending_.insert_or_assign(std::move(did), std::move(row));
}

std::optional<Node> NodeManager::Get(const std::string& did) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = pending_.find(did);
  if (it == pending_.end()) return std::nullopt;
  return it->second;
}

void NodeManager::Remove(const std::string& did) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_.erase(did);
}

size_t NodeManager::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_.size();
}

}  // namespace blockchain
