#include "service/rows/register_msgs.h"

#include <set>
#include <utility>
#include <vector>

#include "blockchain/handle/registries.h"
#include "blockchain/model/column_entry.h"
#include "blockchain/registry/registry.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/tip.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
#include "service/base/helpers.h"
#include "service/base/timing.h"
#include "service/peers/columns.h"
#include "service/net/dispatch.h"
#include "service/net/message_layer.h"
#include "service/net/session.h"
#include "service/peers/public_addr.h"
#include "service/rows/row_admission.h"
#include "service/rows/rows_layer.h"
#include "service/peers/sessions.h"
#include "service/rows/staged_rows.h"
#include "service/peers/unicast.h"
#include "utils/short_form.h"

namespace service {
namespace {

using blockchain::Node;
using utils::Short;

// The registry row of a DID; null for none or a failed read.
blockchain::NodePtr RegistryRow(RowsLayer& s, const std::string& id) {
  if (!s.chain) return nullptr;
  brova::Result<blockchain::NodePtr> got = blockchain::GetPKById(*s.chain, id);
  return got ? *got : nullptr;
}

// The decoded row of a REGISTER or REGISTER_STAGED / UPDATE_STAGED, or null after the line.
template <class Msg>
std::shared_ptr<Node> DecodeRow(std::string_view what, const UDPMessage& envelope,
                                std::string_view source) {
  brova::Result<Msg> msg = brova::json::Decode<Msg>(envelope.Data.text());
  if (!msg) {
    brova::log::Lvlf5("%s: unmarshal from %s: %v", what, source, msg.error());
    return nullptr;
  }
  if (!msg->Node || msg->Node->ID.empty()) {
    brova::log::Lvlf5("%s: empty node/ID from %s — dropped", what, source);
    return nullptr;
  }
  return std::move(msg->Node);
}

// Distinct connector IDs of the column, in order, no empty ones and not the owner, cut.
std::vector<std::string> CleanColumn(const Node& row, size_t cap) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& e : columnOf(row)) {
    std::string id = blockchain::ColEntryID(e);
    if (id.empty() || id == row.ID || !seen.insert(id).second) continue;
    out.push_back(std::move(id));
    if (out.size() >= cap) break;
  }
  return out;
}

std::string JoinEntries(const std::vector<std::string>& column) {
  std::string out;
  for (size_t i = 0; i < column.size(); ++i) {
    if (i) out += ", ";
    out += column[i];
  }
  return out;
}

// The members of WQ[2] other than this node, and whether this node organizes itself.
std::pair<std::vector<std::string>, bool> Organizers(RowsLayer& s) {
  if (!s.chain) return {{}, false};
  const blockchain::WorkerQueueSnapshot q = blockchain::SnapshotWorkerQueue(*s.chain);
  const std::string self = s.NodeID();
  std::vector<std::string> others;
  bool inRow = false;
  if (q.rows.size() >= 3) {
    for (const blockchain::WorkerPair& p : q.rows[2]) {
      if (p.PK == self) {
        inRow = true;
      } else {
        others.push_back(p.PK);
      }
    }
  }
  if (others.empty() && !inRow && blockchain::NoDB.load()) {
    // A node without a chain database draws no worker queue (its tip moves by headers alone):
    // its connectors give the row.
    if (brova::Result<blockchain::WQAtOut> wq = blockchain::WQAt(*s.chain, q.height);
        wq && wq->Rows.size() >= 3) {
      for (const std::string& id : wq->Rows[2]) {
        if (!id.empty() && id != self) others.push_back(id);
      }
    }
  }
  return {std::move(others), inRow && actsAsWQM(q.rows, self)};
}

}  // namespace

void sendStagedAt(RowsLayer& s, std::string_view type, std::string_view recordJSON,
                  std::string_view tag, const blockchain::ReplayPos& pos) {
  auto [targets, self] = Organizers(s);
  const std::string stage = std::string(tag) + "/stage";
  if (targets.empty() && !self) {
    brova::log::Lvlf5("sendStaged: %s: no dd-er in WQ[2] — staged result DROPPED", stage);
    return;
  }
  UDPMessage m;
  m.Type = std::string(type);
  m.Data = brova::json::RawJSON(recordJSON);
  net::replayPos(m, pos);
  const brova::Bytes raw = net::encodeEnvelope(m);
  if (self && s.messages) s.messages->dispatch().dispatchEnvelope(raw, "", "", m);
  std::vector<std::string> to = std::move(targets);
  if (type == net::types::kTX) {
    if (std::vector<std::string> ocs = myOCs(s); !ocs.empty()) to = std::move(ocs);
  }
  int sent = 0;
  for (const std::string& id : to) sent += unicast(s, id, raw, m) ? 1 : 0;
  if (sent > 0 || self) {
    brova::log::Lvlf5("sendStaged: %s staged result sent to %d dd-ers (itself %v)", tag, sent,
                      self);
  } else {
    brova::log::Lvlf5("sendStaged: %s: no dd-er reached", tag);
  }
}

