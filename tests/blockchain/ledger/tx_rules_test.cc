/*
 * Tests the admission rules for transactions, TXCheck and TXCheckAfter, and the small helpers that
 * name kinds, keys and claimed heights. The Chain fixture ends at tip 2, so checks are made for
 * height 3, where A can spend 999 coins. An empty message, or an Error that tests false, means
 * accepted. TXCheckAfter first books the unlanded payload and then checks the new list on top of
 * it, so one refusal can have different causes, and texts, depending on which list the clash comes
 * from.
 */
#include "blockchain/ledger/tx_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "blockchain/ledger/name_rules.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/draws.h"
#include "blockchain/store/block_store.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "../handle_test_util.h"
#include "../ledger_test_util.h"

namespace blockchain {
namespace {

using handletest::LogLines;
using ledgertest::Did;
using ledgertest::Paycheck;
using ledgertest::Register;
using ledgertest::Transfer;

const std::string kA = Did(1), kB = Did(2), kC = Did(3), kD = Did(4);
constexpr uint64_t kGrant = kRegistrationGrant;

// A proof at height H counts as a claim through H + 3, which several expected heights below depend
// on.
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
    // The data members declared further down are already built when this body runs, so both
    // transactions can be appended here.
    Append({kA, kB, kC});
    Append({kD}, {landed, voided});
  }

  const TX landed = Transfer(kA, kC, kCoin);
  // C holds the 1000 coins of its grant, so sending 5000 is voided when block 2 is applied.
  const TX voided = Transfer(kC, kB, 5000 * kCoin);
};

// At this length a text gets the plain "no wallet" refusals, while the short "nobody" is also
// looked up as a name.
std::string Long(char c) { return std::string(300, c); }

TEST(TXCheck, EveryRefusalText) {
  Chain c;
  const uint32_t h = 3;
  const TX t = Transfer(kA, kB, kCoin);
  TX t_resigned = t;
  // Only the signature differs, and the pair is still refused as one TX twice: identity does not
  // depend on the signature.
  t_resigned.Signature = brova::Bytes{9, 9, 9};
  struct Case {
    std::string what;
    std::vector<TX> prior;
    std::vector<TX> txs;
    std::string want;
  };
  // The spendable sum in the funds cases is 1000 coins less the one landed in block 2, 99900000000
  // units. The amount 2^63 would be negative if read as signed and so would slip under that sum;
  // it must be compared and printed unsigned. D, registered at 2, counts as paid through 1, so a
  // run ending at 1 claims nothing new.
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
      // The pay rules' own refusals; the amount and co-signature ones are the ledger pay
      // tests' (paycheck_test_ledger.cc), on a chain whose DIDs are real keys.
      {"replay", {}, {Paycheck(kB, 5 * kCoin, {{kC, 1, 2}})}, "a0000002: a0000003 not in its column at H_1"},
      {"slash", {}, {Slash(kA, kB)}, "slash: not a clockblock"},
  };
  for (const Case& k : cases) {
    const brova::Error err = TXCheckAfter(c.bc, k.prior, k.txs, h);
    // The whole text is compared, since the cases differ in which rule answers first and not just
    // in whether one does.
    EXPECT_EQ(err.Message(), k.want) << k.what;
  }
}

