// Sets of peers a router may talk to. While no set was ever filed every peer is valid; once
// one exists, a peer is valid when the ID derived from its public key is in some set (an ID
// the peer writes into its record plays no part).
//
// Safe for concurrent access from multiple threads without any external synchronization:
// mu_ guards the sets.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "brova/network/server_identity.h"

namespace brova::network {

// Names one set; made by the service context.
struct PeerSetID : std::array<uint8_t, 32> {};

class ValidPeers {
 public:
  // Files a set holding the IDs derived from the keys of `peers` under `id`, replacing what
  // was filed there.
  void Set(std::span<const ServerIdentity> peers, const PeerSetID& id);
  // The IDs of that set, in no fixed order; empty when nothing is filed under it.
  std::vector<ServerIdentityID> Get(const PeerSetID& id) const;
  bool Valid(const ServerIdentity& peer) const;

 private:
  mutable std::mutex mu_;
  std::optional<std::map<PeerSetID, std::set<ServerIdentityID>>> peers_;  // guarded by mu_
};

}  // namespace brova::network
