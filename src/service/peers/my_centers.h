// The centres of this node: the nodes whose columns list it as a connector, each with the
// height at which it entered that column. Built once from the registry (or, on a node
// without a chain database, by one "CentersOf" call to the column), then kept up to date
// only for the rows the chain reports as changed, and thinned by age at every read: a
// listing of height h is stale once the tip exceeds h + L × 4320 (three days of heights),
// L the column limit of a full server at h.
//
// Thread safety: MyCenters guards its fields with one mutex, held only for map work, never
// across a registry read, a limit lookup or the remote call; any task may call it, several
// at once. A change noted while a call runs is taken by the next call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "blockchain/handle/chain_handle.h"
#include "service/core/forward.h"

namespace service {

// Heights per unit of the column limit before a listing is stale.
inline constexpr uint32_t kCentreStaleSpan = 4320;

// Whether a listing of entry height h under column limit `limit` is stale at `tip`, in
// unsigned 32-bit arithmetic.
constexpr bool centreStale(uint32_t h, uint32_t limit, uint32_t tip) {
  return tip > static_cast<uint32_t>(h + limit * kCentreStaleSpan);
}

// What one call reads: the chain, this node's DID, the tip height, whether the node keeps no
// chain database, and the column limit of a full server at a height.
struct CentreReads {
  blockchain::BlockChain& chain;
  std::string me;
  uint32_t tip = 0;
  bool dbless = false;
  std::function<uint32_t(uint32_t h)> limit;
};

class MyCenters {
 public:
  // Marks a DID whose row changed: the next call reads its row again.
  void noteRowChanged(const std::string& did);
  // The centres, ascending by bytes.
  DIDs centersOf(const CentreReads& r);

 private:
  // The first build: the registry walk, or on a DB-less node the remote call. False when it
  // failed (the next call tries again).
  static bool build(const CentreReads& r, std::map<std::string, uint32_t>& out);

  std::mutex mu_;
  std::map<std::string, uint32_t> m_;  // guarded by mu_: centre -> entry height
  std::set<std::string> dirty_;        // guarded by mu_
  bool built_ = false;                 // guarded by mu_
};

// The centres of the node `s` from its chain (none before the chain is loaded).
DIDs centersOfMe(PeersLayer& s, MyCenters& centres);

}  // namespace service
