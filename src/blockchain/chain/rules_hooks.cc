#include "blockchain/chain/rules_hooks.h"

#include "blockchain/chain/named_call_dispatch.h"
#include "blockchain/handle/chain_hooks_ext.h"
#include "blockchain/rules/centres.h"
#include "blockchain/rules/draws.h"
#include "blockchain/rules/housekeeping.h"
#include "blockchain/rules/population.h"
#include "blockchain/rules/worker_queue.h"

namespace blockchain {

void InstallChainRules() {
  // The cache installs its own reset on first use; asking for it here makes sure the block
  // store empties it from the start.
  drawCache();
  recountFullFn.Set([](uint32_t h) { recountFull(h); });
  centersMirrorFn.Set([](BlockChain& bc, const Payload* payload, uint32_t h) {
    return centersMirror(bc, payload, h);
  });
  otherUniverseAsideFn.Set([] { return otherUniverseAside(); });
  removeROdbFn.Set([] { return removeROdb(); });

  natLocalFn.Set([](uint32_t h, uint32_t p) { return natLocal(h, p); });
  wqAtLocalFn.Set([](BlockChain& bc, uint32_t h) { return wqAtLocal(bc, h); });
  roSetLocalFn.Set([](uint32_t h, ROUsage u, ByteView roh) { return roSetLocal(h, u, roh); });
  addrOfLocalFn.Set([](std::string_view did) { return addrOfLocal(did); });
  chooseNewNodeLocalFn.Set(
      [](BlockChain& bc, uint32_t h, ROUsage u) { return chooseNewNodeLocal(bc, h, u); });
  connectorPickLocalFn.Set([](BlockChain& bc, std::string_view centre, uint32_t h,
                              const std::set<std::string>& taken) -> brova::Result<Node> {
    brova::Result<std::shared_ptr<Node>> row = connectorPickLocal(bc, centre, h, taken);
    if (!row) return brova::Fail(row.error());
    return **row;  // a pick that succeeds always has its row
  });
}

}  // namespace blockchain
