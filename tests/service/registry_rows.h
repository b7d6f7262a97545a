// Rows put straight into a service's registry, for tests that need a node to be what the
// chain says it is without the blocks that would register it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/records.h"
#include "blockchain/registry/registry.h"
#include "blockchain/store/draw_cache.h"
#include "blockchain/store/registries.h"

namespace servicetest {

// A full server's row at height 0, where every draw of the chain's first heights looks (the
// worker queue, the committer rows): a key the test holds can then stand in a row beside the
// genesis node. Without an address, the row is no full server a clock block or a sync would
// reach.
inline void DrawnFromGenesis(blockchain::BlockChain& bc, const std::string& did) {
  blockchain::Node row;
  row.ID = did;
  row.IsFull = true;
  row.Connectors.emplace();
  ASSERT_FALSE(blockchain::pkInsert(bc, row));
  // A draw made before the row was there must not be answered from the cache.
  blockchain::drawCache().Forget();
}

// A registered full server at `address`, registered at height 1 so that no draw of the first
// heights picks it.
inline void RegisteredFull(blockchain::BlockChain& bc, const std::string& did,
                           const std::string& address) {
  blockchain::Node row;
  row.ID = did;
  row.IsFull = true;
  row.Address = address;
  row.RegHeight = 1;
  row.AddrHeight = 1;
  row.Connectors.emplace();
  ASSERT_FALSE(blockchain::pkInsert(bc, row));
}

}  // namespace servicetest