TEST(TXCheck, FundsAreExactAndFollowTheBlock) {
  Chain c;
  // A holds 999 coins at 3.
  EXPECT_FALSE(TXCheck(c.bc, {Transfer(kA, kB, kGrant - kCoin)}, 3)) << "exactly the spendable";
  // Zero coins pass for a wallet that is not below zero.
  EXPECT_FALSE(TXCheck(c.bc, {Transfer(kA, kB, 0)}, 3)) << "zero";
  // A transaction of the unlanded payload is booked first.
  EXPECT_FALSE(TXCheckAfter(c.bc, {Transfer(kA, kB, 998 * kCoin)}, {Transfer(kA, kD, kCoin)}, 3));
  // After the prior 998 coins one is left: sending one passes above, sending two is refused here.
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

// With Phone set the check is not made locally: it goes out as a PRQuery through the connector,
// and the JSON string that comes back is the verdict.
TEST(TXCheck, PhonesAskAConnector) {
  Chain c;
  Phone.store(true);
  EXPECT_EQ(TXCheck(c.bc, {Transfer(kA, kB, 1)}, 3).Message(), "no connector answered the check");
  PRQuery asked;
  c.bc.connector.fetch_pr = [&](const PRQuery& q) -> std::optional<std::string> {
    asked = q;
    // The stub answers by the size of the list, so the test can tell that the answer is passed on
    // unchanged, refusal and pass alike.
    return brova::json::Encode(std::string(q.TXs.size() == 2 ? "a0000001: one TX twice" : ""));
  };
  EXPECT_FALSE(TXCheckAfter(c.bc, {Transfer(kC, kB, 1)}, {Transfer(kA, kB, 1)}, 3));
  EXPECT_EQ(asked.Op, "txcheck");
  EXPECT_EQ(asked.H, 3u);
  // The payload to book first travels in its own field, apart from the transactions to check.
  ASSERT_EQ(asked.Prior.size(), 1u);
  EXPECT_EQ(asked.Prior[0].From, kC);
  EXPECT_EQ(TXCheck(c.bc, {Transfer(kA, kB, 1), Transfer(kA, kB, 1)}, 3).Message(),
            "a0000001: one TX twice");
  // A null answer is no answer, never a pass.
  c.bc.connector.fetch_pr = [](const PRQuery&) -> std::optional<std::string> { return "null"; };
  EXPECT_EQ(TXCheck(c.bc, {Transfer(kA, kB, 1)}, 3).Message(), "no connector answered the check");
  // Phone is global to the process; left set, it would send the checks of later tests to a
  // connector.
  Phone.store(false);
}

// Fields are added to t and never cleared, so each step also shows precedence: Slash wins over
// Name, Name over From, and a transaction with none of them is a paycheck.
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
  // The key is the 32 raw hash bytes, which may include zeros, hence the explicit length.
  EXPECT_EQ(TXKey(t), std::string(reinterpret_cast<const char*>(hash.data()), 32));
  EXPECT_EQ(HashTX({}), common::Hash{});
  // Proof heights near the top wrap as 32-bit heights do.
  EXPECT_EQ(PayEnd(Paycheck("p", 0, {{"o", 1, 7}}, {Proof("o", 2)})), 7u);
  // 0xFFFFFFFE + 3 wraps to 1, so the run's end at 7 stays the larger.
  EXPECT_EQ(PayEnd(Paycheck("p", 0, {{"o", 1, 7}}, {Proof("o", 0xFFFFFFFE)})), 7u);
  EXPECT_EQ(PayEnd(Paycheck("p", 0, {}, {Proof("o", 10)})), 13u);
}

TEST(TXCheck, ClaimHeights) {
  struct Case {
    std::vector<CellRun> runs;
    std::vector<Attend> proofs;
    uint32_t through, end;
  } cases[] = {
      {{}, {}, 0, 0},
      {{{"o", 90, 104}}, {Proof("o", 100), Proof("o", 103)}, 106, 104},
      {{{"o", 1, 500}, {"q", 3, 40}}, {}, 500, 500},
      {{}, {Proof("o", 10)}, 13, 0},
  };
  // Through is the larger of the last run end and the last proof height plus 3; end looks at runs
  // alone. For the run 90 to 104 with proofs 100 and 103 that gives 106 and 104.
  for (const Case& c : cases) {
    const TX tx = Paycheck("p", 0, c.runs, c.proofs);
    EXPECT_EQ(ClaimThrough(c.runs, c.proofs), c.through);
    EXPECT_EQ(PayEnd(tx), c.through);
    EXPECT_EQ(ClaimEnd(tx), c.end);
  }
}

}  // namespace
}  // namespace blockchain
