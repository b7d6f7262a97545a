// Shared by the ledger's tests: a chain in a fresh home with the ledger installed, the blocks
// it appends, and the transactions they carry.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/chain/chain_load.h"
#include "blockchain/handle/chain_hooks_ext.h"
#include "blockchain/ledger/ledger_hooks.h"
#include "blockchain/ledger/name_rules.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/hooks.h"
#include "blockchain/registry/registry_hooks.h"
#include "blockchain/rules/draws.h"
#include "blockchain/store/tip.h"
#include "brova/format.h"
#include "handle_test_util.h"

namespace blockchain::ledgertest {

// A DID whose first eight characters tell it apart in log lines.
inline std::string Did(unsigned n) {
  return brova::Sprintf("%08x", 0xa0000000u + n) + std::string(248, 'e');
}

// Clears the ledger's hooks, and those its tests set, that ForgetProcessState leaves set.
inline void ClearLedgerHooks() {
  requesterAtFn.Clear();
  walletDelAllFn.Clear();
  walletRemoveFn.Clear();
  prAskFn.Clear();
  walletOfRemoteFn.Clear();
  claimFromFn.Clear();
  replayClaimFn.Clear();
  cellSigCheckFn.Clear();
  slashCheckFn.Clear();
  slashCBFn.Clear();
  slashRegPutFn.Clear();
  slashRegDelFn.Clear();
  namePriceFn.Clear();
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

// A chain in a fresh home, loaded (so it holds the genesis block) with the ledger installed.
class Chain {
 public:
  Chain() {
    drawCache().Forget();
    InstallLedger();
    brova::Result<BlockPtr> tip = LoadBlock(bc);
    EXPECT_TRUE(tip && *tip != nullptr);
  }
  ~Chain() { ClearLedgerHooks(); }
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

  handletest::TempHome home;
  BlockChain bc;
};

// Stand-in paycheck rules, restored when they go: a claim earns `amount`, and `ocs` for its
// OCs, from the height after the payee's paid height.
struct PayRules {
  PayRules() {
    claimFromFn.Set([](const Payee& p, uint32_t) { return p.Paid + 1; });
    replayClaimFn.Set([this](BlockChain&, std::string_view to, uint32_t from, uint32_t end,
                             const std::vector<CellRun>&,
                             const std::vector<Attend>&) -> brova::Result<ClaimWork> {
      ++replays;
      if (fail_replay && fail_replay(replays)) {
        return brova::Fail(brova::Errorf("%.8s: replay broke", to));
      }
      ClaimWork w;
      w.From = from;
      w.To = end;
      w.Amt = amount;
      w.OCs = ocs;
      if (with_dd) {
        w.Center = end - from + 1;
        w.DD = 2 * kCoin;
        w.DDH = {from, end};
      }
      return w;
    });
    cellSigCheckFn.Set([this](BlockChain&, std::string_view to, const std::vector<CellRun>&,
                              ByteView) {
      return bad_sig ? brova::Errorf("%.8s: cell signature does not verify", to) : brova::Error();
    });
  }
  ~PayRules() {
    claimFromFn.Clear();
    replayClaimFn.Clear();
    cellSigCheckFn.Clear();
  }
  PayRules(const PayRules&) = delete;
  PayRules& operator=(const PayRules&) = delete;

  uint64_t amount = 5 * kCoin;
  std::map<std::string, uint64_t> ocs;
  // Each height also a centre height, and 2 coins of DD over the claim.
  bool with_dd = true;
  bool bad_sig = false;
  int replays = 0;
  std::function<bool(int call)> fail_replay;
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
