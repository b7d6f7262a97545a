/*
 * Builds a registry row from one height and stores it ahead of the wallet.
 */
#include "housekeeping_test_seed.h"

#include "blockchain/ledger/wallet.h"
#include "blockchain/registry/registry.h"

namespace rulestest {

brova::Error SeedWallet(blockchain::BlockChain& bc, std::string_view did, uint32_t reg,
                        uint64_t credit, uint32_t h) {
  blockchain::Node row;
  row.ID = std::string(did);
  row.RegHeight = reg;
  row.AddrHeight = reg;
  row.ConnectorsHeight = reg;
  // A failed insert returns here, so no wallet is written for a DID without a row.
  if (brova::Error err = blockchain::pkInsert(bc, row)) return err;
  return blockchain::walletPut(did, h, blockchain::Wallet{.Credit = credit}).err;
}

}  // namespace rulestest
