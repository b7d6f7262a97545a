// A paycheck through the ledger: checked and applied on a chain of appended blocks, with the
// pay rules the ledger installs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/chain/chain_load.h"
#include "blockchain/handle/chain_hooks_ext.h"
#include "blockchain/ledger/ledger_hooks.h"
#include "blockchain/ledger/paycheck.h"
#include "blockchain/ledger/tx_rules.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/registry.h"
#include "blockchain/registry/registry_hooks.h"
#include "blockchain/rules/draws.h"
#include "blockchain/store/tip.h"
#include "brova/format.h"
#include "utils/bls.h"
#include "../handle_test_util.h"
#include "../ledger_test_util.h"

namespace blockchain {
namespace {

class LedgerPay : public ::testing::Test {
 protected:
  void SetUp() override {
    drawCache().Forget();
    InstallLedger();
    ASSERT_TRUE(LoadBlock(bc_));
    Node c = handletest::Row(centre_.DID(), 1, {oc_.DID() + "@127.0.0.9:20000|1"}, false);
    Node o = handletest::Row(oc_.DID(), 1);
    Append({{c, Attr::REGISTRATION}, {o, Attr::REGISTRATION}});
    for (int i = 0; i < 10; ++i) Append({});
  }
  void TearDown() override { ledgertest::ClearLedgerHooks(); }

  BlockPtr Append(std::vector<std::pair<Node, Attr>> rows, std::vector<TX> txs = {}) {
    BlockPtr b = handletest::MakeBlock(*GetLatest(bc_), std::move(rows));
    b->Payload->TXs = std::move(txs);
    EXPECT_TRUE(Append_Block(bc_, b));
    return b;
  }

  // C's paycheck for O's runs, co-signed by `signer` over the chain's blocks.
  TX Paycheck(const std::vector<CellRun>& runs, uint64_t amount, const utils::BlsSign& signer) {
    std::vector<Bytes> sigs;
    for (const CellRun& r : runs) {
      for (uint32_t h = r.Start; h <= r.End; ++h) {
        const common::Hash m = CellMsg(h, centre_.DID(), r.OC, BlockHash(*Read_Height(bc_, h)));
        sigs.push_back(*signer.Sign(ByteView(m.data(), m.size())));
      }
    }
    TX tx;
    tx.To = centre_.DID();
    tx.Balance = amount;
    tx.Runs = runs;
    tx.OCSig = *utils::AggregateSigs(sigs);
    tx.Signature = Bytes(64, 0x33);
    return tx;
  }

  handletest::TempHome home_;
  BlockChain bc_;
  const utils::BlsSign centre_{utils::NewBlsKeyPair()};
  const utils::BlsSign oc_{utils::NewBlsKeyPair()};
};

TEST_F(LedgerPay, AClaimIsCheckedAndPaysTheCentreAndItsOC) {
  const std::string c = centre_.DID(), o = oc_.DID();
  const uint32_t h = GetLatest(bc_)->Head().Height + 1;  // 12
  const std::vector<CellRun> runs = {{o, 2, 11}};
  const uint64_t amt = 10 * 1'000'000;  // ten heights of a client

  EXPECT_EQ(TXCheck(bc_, {Paycheck(runs, amt + 1, oc_)}, h).Message(),
            brova::Sprintf("%.8s: amount %d, its work H_%d..H_%d is %d", c, amt + 1, 1, 11, amt));
  EXPECT_EQ(TXCheck(bc_, {Paycheck(runs, amt, centre_)}, h).Message(),
            brova::Sprintf("%.8s: OC signatures: aggregate: invalid signature", c))
      << "the centre cannot co-sign for its OC";
  const TX tx = Paycheck(runs, amt, oc_);
  ASSERT_FALSE(TXCheck(bc_, {tx}, h));

  handletest::LogLines log;
  Append({}, {tx});
  const WalletBalance cw = WalletOf(c), ow = WalletOf(o);
  EXPECT_EQ(cw.balance, static_cast<int64_t>(kRegistrationGrant + amt));
  EXPECT_EQ(cw.paid, 11u);
  EXPECT_EQ(ow.balance, static_cast<int64_t>(kRegistrationGrant + 10 * amt));
  EXPECT_TRUE(log.Has(brova::Sprintf("_PAY_ H:%d paid %.8s 0.10000000 for H_1..H_11 (cell 10", h, c)))
      << log.All();

  // Paid through 11: the same heights cannot be claimed again.
  EXPECT_EQ(TXCheck(bc_, {Paycheck({{o, 2, 10}}, amt - 1'000'000, oc_)}, h + 1).Message(),
            brova::Sprintf("%.8s: paid through H_%d", c, 11));
}

}  // namespace
}  // namespace blockchain
