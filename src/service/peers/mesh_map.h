// The mesh map: for every node, whether it is a full server, its address when it is one, its
// connectors ("down") and the centres it still serves ("up"), built from the registry rows.
// Clock-block forwarding, tip routes, unicast and column filling read it through mappingOf;
// every block the node writes updates it (meshApply), a sync rebuilds it (meshSeed) and a
// rollback empties it (meshDrop), after which lookups refill it from the registry.
//
// Thread safety: MeshMap holds its own mutex, a leaf lock: the chain is read before it is
// taken (mappings are built first, then stored), never while it is held. Two lookups of the
// same unknown ID may both read the registry; the last store wins. The free functions may be
// called from any task.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/records.h"
#include "service/core/forward.h"

namespace service {

// A node's place in the clock-block mesh.
struct MeshEntry {
  bool IsFull = false;
  std::string Addr;               // a full server's row address, else ""
  std::vector<std::string> Down;  // its connectors, in row order
  std::vector<std::string> Up;    // its centres still current at the tip
};

// The IDs of `a` that are not in `b`, in the order of `a`.
std::vector<std::string> diffIDs(const std::vector<std::string>& a, const std::vector<std::string>& b);
// Appends `id` unless `l` holds it already.
void addID(std::vector<std::string>& l, const std::string& id);
// Removes every occurrence of `id`.
void delID(std::vector<std::string>& l, const std::string& id);

// The mapping of a row at height h: its full flag, its address when full, the IDs of its
// connector entries, and the IDs of its centre entries still current at h; empty IDs left out.
MeshEntry meshEntryOf(blockchain::BlockChain& bc, const blockchain::Node& row, uint32_t h);

// The map from node ID to mapping, with its lock.
class MeshMap {
 public:
  // Stores each (ID, new mapping) in order; for an ID already mapped, moves the ID between
  // the Up lists of the connectors and the Down lists of the centres that left or arrived.
  // Neighbours without a mapping are skipped: their own rows carry the other side. A node
  // seen for the first time drops the stored mappings of its neighbours, whose registry rows
  // now carry it, so that lookups read them again.
  void Apply(const std::vector<std::pair<std::string, MeshEntry>>& rows);
  // Replaces the whole map.
  void Replace(std::map<std::string, MeshEntry> all);
  // Empties the map.
  void Drop();
  // The stored mapping of `id`, if any.
  std::optional<MeshEntry> Find(const std::string& id) const;
  // Stores `entry` under `id`, replacing what was there.
  void Store(const std::string& id, MeshEntry entry);
  // Stores `entry` under `id` unless a mapping is there already; the mapping kept.
  MeshEntry StoreIfAbsent(const std::string& id, MeshEntry entry);
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, MeshEntry> m_;  // guarded by mu_
};

// Applies a block appended to the chain: every row of its payload with an ID, mapped at the
// block's height. Nothing without a payload or rows.
void meshApply(PeersLayer& s, const blockchain::BlockPtr& b);
// Empties the map (after a rollback, or a synced block that left the tip lower).
void meshDrop(PeersLayer& s);
// Rebuilds the whole map from the local registry at the tip; false (the map kept as it is)
// without a latest block, without a chain database, or when the registry walk fails.
bool meshSeed(PeersLayer& s);
// The mapping of one node: the stored one, else built from its current row at the tip and
// stored (an empty mapping when it has no row). Empty for an empty ID and, without storing
// anything, when there is no latest block.
MeshEntry mappingOf(PeersLayer& s, const std::string& id);

}  // namespace service
