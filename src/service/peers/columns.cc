/*
 * Computes and checks the connector columns of registry rows. The fills, regFill and agenticFill,
 * work on IDs and may return bare ones; stampColumn turns such a list into full entries with host,
 * port and height. regGroupCheck and connectorsByOracle judge proposed columns against earlier
 * rows and the chain's draw, while connectorsOf and youngestFirst serve callers that want to reach
 * a node's connectors. Entries are compared by the ID that ColEntryID extracts, so a changed host
 * or height does not make a connector a different one.
 */
#include "service/peers/columns.h"

#include <algorithm>
#include <map>
#include <memory>

#include "blockchain/handle/registries.h"
#include "blockchain/model/column_entry.h"
#include "blockchain/registry/registry.h"
#include "blockchain/registry/registry_walk.h"
#include "blockchain/rules/centres.h"
#include "blockchain/rules/population.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/tip.h"
#include "brova/base/format.h"
#include "service/peers/peers_layer.h"
#include "utils/short_form.h"

namespace service {
namespace {

using blockchain::ColEntryID;
using blockchain::Node;
using blockchain::NodePtr;
using utils::Short;

// The non-empty connector IDs of a row.
std::set<std::string> IDSet(const Node* row) {
  // A null row gives an empty set, so callers can pass the row of a node that does not exist yet.
  std::set<std::string> out;
  if (row == nullptr) return out;
  for (const std::string& e : columnOf(*row)) {
    if (std::string id = ColEntryID(e); !id.empty()) out.insert(std::move(id));
  }
  return out;
}

// The row as of h; none for an unknown DID or a failed read.
NodePtr RowAsOf(PeersLayer& s, const std::string& did, uint32_t h) {
  brova::Result<NodePtr> row = blockchain::pkAsOf(*s.chain, did, h);
  return row ? *row : nullptr;
}

}  // namespace

// The reference points into `row`, or to a shared empty list when the column is absent, so the row
// must outlive its use.
const std::vector<std::string>& columnOf(const Node& row) {
  static const std::vector<std::string> kNone;
  return row.Connectors ? *row.Connectors : kNone;
}

std::optional<uint32_t> colEntryHeight(std::string_view entry) {
  return blockchain::centerEntryHeight(entry);
}

std::vector<std::string> colIDs(const std::vector<std::string>& column) {
  std::vector<std::string> out;
  out.reserve(column.size());
  for (const std::string& e : column) out.push_back(ColEntryID(e));
  return out;
}

uint32_t fullColumnLimit(PeersLayer& s, uint32_t h) { return blockchain::ServerStar(*s.chain, h); }

uint32_t columnLimit(PeersLayer& s, bool full, uint32_t h) {
  return blockchain::ColumnCap(*s.chain, full, h);
}

// For example, with "A|120" in the existing column, the list A, B and newH 300, A is stamped 120
// and B 300. An existing entry without a readable height counts as new and gets newH too.
std::vector<std::string> stampColumn(PeersLayer& s, bool ownerFull, const Node* existing,
                                     const std::vector<std::string>& column, uint32_t newH,
                                     uint32_t baseH) {
  std::map<std::string, uint32_t> kept;
  if (existing != nullptr) {
    for (const std::string& e : columnOf(*existing)) {
      std::string id = ColEntryID(e);
      const std::optional<uint32_t> h = colEntryHeight(e);
      if (!id.empty() && h) kept.emplace(std::move(id), *h);
    }
  }
  std::vector<std::string> out;
  out.reserve(column.size());
  for (const std::string& e : column) {
    const std::string id = ColEntryID(e);
    const auto it = kept.find(id);
    const uint32_t h = it != kept.end() ? it->second : newH;
    // Host and full flag come from the row as of baseH and not from the latest one, so the same
    // arguments give the same entry after the registry has moved on.
    const NodePtr row = RowAsOf(s, id, baseH);
    const std::string host = blockchain::ColHost(row.get());
    const bool full = row != nullptr && row->IsFull;
    // The full-to-full port needs both ends to be full servers; if either is not, or the connector
    // has no readable row, the entry gets the session port.
    const std::string_view port =
        ownerFull && full ? blockchain::kFullToFullPort : blockchain::kSessionPort;
    out.push_back(blockchain::FormatColEntry(id, host, port, h));
  }
  return out;
}

// Works in two passes: the first gathers each node's registration items into one group, the second
// holds each group against the size limit and the node's earlier row. An error therefore may come
// from a disagreement between items before any limit is looked at.
brova::Error regGroupCheck(PeersLayer& s, const blockchain::Payload& p, uint32_t h) {
  struct Group {
    std::string id;
    std::set<std::string> ids;
    std::string addr;
    std::string domain;
    bool full = false;
  };
  std::vector<Group> groups;  // in the order of each node's first item
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < p.Nodes.size(); ++i) {
    const Node& n = p.Nodes[i];
    if (n.ID.empty() ||
        blockchain::AttrOf(&p, static_cast<int64_t>(i)) != blockchain::Attr::REGISTRATION) {
      continue;
    }
    // groups.size() is the index the new group gets in the push below, so `at` maps the ID to its
    // slot. If the ID is already present, emplace changes nothing and `it` points to the earlier
    // slot.
    auto [it, first] = at.emplace(n.ID, groups.size());
    if (first) {
      groups.push_back({n.ID, {}, n.Address, n.Domain, n.IsFull});
    } else {
      const Group& g = groups[it->second];
      // Later items are compared with the node's first one, whose address, domain and persona
      // stand for the group.
      if (n.Address != g.addr || n.Domain != g.domain || n.IsFull != g.full) {
        return brova::Errorf("node %s: registration items disagree on address/domain/persona",
                             Short(n.ID));
      }
    }
    // The sets are united, so a connector named twice counts once: items with A, B and B, C make
    // three connectors against the limit.
    std::set<std::string> named = IDSet(&n);
    groups[it->second].ids.merge(named);
  }
  // The row before this height is the reference, so the payload is not compared with its own
  // effect. Height 0 has no predecessor and stays 0, which also avoids unsigned wrap-around.
  const uint32_t before = h == 0 ? 0 : h - 1;
  for (const Group& g : groups) {
    const uint32_t limit = columnLimit(s, g.full, h);
    if (g.ids.size() > limit) {
      return brova::Errorf("node %s: %d connectors, a star cell holds %d", Short(g.id),
                           g.ids.size(), limit);
    }
    const NodePtr row = RowAsOf(s, g.id, before);
    // A node without a readable earlier row has nothing to preserve; the checks above are enough
    // for it.
    if (row == nullptr) continue;
    if (g.addr != row->Address || g.domain != row->Domain) {
      return brova::Errorf("node %s: a registration fill never changes the address or domain",
                           Short(g.id));
    }
    // The group has to name the existing connectors again along with the new ones; leaving one out
    // counts as dropping it.
    for (const std::string& id : IDSet(row.get())) {
      if (!g.ids.contains(id)) {
        return brova::Errorf("node %s: a registration fill may not drop a connector", Short(g.id));
      }
    }
  }
  return brova::Error();
}

