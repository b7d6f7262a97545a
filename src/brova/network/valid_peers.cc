#include "brova/network/valid_peers.h"

namespace brova::network {

void ValidPeers::Set(std::span<const ServerIdentity> peers, const PeerSetID& id) {
  std::set<ServerIdentityID> set;
  // Filed by the ID derived from each key, as the check derives it: an identity whose ID
  // field is empty (read from a file) must not let in a peer without a key.
  for (const ServerIdentity& p : peers) set.insert(p.GetID());
  std::lock_guard hold(mu_);
  if (!peers_) peers_.emplace();
  (*peers_)[id] = std::move(set);
}

std::vector<ServerIdentityID> ValidPeers::Get(const PeerSetID& id) const {
  std::lock_guard hold(mu_);
  if (!peers_) return {};
  auto it = peers_->find(id);
  if (it == peers_->end()) return {};
  return {it->second.begin(), it->second.end()};
}

bool ValidPeers::Valid(const ServerIdentity& peer) const {
  const ServerIdentityID id = peer.GetID();
  std::lock_guard hold(mu_);
  if (!peers_) return true;
  for (const auto& [set_id, set] : *peers_) {
    if (set.contains(id)) return true;
  }
  return false;
}

}  // namespace brova::network
