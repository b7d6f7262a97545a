#include "service/rows/staged_rows.h"

#include <algorithm>
#include <set>

#include "blockchain/model/block_bytes.h"
#include "blockchain/model/column_entry.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/registry.h"
#include "blockchain/store/tip.h"
#include "service/peers/columns.h"
#include "service/rows/ip_fcfs.h"
#include "service/rows/row_admission.h"
#include "service/rows/rows_layer.h"

namespace service {

using blockchain::Attr;
using blockchain::Node;

namespace {

// Host -> ID of the staged full servers with a host, the first staged row winning per host.
std::map<std::string, std::string> StagedHosts(const StagedRows& pool) {
  std::map<std::string, std::string> hosts;
  for (const Node& n : pool.rows) {
    if (!n.IsFull) continue;
    std::string host = blockchain::ipOf(n.Address);
    if (!host.empty()) hosts.emplace(std::move(host), n.ID);
  }
  return hosts;
}

}  // namespace

void stagePendingAt(RowsLayer& s, Attr attr, const Node& row, const blockchain::ReplayPos& pos) {
  StagedRows& pool = s.pendingPK;
  if (std::string holder = ipFCFSHolder(s, row, StagedHosts(pool)); !holder.empty()) {
    noteIPRefused(s, "staging", row, holder);
    return;
  }
  const auto note = [&] {
    if (pos.FromH != 0) pool.pos[row.ID] = pos;
  };
  auto it = std::find_if(pool.rows.begin(), pool.rows.end(),
                         [&](const Node& n) { return n.ID == row.ID; });
  if (it == pool.rows.end()) {
    pool.rows.push_back(row);
    pool.attrs.push_back(attr);
    note();
    return;
  }
  const size_t i = static_cast<size_t>(it - pool.rows.begin());
  if (pool.attrs[i] == attr) {
    // The same cap for every row: a staged row's persona may still change by its rival.
    std::vector<std::string> merged =
        unionCols(columnOf(*it), columnOf(row), fullColumnLimit(s, s.tipH()));
    if (sameCol(merged, columnOf(*it))) return;
    it->Connectors = std::move(merged);
    note();
    return;
  }
  if (stageRank(row, attr) < stageRank(*it, pool.attrs[i])) {
    *it = row;
    pool.attrs[i] = attr;
    note();
  }
}

void stageNodeAt(RowsLayer& s, const Node& row, const blockchain::ReplayPos& pos) {
  std::lock_guard lock(s.pendingPK.mu);
  stagePendingAt(s, Attr::UPDATE, row, pos);
}

void stageRegistrationRowAt(RowsLayer& s, const Node& row, const blockchain::ReplayPos& pos) {
  const Node copy = row;
  std::lock_guard lock(s.pendingPK.mu);
  stagePendingAt(s, Attr::REGISTRATION, copy, pos);
}

bool nodeHeld(RowsLayer& s, const Node& row, Attr attr) {
  if (s.chain) {
    brova::Result<blockchain::NodePtr> got = blockchain::GetPKById(*s.chain, row.ID);
    if (got && *got && (attr == Attr::REGISTRATION || rowHolds(**got, row))) return true;
  }
  const common::Hash want = rowMsgHash(row, attr);
  std::lock_guard lock(s.pendingPK.mu);
  for (size_t i = 0; i < s.pendingPK.rows.size(); ++i) {
    if (rowMsgHash(s.pendingPK.rows[i], s.pendingPK.attrs[i]) == want) return true;
  }
  return false;
}

bool rowHolds(const Node& ledger, const Node& candidate) {
  return sameCol(columnOf(ledger), columnOf(candidate)) && ledger.Address == candidate.Address &&
         ledger.Domain == candidate.Domain && ledger.IsFull == candidate.IsFull;
}

common::Hash rowMsgHash(const Node& row, Attr attr) {
  blockchain::HashStream h;
  h.PutRaw(blockchain::NodeToBytes(&row));
  h.PutUint32BE(static_cast<uint32_t>(attr));
  return h.Sum();
}

std::pair<std::vector<Node>, std::map<std::string, Attr>> pendingPKCopy(RowsLayer& s) {
  std::lock_guard lock(s.pendingPK.mu);
  return leastPerRequester(s.pendingPK.rows, s.pendingPK.attrs);
}

std::map<std::string, blockchain::ReplayPos> pendingPKPositions(RowsLayer& s) {
  std::lock_guard lock(s.pendingPK.mu);
  return s.pendingPK.pos;
}

std::pair<std::vector<Node>, std::map<std::string, Attr>> leastPerRequester(
    const std::vector<Node>& rows, const std::vector<Attr>& attrs) {
  struct Kept {
    size_t index;
    common::Hash hash;
  };
  std::map<std::string, Kept> best;
  for (size_t i = 0; i < rows.size() && i < attrs.size(); ++i) {
    if (rows[i].ID.empty()) continue;
    const common::Hash h = rowMsgHash(rows[i], attrs[i]);
    auto [it, fresh] = best.try_emplace(rows[i].ID, Kept{i, h});
    if (!fresh && h < it->second.hash) it->second = Kept{i, h};
  }
  std::pair<std::vector<Node>, std::map<std::string, Attr>> out;
  out.first.reserve(best.size());
  for (const auto& [id, kept] : best) {
    out.first.push_back(rows[kept.index]);
    out.second.emplace(id, attrs[kept.index]);
  }
  return out;
}

common::Hash stageRank(const Node& row, Attr attr) {
  std::vector<std::string> ids;
  for (const std::string& e : columnOf(row)) {
    std::string id = blockchain::ColEntryID(e);
    if (!id.empty()) ids.push_back(std::move(id));
  }
  std::sort(ids.begin(), ids.end());
  blockchain::HashStream h;
  h.PutRaw(std::to_string(static_cast<uint32_t>(attr)));
  h.PutUint8(0);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) h.PutRaw(std::string_view(","));
    h.PutRaw(ids[i]);
  }
  return h.Sum();
}

std::vector<std::string> unionCols(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b, size_t max) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto* column : {&a, &b}) {
    for (const std::string& e : *column) {
      std::string id = blockchain::ColEntryID(e);
      if (id.empty() || !seen.insert(id).second) continue;
      out.push_back(std::move(id));
    }
  }
  if (max > 0 && out.size() > max) out.resize(max);
  return out;
}

std::optional<blockchain::WorkerPair> FindWorkerPair(RowsLayer& s, const std::string& id) {
  if (!s.chain) return std::nullopt;
  const blockchain::WorkerQueueSnapshot q = blockchain::SnapshotWorkerQueue(*s.chain);
  for (const auto& row : q.rows) {
    for (const blockchain::WorkerPair& member : row) {
      if (member.PK == id) return member;
    }
  }
  return std::nullopt;
}

}  // namespace service
