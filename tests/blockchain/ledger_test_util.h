// Shared by the ledger's tests: a chain in a fresh home, the blocks it appends, a chain on
// which a paycheck can really be claimed, and the transactions the blocks carry.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/chain/chain_load.h"
#include "blockchain/ledger/name_rules.h"
#include "blockchain/ledger/paycheck.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/records.h"
#include "blockchain/rules/draws.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/tip.h"
#include "brova/base/format.h"
#include "utils/bls.h"
#include "handle_test_util.h"

namespace blockchain::ledgertest {

// A DID whose first eight characters tell it apart in log lines.
inline std::string Did(unsigned n) {
  return brova::Sprintf("%08x", 0xa0000000u + n) + std::string(248, 'e');
}

// The next block on `tip`, by the genesis node: a registration row per DID in `regs`, then
// the transactions and the name transactions.
inline BlockPtr NextBlock(const Block& tip, const std::vector<std::string>& regs,
                          std::vector<TX> txs = {}, std::vector<TX> names = {}) {
  const uint32_t h = tip.Head().Height + 1;
  auto b = std::make_shared<Block>(hometest::BlockAt(h, Genesis_NodeID(), BlockHash(tip)));
  for (const std::string& did : regs) {
    b->Payload->Nodes.push_back(handletest::Row(did, h));
    b->Payload->Attrs.push_back(Attr::REGISTRATION);
  }
  b->Payload->TXs = std::move(txs);
  b->Payload->Names = std::move(names);
  return b;
}

// A chain in a fresh home, loaded (so it holds the genesis block).
class Chain {
 public:
  Chain() {
    drawCache().Forget();
    brova::Result<BlockPtr> tip = LoadBlock(bc);
    EXPECT_TRUE(tip && *tip != nullptr);
  }
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  BlockPtr Next(const std::vector<std::string>& regs, std::vector<TX> txs = {},
                std::vector<TX> names = {}) {
    return NextBlock(*GetLatest(bc), regs, std::move(txs), std::move(names));
  }
  BlockPtr Append(const std::vector<std::string>& regs, std::vector<TX> txs = {},
                  std::vector<TX> names = {}) {
    BlockPtr b = Next(regs, std::move(txs), std::move(names));
    EXPECT_TRUE(Append_Block(bc, b));
    return b;
  }
  // The next block stored with its registry rows and made the tip, its wallet effects not
  // applied: as the chain stands for a moment while a block is appended, held here.
  BlockPtr AppendUnsynced(const std::vector<std::string>& regs, std::vector<TX> txs = {}) {
    BlockPtr b = Next(regs, std::move(txs));
    std::lock_guard write(bc.writeMu);
    EXPECT_FALSE(blockPut(bc, b->Head().Height, BlockToBytes(b.get())));
    applyPK(bc, *b);
    UpdateLatest(bc, b);
    return b;
  }

  handletest::TempHome home;
  chaintest::TestChain bc;
};

// A chain on which a paycheck can really be claimed: the centre (a client) and its OC (a
// full server), each with a key of its own, registered at 1, the centre naming the OC in its
// column; then ten empty blocks, so the tip is 11.
class PayChain : public Chain {
 public:
  PayChain() {
    Node c = handletest::Row(centre.DID(), 1, {oc.DID() + "@127.0.0.9:20000|1"}, false);
    Node o = handletest::Row(oc.DID(), 1);
    Append(std::vector<std::pair<Node, Attr>>{{c, Attr::REGISTRATION}, {o, Attr::REGISTRATION}});
    for (int i = 0; i < 10; ++i) Append(std::vector<std::string>{});
  }

  using Chain::Append;
  BlockPtr Append(std::vector<std::pair<Node, Attr>> rows, std::vector<TX> txs = {}) {
    BlockPtr b = handletest::MakeBlock(*GetLatest(bc), std::move(rows));
    b->Payload->TXs = std::move(txs);
    EXPECT_TRUE(Append_Block(bc, b));
    return b;
  }

  // The centre's paycheck for the runs, co-signed by `signer` over the chain's blocks.
  TX Paycheck(const std::vector<CellRun>& runs, uint64_t amount, const utils::BlsSign& signer) {
    std::vector<Bytes> sigs;
    for (const CellRun& r : runs) {
      for (uint32_t h = r.Start; h <= r.End; ++h) {
        const common::Hash m = CellMsg(h, centre.DID(), r.OC, BlockHash(*Read_Height(bc, h)));
        sigs.push_back(*signer.Sign(ByteView(m.data(), m.size())));
      }
    }
    TX tx;
    tx.To = centre.DID();
    tx.Balance = amount;
    tx.Runs = runs;
    tx.OCSig = *utils::AggregateSigs(sigs);
    tx.Signature = Bytes(64, 0x33);
    return tx;
  }

  const utils::BlsSign centre{utils::NewBlsKeyPair()};
  const utils::BlsSign oc{utils::NewBlsKeyPair()};
};

// A transfer without a signature.
inline TX UnsignedTransfer(const std::string& from, const std::string& to, uint64_t amount) {
  TX tx;
  tx.From = from;
  tx.To = to;
  tx.Balance = amount;
  return tx;
}

// A transfer signed with 8 bytes of `salt`, which keeps equal transfers apart.
inline TX Transfer(const std::string& from, const std::string& to, uint64_t amount,
                   uint8_t salt = 0) {
  TX tx = UnsignedTransfer(from, to, amount);
  tx.Signature = Bytes(8, salt);
  return tx;
}

inline TX Paycheck(const std::string& to, uint64_t amount, std::vector<CellRun> runs,
                   std::vector<Attend> att = {}) {
  TX tx;
  tx.To = to;
  tx.Balance = amount;
  tx.Runs = std::move(runs);
  tx.Att = std::move(att);
  return tx;
}

// The registration of `name` by `from`.
inline TX Register(const std::string& from, const std::string& name, uint64_t fee = kNameFee) {
  TX tx;
  tx.From = from;
  tx.Name = name;
  tx.Balance = fee;
  return tx;
}

// The gift of `name` by `from` to `to`.
inline TX Give(const std::string& from, const std::string& to, const std::string& name,
               uint64_t amount = 0) {
  TX tx;
  tx.From = from;
  tx.To = to;
  tx.Name = name;
  tx.Balance = amount;
  return tx;
}

}  // namespace blockchain::ledgertest