void handleRegisterMsg(RowsLayer& s, const UDPMessage& envelope, std::string_view source) {
  static constexpr std::string_view kWhat = "REGISTER";
  std::shared_ptr<Node> row = DecodeRow<RegistrationMsg>(kWhat, envelope, source);
  if (!row) return;
  const blockchain::NodePtr existing = RegistryRow(s, row->ID);
  const uint32_t target = s.tipH() + 1;
  // The row is judged as it will be relayed: its column cleaned and, for a registered node,
  // with the registered address, which stands whatever the candidate says. A node's own row
  // never knows the address its registrar observed; judging that difference would refuse
  // every repeat inside the address throttle.
  row->Connectors = CleanColumn(*row, columnLimit(s, row->IsFull, target));
  if (existing) {
    if (existing->Domain != row->Domain) {
      brova::log::Lvlf5("%s: repeat REGISTRATION changes the domain %q -> %q — dropped", kWhat,
                        existing->Domain, row->Domain);
      return;
    }
    row->Address = existing->Address;
    if (!nodeUpdateAllow(s, existing.get(), row.get(), target).allowed) {
      brova::log::Lvlf5("%s: repeat REGISTRATION for %s refused by nodeUpdateAllow — dropped",
                        kWhat, Short(row->ID));
      return;
    }
  } else {
    if (!nodeUpdateAllow(s, nullptr, row.get(), target).allowed) {
      brova::log::Lvlf5(
          "%s: %s failed nodeUpdateAllow verification — dropped (see its own log line for the "
          "reason)",
          kWhat, Short(row->ID));
      return;
    }
    std::string addr = row->Address;
    if (!addr.empty() && !isPublicAddr(addr) && isPublicIP(source)) {
      brova::log::Lvlf5("[LANIP] %s: registrant %s claimed LAN address %s — recording the observed %s",
                        kWhat, Short(row->ID), addr, source);
      addr.clear();
    }
    if (addr.empty()) {
      addr = std::string(source);
      brova::log::Lvlf5("%s: registrant self-reported empty addr → fallback to remoteAddr %s",
                        kWhat, source);
    }
    std::string normal = normalizeRowAddr(addr);
    if (normal.empty()) {
      brova::log::Lvlf5(
          "%s: registrant %s address %q refused — a WQM row needs an IP host:port (Addendum 60)",
          kWhat, Short(row->ID), addr);
      return;
    }
    row->Address = std::move(normal);
  }
  const auto [others, self] = Organizers(s);
  const bool organizes = willOrganize(s);
  size_t wqRows = 0;
  if (s.chain) wqRows = blockchain::SnapshotWorkerQueue(*s.chain).rows.size();
  brova::log::Lvlf5("_REG_ recv %s at H:%d willOrganize=%v organizerTavors=%d wqRows=%d",
                    Short(row->ID), target, organizes, others.size(), wqRows);
  if (organizes) stageRegistrationRowAt(s, *row, blockchain::ReplayPos{});
  RegistrationMsg relay;
  relay.Node = row;
  sendStagedAt(s, net::types::kRegisterStaged, brova::json::Encode(relay), kWhat,
               blockchain::ReplayPos{});
}

void handleRegisterStaged(RowsLayer& s, const UDPMessage& envelope, std::string_view source) {
  static constexpr std::string_view kWhat = "REGISTER_STAGED";
  if (!willOrganize(s)) return;
  std::shared_ptr<Node> row = DecodeRow<RegistrationMsg>(kWhat, envelope, source);
  if (!row) return;
  if (nodeHeld(s, *row, blockchain::Attr::REGISTRATION) || RegistryRow(s, row->ID)) return;
  if (columnOf(*row).empty()) {
    brova::log::Lvlf5("%s: row for %s names no OCs — dropped (nothing to serve it)", kWhat,
                      Short(row->ID));
    return;
  }
  if (!nodeUpdateAllow(s, nullptr, row.get(), s.tipH() + 1).allowed) {
    brova::log::Lvlf5("%s: %s failed nodeUpdateAllow verification — dropped", kWhat,
                      Short(row->ID));
    return;
  }
  brova::log::Lvlf5("%s: accepting row %s @ %s, peers=[%s]", kWhat, Short(row->ID), row->Address,
                    JoinEntries(columnOf(*row)));
  stageRegistrationRowAt(s, *row, net::replayPosOf(&envelope));
}

