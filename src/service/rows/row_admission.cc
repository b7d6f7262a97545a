#include "service/rows/row_admission.h"

#include <optional>
#include <set>

#include "blockchain/model/column_entry.h"
#include "blockchain/registry/registry.h"
#include "brova/log/log.h"
#include "service/peers/columns.h"
#include "service/rows/ip_fcfs.h"
#include "service/rows/node_signed.h"
#include "service/rows/rows_layer.h"
#include "service/peers/valid_domain.h"
#include "utils/bls.h"
#include "utils/short_form.h"

namespace service {

using blockchain::Attr;
using blockchain::Node;

namespace {

// Heights between two address (or domain) changes of one row.
constexpr uint64_t kAddrThrottle = 10;

brova::ByteView First4(const common::Hash& h) { return brova::ByteView(h.data(), 4); }

// A domain only on a full server's row, and only a host name.
bool DomainAllowed(const Node& row) {
  return validDomain(row.Domain) && (row.IsFull || row.Domain.empty());
}

// The admission; `authentic` when the caller has checked the row's signature already.
Admission Judge(RowsLayer& s, const Node* existing, const Node* candidate, uint32_t target,
                bool authentic) {
  Admission kept;  // a refusal's heights: the registered row's, zeros for a new one
  if (existing != nullptr) {
    kept.reg = existing->RegHeight;
    kept.addr = existing->AddrHeight;
    kept.col = existing->ConnectorsHeight;
  }
  const auto refuse = [&](bool hard, std::string reason) {
    Admission out = kept;
    out.hard = hard;
    out.reason = std::move(reason);
    if (candidate == nullptr || candidate->ID != s.NodeID()) {
      rejectPK("check", target, candidate, existing != nullptr ? "UPDATE" : "REGISTER",
               brova::Error::New(out.reason));
    }
    return out;
  };

  if (candidate == nullptr) {
    brova::log::Lvlf5("nodeUpdateAllow: candidate is nil at H_%d — rejected", target);
    return refuse(true, "no row in the request");
  }
  const Node& c = *candidate;
  const std::string id = utils::Short(c.ID);
  if (!authentic && !isBuiltInGenesisRow(c)) {
    const common::Hash recomputed = hashData(c);
    if (recomputed != c.Hash) {
      brova::log::Lvlf5(
          "nodeUpdateAllow: %s NodeHash mismatch at H_%d (recomputed=%x, candidate.NodeHash=%x)",
          id, target, First4(recomputed), First4(c.Hash));
      return refuse(true, "the row's hash is not its content's");
    }
    if (brova::Error err = utils::VerifyStrofPublic(
            c.ID, brova::ByteView(c.Hash.data(), c.Hash.size()), c.Signature)) {
      brova::log::Lvlf5("nodeUpdateAllow: %s Signature verification failed at H_%d: %v", id,
                        target, err);
      return refuse(true, "signature: not signed by the DID it names");
    }
  }
  const auto domainRefused = [&] {
    brova::log::Lvlf5(
        "nodeUpdateAllow: %s domain %q refused at H_%d (a full server's host name only)", id,
        c.Domain, target);
    return refuse(false, brova::Sprintf("domain %q: a full server's host name only", c.Domain));
  };
  if (existing == nullptr) {
    if (!DomainAllowed(c)) return domainRefused();
    return Admission{true, target, target, target, false, ""};
  }
  if (existing->IsFull != c.IsFull) {
    brova::log::Lvlf5("nodeUpdateAllow: %s identity mismatch at H_%d (IsFull existing=%v candidate=%v)",
                      id, target, existing->IsFull, c.IsFull);
    return refuse(true, brova::Sprintf("persona changed (IsFull %v → %v)", existing->IsFull, c.IsFull));
  }
  Admission out = kept;
  if (!sameCol(columnOf(*existing), columnOf(c))) {
    const size_t n = columnOf(c).size();
    const uint32_t cap = columnLimit(s, c.IsFull, target);
    if (n > cap) {
      brova::log::Lvlf5("nodeUpdateAllow: %s Connectors %d > max %d at H_%d — rejected", id, n,
                        cap, target);
      return refuse(false, brova::Sprintf("%d connectors, a star cell holds %d", n, cap));
    }
    out.col = target;
  }
  if (!DomainAllowed(c)) return domainRefused();
  if (c.Address != existing->Address || c.Domain != existing->Domain) {
    const uint64_t from = uint64_t{existing->AddrHeight} + kAddrThrottle;
    if (target < from) {
      return refuse(false,
                    brova::Sprintf("address change inside the throttle: last at H_%d, allowed from H_%d",
                                   existing->AddrHeight, from));
    }
    out.addr = target;
  }
  out.allowed = true;
  return out;
}

// The registered row of the DID; none when it cannot be read.
blockchain::NodePtr Registered(RowsLayer& s, const std::string& id) {
  if (!s.chain) return nullptr;
  brova::Result<blockchain::NodePtr> got = blockchain::GetPKById(*s.chain, id);
  return got ? *got : nullptr;
}

bool Carries(const blockchain::Payload& p, const std::string& id) {
  for (const Node& n : p.Nodes) {
    if (n.ID == id) return true;
  }
  return false;
}

}  // namespace


Admission nodeUpdateAllow(RowsLayer& s, const Node* existing, const Node* candidate,
                          uint32_t target) {
  return Judge(s, existing, candidate, target, false);
}

bool sameCol(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (blockchain::ColEntryID(a[i]) != blockchain::ColEntryID(b[i])) return false;
  }
  return true;
}

