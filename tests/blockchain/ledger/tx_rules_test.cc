#include "blockchain/ledger/tx_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "blockchain/ledger/ledger_hooks.h"
#include "blockchain/ledger/name_rules.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/registry_hooks.h"
#include "blockchain/rules/draws.h"
#include "blockchain/store/block_store.h"
#include "brova/format.h"
#include "../handle_test_util.h"
#include "../ledger_test_util.h"

namespace blockchain {
namespace {

using handletest::LogLines;
using ledgertest::Did;
using ledgertest::Paycheck;
using ledgertest::PayRules;
using ledgertest::Register;
using ledgertest::Transfer;

const std::string kA = Did(1), kB = Did(2), kC = Did(3), kD = Did(4);
constexpr uint64_t kGrant = kRegistrationGrant;

Attend Proof(const std::string& did, uint32_t h) {
  Attend a;
  a.DID = did;
  a.H = h;
  return a;
}

TX Slash(const std::string& alarmer, const std::string& submitter) {
  TX tx;
  tx.To = submitter;
  tx.Slash = brova::Bytes{'{', '}'};
  tx.SlashOf = alarmer;
  return tx;
}

// A chain in a fresh home: A, B and C registered at 1 (1000 coins each), D registered at 2,
// and block 2 carrying one transfer that lands (A → C, 1 coin) and one that is voided.
class Chain : public ledgertest::Chain {
 public:
  Chain() {
    Append({kA, kB, kC});
    Append({kD}, {landed, voided});
  }

