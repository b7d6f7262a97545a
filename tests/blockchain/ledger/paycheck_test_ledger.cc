// A paycheck through the ledger: checked and applied on a chain of appended blocks, with the
// real pay rules (replay, co-signature) and keys of the centre's own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "blockchain/ledger/paycheck.h"
#include "blockchain/ledger/popped_filter.h"
#include "blockchain/ledger/tx_rules.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/store/tip.h"
#include "brova/base/format.h"
#include "../handle_test_util.h"
#include "../ledger_test_util.h"

namespace blockchain {
namespace {

constexpr uint64_t kAmount = 10 * 1'000'000;  // ten heights of a client

TEST(LedgerPay, AClaimIsCheckedAndPaysTheCentreAndItsOC) {
  ledgertest::PayChain c;
  const std::string centre = c.centre.DID(), oc = c.oc.DID();
  const uint32_t h = GetLatest(c.bc)->Head().Height + 1;  // 12
  const std::vector<CellRun> runs = {{oc, 2, 11}};

  EXPECT_EQ(TXCheck(c.bc, {c.Paycheck(runs, kAmount + 1, c.oc)}, h).Message(),
            brova::Sprintf("%.8s: amount %d, its work H_%d..H_%d is %d", centre, kAmount + 1, 1,
                           11, kAmount));
  EXPECT_EQ(TXCheck(c.bc, {c.Paycheck(runs, kAmount, c.centre)}, h).Message(),
            brova::Sprintf("%.8s: OC signatures: aggregate: invalid signature", centre))
      << "the centre cannot co-sign for its OC";
  const TX tx = c.Paycheck(runs, kAmount, c.oc);
  ASSERT_FALSE(TXCheck(c.bc, {tx}, h));

  handletest::LogLines log;
  c.Append(std::vector<std::pair<Node, Attr>>{}, {tx});
  const WalletBalance cw = WalletOf(c.bc, centre), ow = WalletOf(c.bc, oc);
  EXPECT_EQ(cw.balance, static_cast<int64_t>(kRegistrationGrant + kAmount));
  EXPECT_EQ(cw.paid, 11u);
  EXPECT_EQ(walletAsOf(centre, h).row.Paid, 11u) << "the paid height is the block's row";
  EXPECT_EQ(ow.balance, static_cast<int64_t>(kRegistrationGrant + 10 * kAmount));
  EXPECT_TRUE(
      log.Has(brova::Sprintf("_PAY_ H:%d paid %.8s 0.10000000 for H_1..H_11 (cell 10", h, centre)))
      << log.All();

  // Paid through 11: the same heights cannot be claimed again.
  EXPECT_EQ(TXCheck(c.bc, {c.Paycheck({{oc, 2, 10}}, kAmount - 1'000'000, c.oc)}, h + 1).Message(),
            brova::Sprintf("%.8s: paid through H_%d", centre, 11));
}

TEST(LedgerPay, OnePaycheckPerPayeeInABlock) {
  ledgertest::PayChain c;
  const uint32_t h = GetLatest(c.bc)->Head().Height + 1;
  const TX first = c.Paycheck({{c.oc.DID(), 2, 11}}, kAmount, c.oc);
  const TX second = c.Paycheck({{c.oc.DID(), 2, 10}}, kAmount - 1'000'000, c.oc);
  ASSERT_FALSE(TXCheck(c.bc, {second}, h)) << "each passes alone";
  EXPECT_EQ(TXCheck(c.bc, {first, second}, h).Message(),
            brova::Sprintf("%.8s: two paychecks in one block", c.centre.DID()));

  // The filter of popped records projects the first one's pay and refuses the second.
  const PoppedVerdicts v = PoppedFilter(c.bc, h, {}, {}, {first, second}, {});
  EXPECT_EQ(v.txs, (std::vector<bool>{true, false}));
  EXPECT_EQ(v.txWhy, (std::vector<std::string>{
                         "", brova::Sprintf("two paychecks of %.8s in one block", c.centre.DID())}));
}

}  // namespace
}  // namespace blockchain
