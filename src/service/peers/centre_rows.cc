/*
 * Answers two questions from registry rows: one scans a row's connector list, the other reads the
 * chain and remembers its answer for the current tip height. The cache lock is dropped around the
 * chain read and taken again to store the result.
 */
#include "service/peers/centre_rows.h"

#include "blockchain/model/column_entry.h"
#include "blockchain/registry/registry.h"
#include "blockchain/rules/centres.h"
#include "service/peers/peers_layer.h"

namespace service {

HeightFlag listedAt(const blockchain::Node& row, const std::string& id) {
  if (!row.Connectors) return {};
  for (const std::string& entry : *row.Connectors) {
    if (blockchain::ColEntryID(entry) == id) {
      return {blockchain::centerEntryHeight(entry).value_or(0), true};
    }
  }
  return {};
}

bool ClientCentres::isClientCentre(PeersLayer& s, const std::string& id) {
  const uint32_t tip = s.GetLatestBlockHeight();
  {
    std::lock_guard lock(mu_);
    if (tip != tip_) {
      client_.clear();
      tip_ = tip;
    }
    if (auto it = client_.find(id); it != client_.end()) return it->second;
  }
  bool client = true;
  if (s.chain) {
    brova::Result<blockchain::NodePtr> row = blockchain::GetPKById(*s.chain, id);
    client = !row || !*row || !(*row)->IsFull;
  }
  std::lock_guard lock(mu_);
  // Another task may have moved tip_ during the unlocked read; an answer for the older height is
  // then returned but not cached.
  if (tip == tip_) {
    if (client_.size() >= kMax) client_.clear();
    client_[id] = client;
  }
  return client;
}

}  // namespace service
