/*
 * Catches the chain up to a target height from the connectors listed in the node's own row.
 * Candidates are gathered first, then dialled and synced one at a time until one brings the tip to
 * the target; SyncTopology forwards its override to that free function.
 */
#include "service/sync/column_rejoin.h"

#include <string>
#include <vector>

#include "brova/log/log.h"
#include "service/core/registries.h"
#include "service/peers/columns.h"
#include "service/peers/oc_dial.h"
#include "service/peers/row_cache.h"
#include "service/peers/sessions.h"
#include "service/sync/sync_client.h"
#include "service/sync/sync_layer.h"
#include "utils/rng.h"
#include "utils/short_form.h"

namespace service {

bool syncFromColumn(SyncLayer& s, uint32_t target) {
  std::shared_ptr<blockchain::Node> row = ownRow(s);
  if (!row) return false;
  const std::string self = selfID.Load();
  std::vector<Connector> list;
  for (const std::string& entry : columnOf(*row)) {
    Connector c;
    if (!colEntryAddr(s, entry, c.id, c.addr) || c.addr.empty() || c.id == self) continue;
    list.push_back(std::move(c));
  }
  if (list.empty()) return false;
  for (size_t i : utils::Rng.Perm(list.size())) {
    const Connector& c = list[i];
    brova::Result<SessionPtr> sess = syncDial(s, c.id, c.addr);
    if (!sess) continue;
    const std::string sid = utils::Short(c.id);
    const brova::Error err = runSyncLoop(s, s.Stopping(), *sess, target);
    // A loop that ends without an error can still leave the tip short, say at 118 for a target of
    // 120, so the height is checked too before the search stops.
    if (!err && s.tipH() >= target) {
      brova::log::Lvlf5("_REJOIN_ H:%d synced from connector %s", target, sid);
      return true;
    }
    brova::log::Lvlf5("_REJOIN_ connector %s short of H_%d: %v", sid, target, err);
    if (err) noteSyncErr(s, sid + ": " + err.Message());
  }
  brova::log::Lvlf5("_REJOIN_ H:%d none of %d connectors served — the CB's sender", target,
                    list.size());
  return false;
}

SyncTopology::SyncTopology(SyncLayer& s) : NodeTopology(s), sync_(s) {}

bool SyncTopology::syncFromColumn(uint32_t target) {
  // The qualifier is needed: inside the class the member hides the free function of the same name.
  return service::syncFromColumn(sync_, target);
}

}  // namespace service
