#include "service/peers/mesh_map.h"

#include <algorithm>

#include "blockchain/handle/registries.h"
#include "blockchain/model/column_entry.h"
#include "blockchain/registry/registry.h"
#include "blockchain/registry/registry_walk.h"
#include "blockchain/rules/centres.h"
#include "service/peers/peers_layer.h"

namespace service {
namespace {

std::vector<std::string> EntryIDs(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& e : entries) {
    std::string id = blockchain::ColEntryID(e);
    if (!id.empty()) out.push_back(std::move(id));
  }
  return out;
}

}  // namespace

std::vector<std::string> diffIDs(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  for (const std::string& id : a) {
    if (std::find(b.begin(), b.end(), id) == b.end()) out.push_back(id);
  }
  return out;
}

void addID(std::vector<std::string>& l, const std::string& id) {
  if (std::find(l.begin(), l.end(), id) == l.end()) l.push_back(id);
}

void delID(std::vector<std::string>& l, const std::string& id) { std::erase(l, id); }

MeshEntry meshEntryOf(blockchain::BlockChain& bc, const blockchain::Node& row, uint32_t h) {
  MeshEntry e;
  e.IsFull = row.IsFull;
  e.Addr = row.UDPAddr();
  if (row.Connectors) e.Down = EntryIDs(*row.Connectors);
  e.Up = EntryIDs(blockchain::PruneCenters(bc, row.Centers, h));
  return e;
}

void MeshMap::Apply(const std::vector<std::pair<std::string, MeshEntry>>& rows) {
  std::lock_guard lock(mu_);
  for (const auto& [id, now] : rows) {
    std::optional<MeshEntry> old;
    if (auto it = m_.find(id); it != m_.end()) old = std::move(it->second);
    m_[id] = now;
    if (!old) {
      // A node seen for the first time: the block carries only its side, while the centre
      // mirror has already written it into its connectors' and centres' rows in the
      // registry. Their stored mappings are forgotten so that the next lookup reads those
      // rows; kept, a connector would never forward clock blocks to a newly registered node.
      for (const std::vector<std::string>* ids : {&now.Down, &now.Up}) {
        for (const std::string& n : *ids) m_.erase(n);
      }
      continue;
    }
    // Only neighbours already in the map are touched.
    auto each = [&](const std::vector<std::string>& ids, auto&& change) {
      for (const std::string& n : ids) {
        if (auto it = m_.find(n); it != m_.end()) change(it->second);
      }
    };
    each(diffIDs(old->Down, now.Down), [&](MeshEntry& c) { delID(c.Up, id); });
    each(diffIDs(now.Down, old->Down), [&](MeshEntry& c) { addID(c.Up, id); });
    each(diffIDs(old->Up, now.Up), [&](MeshEntry& c) { delID(c.Down, id); });
    each(diffIDs(now.Up, old->Up), [&](MeshEntry& c) { addID(c.Down, id); });
  }
}

void MeshMap::Replace(std::map<std::string, MeshEntry> all) {
  std::lock_guard lock(mu_);
  m_ = std::move(all);
}

void MeshMap::Drop() {
  std::lock_guard lock(mu_);
  m_.clear();
}

std::optional<MeshEntry> MeshMap::Find(const std::string& id) const {
  std::lock_guard lock(mu_);
  if (auto it = m_.find(id); it != m_.end()) return it->second;
  return std::nullopt;
}

void MeshMap::Store(const std::string& id, MeshEntry entry) {
  std::lock_guard lock(mu_);
  m_[id] = std::move(entry);
}

MeshEntry MeshMap::StoreIfAbsent(const std::string& id, MeshEntry entry) {
  std::lock_guard lock(mu_);
  return m_.try_emplace(id, std::move(entry)).first->second;
}

size_t MeshMap::Size() const {
  std::lock_guard lock(mu_);
  return m_.size();
}

void meshApply(PeersLayer& s, const blockchain::BlockPtr& b) {
  if (!b || !b->Payload || b->Payload->Nodes.empty() || !s.chain) return;
  const uint32_t h = b->Head().Height;
  // The mappings read the chain (centre lifetimes), so they are built before the lock.
  std::vector<std::pair<std::string, MeshEntry>> rows;
  for (const blockchain::Node& row : b->Payload->Nodes) {
    if (row.ID.empty()) continue;
    // A payload's rows carry no centres: the append wrote them into the registry's row from
    // the centre mirror. Taken from the payload, a connector whose own row lands again would
    // stop serving every centre it had.
    brova::Result<blockchain::NodePtr> stored = blockchain::GetPKById(*s.chain, row.ID);
    if (!stored || !*stored) {
      rows.emplace_back(row.ID, meshEntryOf(*s.chain, row, h));
      continue;
    }
    blockchain::Node withCentres = row;
    withCentres.Centers = (*stored)->Centers;
    rows.emplace_back(row.ID, meshEntryOf(*s.chain, withCentres, h));
  }
  s.mesh.Apply(rows);
}

void meshDrop(PeersLayer& s) { s.mesh.Drop(); }

bool meshSeed(PeersLayer& s) {
  blockchain::BlockPtr tip = s.Latest();
  if (!tip || !s.chain) return false;
  const uint32_t h = tip->Head().Height;
  std::map<std::string, MeshEntry> all;
  const brova::Error err = blockchain::PKRange(0, h, [&](const blockchain::Node& row, uint32_t) {
    if (!row.ID.empty()) all[row.ID] = meshEntryOf(*s.chain, row, h);
    return brova::Error();
  });
  if (err) return false;
  s.mesh.Replace(std::move(all));
  return true;
}

MeshEntry mappingOf(PeersLayer& s, const std::string& id) {
  if (id.empty()) return {};
  if (std::optional<MeshEntry> stored = s.mesh.Find(id)) return *stored;
  blockchain::BlockPtr tip = s.Latest();
  if (!tip || !s.chain) return {};
  MeshEntry e;
  brova::Result<blockchain::NodePtr> row = blockchain::GetPKById(*s.chain, id);
  if (row && *row) e = meshEntryOf(*s.chain, **row, tip->Head().Height);
  // A mapping stored while this one was read from the chain is the newer: it stays.
  return s.mesh.StoreIfAbsent(id, std::move(e));
}

}  // namespace service