void handleUpdateStaged(RowsLayer& s, const UDPMessage& envelope, std::string_view source) {
  static constexpr std::string_view kWhat = "UPDATE_STAGED";
  if (!willOrganize(s)) return;
  std::shared_ptr<Node> row = DecodeRow<UpdateMsg>(kWhat, envelope, source);
  if (!row) return;
  const blockchain::NodePtr existing = RegistryRow(s, row->ID);
  const uint32_t target = s.tipH() + 1;
  if (nodeHeld(s, *row, blockchain::Attr::UPDATE)) {
    if (existing && rowHolds(*existing, *row)) {
      rejectPK("intake", target, row.get(), "UPDATE",
               brova::Error::New("changes nothing: the row already holds it"));
    }
    return;
  }
  if (!nodeUpdateAllow(s, existing.get(), row.get(), target).allowed) {
    brova::log::Lvlf5(
        "%s: %s failed nodeUpdateAllow verification — dropped (at H_%d here; row has %d "
        "connectors since H_%d, update has %d; existing=%v)",
        kWhat, Short(row->ID), target, existing ? columnOf(*existing).size() : 0,
        existing ? existing->ConnectorsHeight : 0, columnOf(*row).size(), existing != nullptr);
    return;
  }
  if (!row->IsFull && existing && hostOf(row->Address) != hostOf(existing->Address) &&
      !clientIPWitnessed(s, *existing, row->Address, source)) {
    brova::log::Lvlf5("_CLIP_ %s: %s new IP %s not witnessed (came from %s) — dropped", kWhat,
                      Short(row->ID), row->Address, source);
    return;
  }
  const blockchain::ReplayPos pos = net::replayPosOf(&envelope);
  if (row->IsFull && (!existing || !existing->IsFull || existing->Address != row->Address)) {
    // The dial takes up to 5 s: not on the UDP worker.
    s.Go([&s, row, pos] {
      if (roundTripOK(s, row->ID, row->Address)) {
        brova::log::Lvlf5("%s: staging update for %s (new addr=%s, round-trip OK, peers=%d)",
                          kWhat, Short(row->ID), row->Address, columnOf(*row).size());
        stageNodeAt(s, *row, pos);
      } else {
        brova::log::Lvlf5("%s: %s new address %s not round-trip-responsive — dropped", kWhat,
                          Short(row->ID), row->Address);
      }
    });
    return;
  }
  brova::log::Lvlf5("%s: staging update for %s (addr=%s, peers=%d)", kWhat, Short(row->ID),
                    row->Address, columnOf(*row).size());
  stageNodeAt(s, *row, pos);
}

bool roundTripOK(RowsLayer& s, const std::string& did, std::string_view address) {
  const std::string to = syncAddr(address);
  brova::Result<SessionPtr> sess = net::Dial(s.NodeID(), to, timing::Of(timing::kColDial), "",
                                             sessionKeys(s), sessionHooks(s), &s.Stopping());
  if (!sess) return false;
  const std::string answered = (*sess)->RemoteID;
  (*sess)->Close();
  if (answered == did) return true;
  brova::log::Lvlf5("roundTripOK: %s answered as %s, not %s", address, answered, did);
  return false;
}

bool clientIPWitnessed(RowsLayer& s, const Node& existing, std::string_view newAddr,
                       std::string_view source) {
  if (sameIP(source, newAddr)) return true;
  for (const std::string& e : columnOf(existing)) {
    std::string id, addr;
    if (colEntryAddr(s, e, id, addr) && sameIP(source, addr)) return true;
  }
  if (!s.chain) return false;
  for (const auto& row : blockchain::SnapshotWorkerQueue(*s.chain).rows) {
    for (const blockchain::WorkerPair& p : row) {
      if (sameIP(source, blockchain::AddrOf(*s.chain, p.PK))) return true;
    }
  }
  return false;
}

}  // namespace service