// Existing A, B with carried B, C, D and limit 3 gives A, B, C and grew = true; with limit 2 it
// gives A, B and false. Entries are reduced to bare IDs, so heights and hosts have to be restored
// by stampColumn.
std::pair<std::vector<std::string>, bool> regFill(const Node* existing,
                                                  const std::vector<std::string>& carried,
                                                  int limit) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  const auto add = [&](const std::string& entry) {
    std::string id = ColEntryID(entry);
    if (id.empty() || seen.contains(id)) return;
    seen.insert(id);
    out.push_back(std::move(id));
  };
  if (existing != nullptr) {
    for (const std::string& e : columnOf(*existing)) add(e);
  }
  // Counts the distinct IDs of the existing column, not its raw entries, so duplicates there do
  // not distort `grew`.
  const size_t base = out.size();
  for (const std::string& e : carried) add(e);
  // The cut takes from the end, so carried IDs go first. An existing column already over the limit
  // is shortened too, and `grew` is then false.
  if (limit > 0 && out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  const bool grew = out.size() > base;
  return {std::move(out), grew};
}

// With two entries A, B, limit 4 and idle B, C, D, E, the result is A, B, C, D: B is present and E
// no longer fits. Old entries keep their full text while added ones are bare IDs.
std::vector<std::string> agenticFill(const std::vector<std::string>& column, int limit,
                                     const std::vector<std::string>& idle) {
  if (limit <= 0 || column.size() >= static_cast<size_t>(limit)) return column;
  std::vector<std::string> out = column;
  std::set<std::string> present;
  for (const std::string& e : column) present.insert(ColEntryID(e));
  for (const std::string& id : idle) {
    if (out.size() >= static_cast<size_t>(limit)) break;
    if (id.empty() || present.contains(id)) continue;
    present.insert(id);
    out.push_back(id);
  }
  return out;
}

