// Shared by the chain rules' tests: a temporary home whose stores and in-memory state are
// forgotten at the end (as a new process would find them), a log collector, DIDs, registry
// rows and stored blocks.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/records.h"
#include "blockchain/registry/address_lookup.h"
#include "blockchain/registry/derived_indexes.h"
#include "blockchain/registry/registries.h"
#include "blockchain/registry/registry.h"
#include "blockchain/registry/registry_leaf.h"
#include "blockchain/rules/draws.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/registries.h"
#include "blockchain/store/tip.h"
#include "brova/log/log.h"
#include "home_test_util.h"

namespace rulestest {

// Closes the stores and forgets the in-memory state a test may have left.
inline void ForgetState() {
  blockchain::closeLeaves();
  blockchain::ixCloseAll();
  blockchain::addressDB().Clear();
  blockchain::ramNs.Clear();
  blockchain::drawCache().Forget();
}

// A fresh home for one test, ZORVANE_HOME while it lives.
class TempHome : public blockchain::hometest::TempHome {
 public:
  TempHome()
      : blockchain::hometest::TempHome({.prefix = "vimo-rules",
                                        .restore_previous = true,
                                        .forget = ForgetState,
                                        .forget_at_start = true}) {}
};

using blockchain::hometest::LogLines;

// A DID-shaped text (256 lower-case hexadecimal characters), distinct for each n.
inline std::string DID(unsigned n) { return blockchain::hometest::DidOf('c', n); }

// A registry row registered at `reg`; a full row gets an address on its own IP.
inline blockchain::Node Row(const std::string& did, uint32_t reg, bool full = true,
                            std::string address = "") {
  blockchain::Node row = blockchain::hometest::RowAt(did, reg, full, std::move(address));
  row.ConnectorsHeight = reg;
  row.Connectors.emplace();
  row.Signature = brova::Bytes(64, 0x11);
  return row;
}

// "10.a.b.c:17939", distinct for each n.
inline std::string AddressOf(unsigned n) {
  return "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
         std::to_string(n & 255) + ":17939";
}

// Inserts full rows DID(first)..DID(first + n - 1), row i registered at reg(i).
template <class Reg>
void InsertFull(blockchain::BlockChain& bc, unsigned first, unsigned n, Reg reg) {
  for (unsigned i = 0; i < n; ++i) {
    ASSERT_FALSE(blockchain::pkInsert(bc, Row(DID(first + i), reg(i), true, AddressOf(first + i))));
  }
}

// A block at h by `author` linked to `prev`, with an empty payload.
inline std::shared_ptr<blockchain::Block> MakeBlock(uint32_t h, const std::string& author,
                                                    common::Hash prev = {}) {
  return std::make_shared<blockchain::Block>(blockchain::hometest::BlockAt(h, author, prev));
}

// Stores the block at its height.
inline void Store(blockchain::BlockChain& bc, const blockchain::Block& b) {
  ASSERT_FALSE(blockchain::blockPut(bc, b.Head().Height, blockchain::BlockToBytes(&b)));
}

}  // namespace rulestest
