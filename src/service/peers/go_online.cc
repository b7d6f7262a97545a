/*
 * Counts how many connectors in this node's own registry row answer a probe, and falls back to
 * column maintenance when there is no column to ask. goOnline turns the row's entries into
 * candidates, leaving out unusable ones and itself; askConnectors probes them in parallel under
 * whoamiMu and formats the tally.
 */
#include "service/peers/go_online.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "blockchain/registry/registry.h"
#include "brova/base/format.h"
#include "service/peers/col_sessions.h"
#include "service/peers/observed_addr.h"
#include "service/peers/peers_layer.h"
#include "service/peers/sessions.h"

namespace service {

std::string goOnline(PeersLayer& s) {
  brova::Result<blockchain::NodePtr> row =
      s.chain ? blockchain::GetPKById(*s.chain, s.NodeID())
              : brova::Result<blockchain::NodePtr>(blockchain::NodePtr());
  // Without a chain the expression above yields a null row, so that case, a failed read and an
  // empty column all end here.
  if (!row || !*row || columnOf(**row).empty()) {
    maintainColSessions(s);
    return "0/0";
  }
  std::vector<Connector> list;
  for (const std::string& entry : columnOf(**row)) {
    Connector c;
    if (!colEntryAddr(s, entry, c.id, c.addr) || c.id == s.NodeID()) continue;
    list.push_back(std::move(c));
  }
  return askConnectors(s, list);
}

std::string askConnectors(PeersLayer& s, const std::vector<Connector>& list) {
  std::lock_guard round(s.whoami.whoamiMu);
  std::atomic<int> answered{0};
  {
    // The jthreads join when this block closes, which keeps their references valid and makes the
    // count final before it is formatted.
    std::vector<std::jthread> probes;
    probes.reserve(list.size());
    for (const Connector& c : list) {
      probes.emplace_back([&s, &c, &answered] {
        if (probeConnector(s, c.id, c.addr)) {
          ++answered;
          return;
        }
        // A held session that no longer carries anything: the next pass dials it anew.
        SessionPtr held;
        {
          std::lock_guard lock(s.colSessMu);
          if (auto it = s.colSess.find(c.id); it != s.colSess.end()) held = it->second;
        }
        if (held) dropColSession(s, c.id, held);
        if (probeConnector(s, c.id, c.addr)) ++answered;
      });
    }
  }
  return brova::Sprintf("%d/%d", answered.load(), list.size());
}

}  // namespace service