  const TX landed = Transfer(kA, kC, kCoin);
  const TX voided = Transfer(kC, kB, 5000 * kCoin);
};

std::string Long(char c) { return std::string(300, c); }

TEST(TXCheck, EveryRefusalText) {
  Chain c;
  PayRules pay;
  const uint32_t h = 3;
  const TX t = Transfer(kA, kB, kCoin);
  TX t_resigned = t;
  t_resigned.Signature = brova::Bytes{9, 9, 9};
  struct Case {
    std::string what;
    std::vector<TX> prior;
    std::vector<TX> txs;
    std::string want;
    std::function<void()> setup = [] {};
  };
  const std::vector<Case> cases = {
      {"payer",
       {},
       {Transfer("nobody", kB, 1)},
       "payer nobody: no wallet and no such name (a name must be registered)"},
      {"payee",
       {},
       {Transfer(kA, "nobody", 1)},
       "payee nobody: no wallet and no such name (a name must be registered)"},
      {"self", {}, {Transfer(kA, kA, 1)}, "a0000001: a self payment"},
      {"no wallet", {}, {Transfer(Long('f'), kB, 1)}, "ffffffff: no wallet"},
      {"nothing to credit",
       {},
       {Transfer(kA, Long('f'), 1)},
       "a0000001 → ffffffff: no wallet to credit"},
      {"one unit too many",
       {},
       {Transfer(kA, kB, kGrant - kCoin + 1)},
       "a0000001: spendable 99900000000, sends 99900000001"},
      {"2^63",
       {},
       {Transfer(kA, kB, uint64_t{1} << 63)},
       "a0000001: spendable 99900000000, sends 9223372036854775808"},
      {"twice", {}, {t, t_resigned}, "a0000001: one TX twice"},
      {"in the payload", {t}, {t}, "a0000001: already in the unlanded payload"},
      {"landed", {}, {c.landed}, "a0000001: already landed"},
      {"landed though voided", {}, {c.voided}, "a0000003: already landed"},
      {"name in the payload",
       {Register(kA, "zed")},
       {Register(kB, "zed")},
       "name \"zed\": claimed in the unlanded payload"},
      {"paycheck in the payload",
       {Paycheck(kB, 1, {{kC, 1, 1}})},
       {Paycheck(kB, 2, {{kC, 1, 2}})},
       "a0000002: a paycheck in the unlanded payload"},
      {"two paychecks",
       {},
       {Paycheck(kB, 5 * kCoin, {{kC, 1, 2}}), Paycheck(kB, 1, {{kC, 1, 1}})},
       "a0000002: two paychecks in one block"},
      {"name twice",
       {},
       {Register(kA, "zed"), Register(kB, "zed")},
       "name \"zed\" twice in one block"},
      {"paycheck without work", {}, {Paycheck(kB, 1, {})}, "pay through H_0 at H_3"},
      // Runs end at h - 1, but a proof of h - 3 pays through h.
      {"paycheck too late",
       {},
       {Paycheck(kB, 1, {{kC, 1, 2}}, {Proof(kC, 0)})},
       "pay through H_3 at H_3"},
      {"not a payee", {}, {Paycheck(Long('f'), 1, {{kC, 1, 2}})}, "ffffffff not a payee"},
      {"paid already", {}, {Paycheck(kD, 1, {{kC, 1, 1}})}, "a0000004: paid through H_1"},
      {"nothing earned",
       {},
       {Paycheck(kB, 0, {{kC, 1, 2}})},
       "a0000002: nothing earned in H_1..H_2",
       [&] { pay.amount = 0; }},
      {"wrong amount",
       {},
       {Paycheck(kB, 4 * kCoin, {{kC, 1, 2}})},
       "a0000002: amount 400000000, its work H_1..H_2 is 500000000"},
      {"replay error",
       {},
       {Paycheck(kB, 5 * kCoin, {{kC, 1, 2}})},
       "a0000002: replay broke",
       [&] { pay.fail_replay = [](int) { return true; }; }},
      {"cell signature",
       {},
       {Paycheck(kB, 5 * kCoin, {{kC, 1, 2}})},
       "a0000002: cell signature does not verify",
       [&] { pay.bad_sig = true; }},
      {"slash without rules", {}, {Slash(kA, kB)}, "a0000001: no slashing rules on this node",
       [] { slashCheckFn.Clear(); }},
  };
  for (const Case& k : cases) {
    pay.amount = 5 * kCoin;
    pay.bad_sig = false;
    pay.fail_replay = nullptr;
    k.setup();
    const brova::Error err = TXCheckAfter(c.bc, k.prior, k.txs, h);
    EXPECT_EQ(err.Message(), k.want) << k.what;
  }
}

TEST(TXCheck, FundsAreExactAndFollowTheBlock) {
  Chain c;
  // A holds 999 coins at 3.
  EXPECT_FALSE(TXCheck(c.bc, {Transfer(kA, kB, kGrant - kCoin)}, 3)) << "exactly the spendable";
  EXPECT_FALSE(TXCheck(c.bc, {Transfer(kA, kB, 0)}, 3)) << "zero";
  // A transaction of the unlanded payload is booked first.
  EXPECT_FALSE(TXCheckAfter(c.bc, {Transfer(kA, kB, 998 * kCoin)}, {Transfer(kA, kD, kCoin)}, 3));
  EXPECT_EQ(TXCheckAfter(c.bc, {Transfer(kA, kB, 998 * kCoin)}, {Transfer(kA, kC, 2 * kCoin)}, 3)
                .Message(),
            "a0000001: spendable 100000000, sends 200000000");
  // A prior that fails its own check books nothing.
  EXPECT_FALSE(
      TXCheckAfter(c.bc, {Transfer(kA, kB, 5000 * kCoin)}, {Transfer(kA, kC, 999 * kCoin)}, 3));
  // Coins received earlier in the block cannot be sent on in it.
  EXPECT_EQ(
      TXCheck(c.bc, {Transfer(kA, kB, 500 * kCoin), Transfer(kB, kC, 1001 * kCoin)}, 3).Message(),
      "a0000002: spendable 100000000000, sends 100100000000");
  // Two transfers that fit alone may not fit together.
  EXPECT_EQ(
      TXCheck(c.bc, {Transfer(kA, kB, 600 * kCoin), Transfer(kA, kC, 600 * kCoin)}, 3).Message(),
      "a0000001: spendable 39900000000, sends 60000000000");
}

TEST(TXCheck, PhonesAskAConnector) {
  Chain c;
  Phone.store(true);
  EXPECT_EQ(TXCheck(c.bc, {Transfer(kA, kB, 1)}, 3).Message(), "no connector answered the check");
  PRQuery asked;
  prAskFn.Set([&](const PRQuery& q) -> std::optional<std::string> {
    asked = q;
    return q.TXs.size() == 2 ? "a0000001: one TX twice" : "";
  });
  EXPECT_FALSE(TXCheckAfter(c.bc, {Transfer(kC, kB, 1)}, {Transfer(kA, kB, 1)}, 3));
  EXPECT_EQ(asked.Op, "txcheck");
  EXPECT_EQ(asked.H, 3u);
  ASSERT_EQ(asked.Prior.size(), 1u);
  EXPECT_EQ(asked.Prior[0].From, kC);
  EXPECT_EQ(TXCheck(c.bc, {Transfer(kA, kB, 1), Transfer(kA, kB, 1)}, 3).Message(),
            "a0000001: one TX twice");
  Phone.store(false);
}

TEST(PayApply, APaycheckPaysThePayeeAndItsConnectors) {
  Chain c;
  PayRules pay;
  LogLines log;
  pay.ocs = {{kC, 1 * kCoin}, {kA, 2 * kCoin}};
  const TX check = Paycheck(kB, 5 * kCoin, {{kC, 1, 2}});
  ASSERT_FALSE(TXCheck(c.bc, {check}, 3));
  c.Append({}, {check});
  EXPECT_EQ(walletAt(kB, 3).balance, static_cast<int64_t>(kGrant + 5 * kCoin));
  EXPECT_EQ(walletAt(kB, 3).paid, 2u);
  EXPECT_EQ(walletAsOf(kB, 3).row.Paid, 2u);
  EXPECT_EQ(walletAt(kA, 3).balance, static_cast<int64_t>(kGrant - kCoin + 2 * kCoin));
  EXPECT_EQ(walletAt(kC, 3).balance, static_cast<int64_t>(kGrant + kCoin + kCoin));
  EXPECT_TRUE(
      log.Has("_PAY_ H:3 paid a0000002 5.00000000 for H_1..H_2 (cell 2, dd 2 of 2 "
              "proved), 2 OCs, balance 1005.00000000"))
      << log.All();
  // Paid through 2: the next paycheck claims from 3.
  EXPECT_EQ(TXCheck(c.bc, {Paycheck(kB, 5 * kCoin, {{kC, 2, 2}})}, 4).Message(),
            "a0000002: paid through H_2");
}

TEST(PayApply, AReplayThatFailsAtApplicationStopsTheBlock) {
  Chain c;
  PayRules pay;
  LogLines log;
  // The check passes (call 1); the replay of the same call's application fails (call 2).
  pay.fail_replay = [](int call) { return call % 2 == 0; };
  c.Append({}, {Paycheck(kB, 5 * kCoin, {{kC, 1, 2}}), Transfer(kA, kB, kCoin)});
  EXPECT_EQ(wNext(c.bc), 3u) << "nothing of the block is written";
  EXPECT_EQ(walletAt(kA, 9).balance, static_cast<int64_t>(kGrant - kCoin));
  EXPECT_TRUE(log.Has("[WALLET] H_3: a0000002: replay broke")) << log.All();
  // It is tried again on the next sync.
  pay.fail_replay = nullptr;
  walletSync(c.bc, 3);
  EXPECT_EQ(wNext(c.bc), 4u);
  EXPECT_EQ(walletAt(kA, 3).balance, static_cast<int64_t>(kGrant - 2 * kCoin));
}

TEST(PayApply, ASlashFinesBelowZeroAndIsRegistered) {
  Chain c;
  LogLines log;
  common::Hash alarm{};
  alarm[0] = 0xab;
  slashCheckFn.Set([](ledger&, const TX&) { return brova::Error(); });
  slashCBFn.Set([&](const TX&) -> std::optional<common::Hash> { return alarm; });
  std::vector<slashReg> registered;
  uint32_t registered_at = 0;
  slashRegPutFn.Set([&](kv::Tx&, uint32_t h, const std::vector<slashReg>& s) {
    registered = s;
    registered_at = h;
    return brova::Error();
  });
  c.Append({}, {Transfer(kA, kC, 950 * kCoin)});  // A keeps 49 coins
  c.Append({}, {Slash(kA, kB)});
  EXPECT_EQ(walletAt(kA, 4).balance, -static_cast<int64_t>(51 * kCoin));
  EXPECT_EQ(walletAt(kB, 4).balance, static_cast<int64_t>(kGrant + 100 * kCoin));
  EXPECT_TRUE(
      log.Has("_SLASH_ H:4 alarm of a0000001 slashed: 00000100 fine from a0000001 to the "
              "submitter a0000002"))
      << log.All();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered_at, 4u);
  EXPECT_EQ(registered[0].alarm, alarm);
  EXPECT_EQ(registered[0].alarmer, kA);
  // A negative balance can send nothing, not even zero.
  EXPECT_EQ(TXCheck(c.bc, {Transfer(kA, kB, 0)}, 5).Message(),
            "a0000001: spendable -5100000000, sends 0");
}

TEST(TXCheck, KindsAndKeys) {
  TX t;
  EXPECT_EQ(KindLabel(KindOf(t)), "paycheck");
  t.From = "x";
  EXPECT_EQ(KindLabel(KindOf(t)), "pay");
  t.Name = "n";
  EXPECT_EQ(KindLabel(KindOf(t)), "name");
  t.Slash = brova::Bytes{1};
  EXPECT_EQ(KindLabel(KindOf(t)), "slash");
  const common::Hash hash = BlockHash(t);
  EXPECT_EQ(TXKey(t), std::string(reinterpret_cast<const char*>(hash.data()), 32));
  EXPECT_EQ(HashTX({}), common::Hash{});
  // Proof heights near the top wrap as 32-bit heights do.
  EXPECT_EQ(PayEnd(Paycheck("p", 0, {{"o", 1, 7}}, {Proof("o", 2)})), 7u);
  EXPECT_EQ(PayEnd(Paycheck("p", 0, {{"o", 1, 7}}, {Proof("o", 0xFFFFFFFE)})), 7u);
  EXPECT_EQ(PayEnd(Paycheck("p", 0, {}, {Proof("o", 10)})), 13u);
}

}  // namespace
}  // namespace blockchain