std::vector<std::string> idleFullServers(PeersLayer& s, const std::set<std::string>& exclude,
                                         const std::string& owner) {
  std::vector<std::string> out;
  if (blockchain::NoDB.load()) return out;
  // Servers named in the current worker queue count as busy, whichever row they stand in.
  std::set<std::string> working;
  for (const auto& row : blockchain::SnapshotWorkerQueue(*s.chain).rows) {
    for (const blockchain::WorkerPair& m : row) working.insert(m.PK);
  }
  // A leaf that cannot be read ends the walk: the servers found so far are still idle.
  (void)blockchain::pkForEachLocal([&](const Node& row) {
    if (row.IsFull && !row.ID.empty() && row.ID != owner && !row.Address.empty() &&
        !exclude.contains(row.ID) && !working.contains(row.ID)) {
      out.push_back(row.ID);
    }
    return brova::Error();
  });
  // Sorting makes the result independent of the order in which the registry is walked.
  std::sort(out.begin(), out.end());
  return out;
}

// The candidate's order matters: each new connector must match a draw made with the existing ones
// and those accepted before it excluded. Listing the same new ID twice therefore fails, as the
// second time it is in `taken` but not in `known`.
brova::Error connectorsByOracle(PeersLayer& s, const Node* existing, const Node& candidate,
                                uint32_t target) {
  std::set<std::string> taken = IDSet(existing);
  const std::set<std::string> known = taken;
  // Target 100 allows heights 95 to 100; target 3 allows 0 to 3.
  const uint32_t lowest = target < 5 ? 0 : target - 5;
  for (const std::string& e : columnOf(candidate)) {
    const std::string id = ColEntryID(e);
    if (id.empty()) return brova::Errorf("connector entry %q malformed", e);
    if (known.contains(id)) continue;
    bool drawn = false;
    // The end test sits at the bottom of the loop because j is unsigned: a condition j >= lowest
    // would hold forever when lowest is 0.
    for (uint32_t j = target;; --j) {
      brova::Result<NodePtr> pick = blockchain::ConnectorPick(*s.chain, candidate.ID, j, taken);
      // A pick that fails at one height merely does not match there; the search goes on with the
      // next lower height.
      if (pick && *pick != nullptr && (*pick)->ID == id) {
        drawn = true;
        break;
      }
      if (j == lowest) break;
    }
    if (!drawn) {
      return brova::Errorf("connector %s is not the oracle's draw at any height H_%d..H_%d",
                           Short(id), lowest, target);
    }
    taken.insert(id);
  }
  return brova::Error();
}

brova::Result<Node> drawConnector(PeersLayer& s, const std::string& centre,
                                  const std::vector<std::string>& column, uint32_t h) {
  std::set<std::string> taken;
  for (const std::string& e : column) {
    if (std::string id = ColEntryID(e); !id.empty()) taken.insert(std::move(id));
  }
  brova::Result<NodePtr> pick = blockchain::ConnectorPick(*s.chain, centre, h, taken);
  if (!pick) return brova::Fail(pick.error());
  if (*pick == nullptr) {
    return brova::Fail(brova::Errorf("no connector drawn for %s at H_%d", Short(centre), h));
  }
  return **pick;
}

std::vector<Connector> connectorsOf(PeersLayer& s, const std::string& did) {
  std::vector<Connector> out;
  brova::Result<NodePtr> row = blockchain::GetPKById(*s.chain, did);
  if (!row || *row == nullptr) return out;
  for (const std::string& e : columnOf(**row)) {
    std::string id = ColEntryID(e);
    if (id.empty()) continue;
    // The dial address is looked up by ID, and the host and port written in the entry are not
    // used. A connector without an address is left out, so positions here may differ from those in
    // the column.
    std::string addr = blockchain::AddrOf(*s.chain, id);
    if (addr.empty()) continue;
    out.push_back({std::move(id), std::move(addr), colEntryHeight(e).value_or(0)});
  }
  return out;
}

// Returns indices into `list` and leaves the list itself alone. Heights A 120, B 300, C 300 in
// that order give 1, 2, 0. A connector without an entry height carries 0 and so sorts behind those
// with a higher one.
std::vector<size_t> youngestFirst(const std::vector<Connector>& list) {
  std::vector<size_t> order(list.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&list](size_t a, size_t b) {
    if (list[a].h != list[b].h) return list[a].h > list[b].h;
    return list[a].id < list[b].id;
  });
  return order;
}

}  // namespace service