bool isNodeInFlight(RowsLayer& s, const std::string& id) {
  std::lock_guard lock(s.mu);
  for (const auto& [key, list] : s.committedPool) {
    for (const auto& p : list) {
      if (p && Carries(*p, id)) return true;
    }
  }
  for (const auto& [key, record] : s.finalizedPool) {
    if (record && record->Payload && Carries(*record->Payload, id)) return true;
  }
  return false;
}

std::vector<Node> nodeUpdateWith(RowsLayer& s, const std::vector<Node>& rows, uint32_t target,
                                 const std::map<std::string, Attr>& staged) {
  // One product of pairings for the list; a row is checked alone only when it fails.
  const bool allAuthentic = !rowsSigned(rows).badRow;
  const uint32_t baseH = target == 0 ? 0 : target - 1;
  std::map<std::string, std::string> claimed;  // IP -> the DID whose row claimed it first
  std::optional<std::vector<std::string>> idleAll;
  std::vector<Node> out;
  for (const Node& given : rows) {
    if (given.ID.empty()) continue;
    Node row = given;
    const blockchain::NodePtr existing = Registered(s, row.ID);
    const Node* ex = existing.get();
    const auto found = staged.find(row.ID);
    const Attr kind = found == staged.end() ? Attr{0} : found->second;
    const uint32_t cap = columnLimit(s, row.IsFull, target);
    row.Connectors = colIDs(columnOf(row));
    row.Centers.clear();

    if (kind == Attr::REGISTRATION && ex != nullptr) {
      if (row.Domain != ex->Domain) {
        rejectPK("commit", target, &row, "REGISTER",
                 brova::Error::New("a registration fill never changes the domain"));
        continue;
      }
      auto [merged, grew] = regFill(ex, *row.Connectors, static_cast<int>(cap));
      if (!grew) continue;
      row.Connectors = std::move(merged);
      row.Address = ex->Address;
    }
    if (kind == Attr::UPDATE && ex == nullptr) {
      rejectPK("commit", target, &row, "UPDATE",
               brova::Error::New("no row to update: the DID is not registered"));
      continue;
    }
    if (kind == Attr::UPDATE && sameCol(columnOf(*ex), *row.Connectors) &&
        row.Address == ex->Address && row.Domain == ex->Domain) {
      continue;
    }
    std::vector<std::string> added;
    if (kind == Attr::REGISTRATION && row.Connectors->size() < cap) {
      std::set<std::string> exclude(row.Connectors->begin(), row.Connectors->end());
      exclude.insert(row.ID);
      // The registry's idle full servers are read once per call, then cut for each row.
      if (!idleAll) idleAll = idleFullServers(s, {}, "");
      std::vector<std::string> idle;
      for (const std::string& did : *idleAll) {
        if (!exclude.contains(did)) idle.push_back(did);
      }
      if (idle.size() >= 2 * size_t{cap}) {
        std::vector<std::string> filled = agenticFill(*row.Connectors, static_cast<int>(cap), idle);
        for (const std::string& did : filled) {
          if (!exclude.contains(did)) added.push_back(did);
        }
        row.Connectors = std::move(filled);
      }
    }

    const Admission adm = Judge(s, ex, &row, target, allAuthentic);
    if (adm.allowed && ex != nullptr && kind != Attr::REGISTRATION) {
      if (brova::Error err = connectorsByOracle(s, ex, row, target)) {
        rejectPK("commit", target, &row, "UPDATE", err);
        continue;
      }
    }
    if (!adm.allowed) {
      brova::log::Lvlf5(
          "nodeUpdate: %s not included in payload at H_%d (see its own log line above for the "
          "specific reason)",
          utils::Short(row.ID), target);
      continue;
    }
    row.RegHeight = adm.reg;
    row.AddrHeight = adm.addr;
    row.ConnectorsHeight = adm.col;
    row.Connectors = stampColumn(s, row.IsFull, ex, *row.Connectors,
                                         ex != nullptr ? target : row.RegHeight, baseH);

    const std::string ip = blockchain::ipOf(row.Address);
    if (const std::string holder = ipFCFSHolder(s, row, claimed); !holder.empty()) {
      noteIPRefused(s, "committer", row, holder);
      rejectPK("commit", target, &row, ex != nullptr ? "UPDATE" : "REGISTER",
               brova::Error::New("IP " + ip + " is held by " + utils::Short(holder) +
                                 " (one IP, one DID, first come)"));
      continue;
    }
    if (row.IsFull && !ip.empty()) claimed.emplace(ip, row.ID);
    out.push_back(row);
    // The chain merges the columns of one DID's registration rows: each filled-in connector
    // also travels in a one-entry copy of the row.
    for (const std::string& did : added) {
      for (const std::string& entry : *row.Connectors) {
        if (blockchain::ColEntryID(entry) != did) continue;
        Node one = row;
        one.Connectors = std::vector<std::string>{entry};
        out.push_back(std::move(one));
        break;
      }
    }
  }
  return out;
}

void rejectPK(std::string_view stage, uint32_t h, const blockchain::Node* row,
              std::string_view kind, const brova::Error& reason) {
  brova::log::Lvlf5("_REJECT_ pk %s H:%d %s %s: %v", stage, h, row ? utils::Short(row->ID) : "",
                    kind, reason);
}

}  // namespace service
