/*
 * Decides when the node writes seed hosts it has learned to its seed files, and gathers those
 * hosts. A row change only sets a flag, which a later turn takes together with the time. Each Due
 * call tests and claims its turn under one lock, so two tasks asking at once cannot both get it.
 */
#include "service/peers/seed_refresh.h"

#include <string>
#include <vector>

#include "blockchain/registry/registry.h"
#include "blockchain/registry/registry_walk.h"
#include "brova/log/log.h"
#include "service/base/timing.h"
#include "service/core/registries.h"
#include "service/peers/seed_lists.h"
#include "service/peers/peers_layer.h"

namespace service {

void SeedRefresh::MarkDirty() {
  std::lock_guard lock(chainMu_);
  dirty_ = true;
}

bool SeedRefresh::ChainDue(brova::MonoTime now, brova::Duration period) {
  std::lock_guard lock(chainMu_);
  // A change within the period keeps its flag and waits for the first call after the period has
  // passed.
  if (!dirty_ || (at_ && now - *at_ < period)) return false;
  // Cleared before the caller reads the chain, so a row that changes during the append sets it
  // again.
  dirty_ = false;
  at_ = now;
  return true;
}

void SeedRefresh::ChainFailed() {
  std::lock_guard lock(chainMu_);
  // at_ keeps the time of the failed try, so the next one waits out the period.
  dirty_ = true;
}

bool SeedRefresh::ColumnistDue(brova::MonoTime now, brova::Duration period) {
  std::lock_guard lock(colMu_);
  if (colAt_ && now - *colAt_ < period) return false;
  colAt_ = now;
  return true;
}

void noteRowForSeeds(PeersLayer& s) { s.seedRefresh.MarkDirty(); }

void refreshChainSeeds(PeersLayer& s) {
  if (!s.seedRefresh.ChainDue(s.clock.Mono(), timing::Of(timing::kSeedAppendPeriod))) return;
  if (appendSeeds(seedsPath(), blockchain::FullIPs())) s.seedRefresh.ChainFailed();
}

void noteColumnistSeeds(PeersLayer& s) {
  if (!s.seedRefresh.ColumnistDue(s.clock.Mono(), timing::Of(timing::kSeedAppendPeriod))) return;
  if (!s.chain) return;
  std::vector<std::string> hosts;
  for (const ColqTarget& t : s.remote->colqTargets()) {
    brova::Result<blockchain::NodePtr> row = blockchain::GetPKById(*s.chain, t.id);
    if (!row || !*row || !(*row)->IsFull) continue;
    hosts.push_back(blockchain::SeedOf(row->get()));
  }
  (void)appendSeeds(doormatSeedsPath(s.IsFullServer()), hosts);  // logged there
}

void checkOwnDomain(PeersLayer& s, const blockchain::Node* row) {
  if (!s.IsFullServer() || row == nullptr) return;
  const std::string wanted = OwnDomain.Load();
  if (row->Domain == wanted) return;
  brova::log::Lvlf5("_SEED_ own domain %q (-dn) into the row (was %q)", wanted, row->Domain);
  // The row handed in is compared again, as it may differ from the one read above.
  s.topology->submitSelfUpdate("domain", [wanted](blockchain::Node& r) {
    if (r.Domain == wanted) return false;
    r.Domain = wanted;
    return true;
  });
}

}  // namespace service
