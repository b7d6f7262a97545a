// Putting ledger state in place without a block, for tests only: it writes a registry row
// and a wallet that no block carries, which a running node must never do.
#pragma once

#include <cstdint>
#include <string_view>

#include "blockchain/handle/chain_handle.h"
#include "brova/base/error.h"

namespace rulestest {

// Inserts a row for the DID with its registration, address and connector heights all at
// `reg` and every other field empty, then stores a wallet at h with `credit`, no debit and
// no paid height. The first error is returned; what was written stays.
brova::Error SeedWallet(blockchain::BlockChain& bc, std::string_view did, uint32_t reg,
                        uint64_t credit, uint32_t h);

}  // namespace rulestest
