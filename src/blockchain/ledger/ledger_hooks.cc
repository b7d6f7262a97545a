/*
 * Connects the ledger to the chain by filling its hooks with captureless lambdas that forward to
 * the ledger's functions, then running the installers for payroll queries, paychecks and slashing.
 */
#include "blockchain/ledger/ledger_hooks.h"

#include "blockchain/handle/chain_hooks_ext.h"
#include "blockchain/ledger/ledger_queries.h"
#include "blockchain/ledger/name_history.h"
#include "blockchain/ledger/name_rules.h"
#include "blockchain/ledger/paycheck.h"
#include "blockchain/ledger/slash.h"
#include "blockchain/registry/registry_hooks.h"
#include "brova/log/log.h"

namespace blockchain {

void InstallLedger() {
  walletSyncFn.Set([](BlockChain& bc, uint32_t h) { walletSync(bc, h); });
  walletRemoveFn.Set([](BlockChain& bc, const Block& block) { return walletRemove(bc, block); });
  namesApplyFn.Set([](BlockChain& bc, const Block& block) { namesApply(bc, block); });
  nameHistDelFn.Set([](uint32_t h) { return nameHistDel(h); });
  partyAtFn.Set([](std::string_view party, uint32_t h) { return PartyAt(party, h); });
  requesterAtFn.Set([](uint32_t h, const TX& tx) { return requesterAtLocal(h, tx); });
  // Works inside the caller's transaction, so its deletions stand or fall with the rest of it;
  // nameHistDel above opens a transaction of its own.
  walletDelAllFn.Set([](kv::Tx& tx, std::string_view did) { return walletDelAllRows(tx, did); });
  installPRAskers();
  installPaychecks();
  installSlashing();
}

}  // namespace blockchain
