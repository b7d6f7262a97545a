/*
 * Each call looks up its hook's installed function and passes its arguments on; with none
 * installed it gives the neutral answer itself. The function is tested and called through one
 * local, so both steps use the same lookup.
 */
#include "blockchain/handle/chain_hooks_ext.h"

namespace blockchain {

void walletSyncHook(BlockChain& bc, uint32_t h) {
  if (auto fn = walletSyncFn.Get()) (*fn)(bc, h);
}

void namesApplyHook(BlockChain& bc, const Block& block) {
  if (auto fn = namesApplyFn.Get()) (*fn)(bc, block);
}

brova::Error walletRemoveHook(BlockChain& bc, const Block& block) {
  if (auto fn = walletRemoveFn.Get()) return (*fn)(bc, block);
  return {};
}

void recountFullHook(uint32_t h) {
  if (auto fn = recountFullFn.Get()) (*fn)(h);
}

std::optional<CentresMap> centersMirrorHook(BlockChain& bc, const Payload* payload, uint32_t h) {
  // Answered before the hook is looked up, so an installed mirror is not handed a null payload
  // from here.
  if (payload == nullptr) return std::nullopt;
  if (auto fn = centersMirrorFn.Get()) return (*fn)(bc, payload, h);
  return std::nullopt;
}

brova::Error nameHistDelHook(uint32_t h) {
  if (auto fn = nameHistDelFn.Get()) return (*fn)(h);
  return {};
}

brova::Result<std::string> partyAtHook(std::string_view party, uint32_t h) {
  if (auto fn = partyAtFn.Get()) return (*fn)(party, h);
  return std::string(party);
}

bool removeROdbHook() {
  if (auto fn = removeROdbFn.Get()) return (*fn)();
  return false;
}

}  // namespace blockchain
