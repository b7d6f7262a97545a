/*
 * Drives PRServer over a small chain: the tests append blocks, send a PRQuery through ServePR and
 * compare the text that comes back with literals or with a direct call to the ledger functions.
 * Serve folds answer and error into one string, so a table can hold both outcomes. The last tests
 * follow the txcheck op, whose verdicts the server remembers by question and by tip; Verdicts()
 * tells how many it holds, which is how a test sees whether a check was run or answered from
 * memory.
 */
#include "blockchain/ledger/pr_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blockchain/ledger/ledger_queries.h"
#include "blockchain/ledger/tx_rules.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/model/column_entry.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/ip_index.h"
#include "blockchain/rules/draws.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "../handle_test_util.h"
#include "../ledger_test_util.h"

namespace blockchain {
namespace {

using handletest::DID;
using ledgertest::UnsignedTransfer;

const std::string kA = DID(1), kB = DID(2);
// Signed, because balances are int64_t and the expected values subtract from the grant.
constexpr int64_t kGrant = static_cast<int64_t>(kRegistrationGrant);

PRQuery Query(std::string op, std::string pk = "", int64_t n = 0, uint32_t h = 0) {
  PRQuery q;
  q.Op = std::move(op);
  q.PK = std::move(pk);
  q.N = n;
  q.H = h;
  return q;
}

// A chain in a fresh home: A and B registered at 1 (full rows on one IP), then the blocks a
// test appends.
class Chain : public ledgertest::Chain {
 public:
  Chain() { Append({kA, kB}); }

  PRServer server{bc};
};

// An error gets the prefix "error: ", which no JSON answer starts with, so a failed call cannot be
// mistaken for a served one.
std::string Serve(PRServer& s, const PRQuery& q) {
  brova::Result<std::string> got = s.ServePR(q);
  if (!got) return "error: " + got.error().Message();
  return *got;
}

TEST(PRServer, LedgerGivesTheNewestLinesOldestFirst) {
  Chain c;
  std::vector<TX> five;
  // The five transfers add up to 1+2+3+4+5 = 15 coins, all landing in block 2.
  for (uint64_t i = 1; i <= 5; ++i) five.push_back(UnsignedTransfer(kB, kA, i * kCoin));
  c.Append({}, five);

  brova::Result<std::vector<LedgerEntry>> three =
      brova::json::Decode<std::vector<LedgerEntry>>(Serve(c.server, Query("ledger", kA, 3)));
  ASSERT_TRUE(three) << three.error().Message();
  ASSERT_EQ(three->size(), 3u);
  // The last line holds the balance after the whole block, grant plus 15 coins, so the three lines
  // are the end of the history and not its start.
  EXPECT_EQ(three->back().B, kGrant + 15 * static_cast<int64_t>(kCoin));
  // Lines in a block need not follow the order of the list above, so no amounts are fixed here:
  // each line's balance must equal the next one's less the next one's amount.
  for (size_t i = 0; i + 1 < three->size(); ++i) {
    const LedgerEntry& next = (*three)[i + 1];
    EXPECT_EQ((*three)[i].B, next.B - static_cast<int64_t>(next.A)) << i;
    EXPECT_EQ((*three)[i].K, "in");
    EXPECT_EQ((*three)[i].H, 2u);
  }
  EXPECT_EQ(brova::json::Encode(*three), brova::json::Encode(Ledger(c.bc, kA, 3)));

  // A count of zero or below gives an empty list, not an error and not the whole history.
  for (int64_t n : {0, -4}) EXPECT_EQ(Serve(c.server, Query("ledger", kA, n)), "[]") << n;
}

TEST(PRServer, UnknownOpsFailWithTheOpQuoted) {
  Chain c;
  for (const auto& [op, want] : std::vector<std::pair<std::string, std::string>>{
           {"fly", R"(error: unknown pr op "fly")"},
           {"", R"(error: unknown pr op "")"},
           {"Ledger", R"(error: unknown pr op "Ledger")"},
           {"a\"b\n", R"(error: unknown pr op "a\"b\n")"},
       }) {
    EXPECT_EQ(Serve(c.server, Query(op, kA)), want);
  }
}

TEST(PRServer, EveryOpAnswersFromTheStores) {
  Chain c;
  TX name;
  name.From = kA;
  name.Name = "alice";
  name.Balance = 100 * kCoin;
  c.Append({}, {}, {name});
  // The name costs A the 100 coins in its Balance field: 1000 - 100 leaves 900 coins, or
  // 90000000000 units.
  const std::string bal = std::to_string(kGrant - 100 * static_cast<int64_t>(kCoin));
  const std::string nameLine = brova::Sprintf(
      R"({"h":2,"k":"name","a":10000000000,"b":%s,"t":1700000000000000002,"n":"alice"})", bal);
  // handletest::Row puts rows registered at 1 on this address.
  const std::string ip = "127.0.0.2";
  ASSERT_EQ(ipOf(handletest::Row(kA, 1).Address), ip);
  PRQuery paidat = Query("paidat", kA, 0, 2);
  paidat.Seq = 5;
  // 2^40 does not fit in 32 bits and its low 32 bits are zero, so a narrowing cast would ask for
  // sequence 0; the answer has to be null.
  PRQuery seqOver = paidat;
  seqOver.Seq = int64_t{1} << 40;

  struct Case {
    PRQuery q;
    std::string want;
  };
  // Unknown keys answer in the shape of their op: 0 for bal, [0,0] for wallet, null for payee and
  // name, an empty list for names. The last case has a pk one byte over kPRMaxPK, which is refused
  // with an error that gives its length.
  const std::vector<Case> cases = {
      {Query("bal", kA), bal},
      {Query("bal", DID(77)), "0"},
      {Query("wallet", kA), "[" + bal + ",0]"},
      {Query("wallet", DID(77)), "[0,0]"},
      {Query("payee", kA), R"({"paid":0})"},
      {Query("payee", DID(77)), "null"},
      {Query("name", "alice"), brova::Sprintf(R"({"pk":"%s","h":2})", kA)},
      {Query("name", "nobody"), "null"},
      {Query("names", kA), R"(["alice"])"},
      {Query("names", kB), "[]"},
      {Query("linesat", kA, 0, 2), "[" + nameLine + "]"},
      {Query("linesat", kB, 0, 2), "[]"},
      {paidat, "null"},
      {seqOver, "null"},
      {Query("ddat", kA, 0, 2), R"("")"},
      {Query("ipstatus", ip, 5), brova::Sprintf(R"({"row":{"pk":"%s","height":1},"n":0})", kA)},
      {Query("ipstatus", "10.9.9.9"), R"({"row":null,"n":0})"},
      {Query("iplist"), brova::json::Encode(IPList(c.bc))},
      {Query("ledger", std::string(kPRMaxPK + 1, 'f'), 3),
       brova::Sprintf(R"(error: pr op "ledger": pk of %d bytes, at most %d)", kPRMaxPK + 1,
                      kPRMaxPK)},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(Serve(c.server, k.q), k.want) << brova::json::Encode(k.q);
  }
  // The iplist case compares two calls of the same function and would also hold for two empty
  // lists; this shows that the address is really listed.
  EXPECT_NE(brova::json::Encode(IPList(c.bc)).find(ip), std::string::npos);
}

TEST(PRServer, LedgerLinesAreCapped) {
  Chain c;
  std::vector<TX> many;
  // Amounts of 1, 2, 3... units keep the transactions distinct, since a repeated one would be
  // voided and leave fewer lines.
  for (uint64_t i = 1; i <= kPRMaxLines + 1; ++i) many.push_back(UnsignedTransfer(kB, kA, i));
  c.Append({}, many);
  // Asked directly, Ledger returns everything: kPRMaxLines + 1 transfers and the line of the
  // registration grant. The cap below is therefore the server's own.
  ASSERT_EQ(Ledger(c.bc, kA, 5000).size(), static_cast<size_t>(kPRMaxLines + 2));

  brova::Result<std::vector<LedgerEntry>> got = brova::json::Decode<std::vector<LedgerEntry>>(
      Serve(c.server, Query("ledger", kA, int64_t{1} << 40)));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), static_cast<size_t>(kPRMaxLines));
  EXPECT_EQ(got->back().B, WalletOf(c.bc, kA).balance) << "the newest lines";
}

// The alarm inside is a bare pair of braces; salt fills the signature so that two such
// transactions can differ.
TX Slash(uint8_t salt = 1) {
  TX tx;
  tx.To = kA;
  tx.SlashOf = kB;
  tx.Slash = Bytes{'{', '}'};
  tx.Signature = Bytes(8, salt);
  return tx;
}

PRQuery Check(std::vector<TX> txs, uint32_t h, std::vector<TX> prior = {}) {
  PRQuery q = Query("txcheck", "", 0, h);
  q.TXs = std::move(txs);
  q.Prior = std::move(prior);
  return q;
}

TEST(PRServer, TxcheckAnswersTheVerdictAsAString) {
  Chain c;
  const std::vector<TX> good = {UnsignedTransfer(kA, kB, kCoin)};
  const std::vector<TX> over = {UnsignedTransfer(kA, kB, 2000 * kCoin)};
  // The expected refusal comes from the rule function itself, so the test pins how the verdict is
  // carried and not its wording.
  const std::string refusal = TXCheckAfter(c.bc, {}, over, 2).Message();
  ASSERT_FALSE(refusal.empty());
  // A pass is the JSON text of an empty string, two quote characters, which differs from null.
  EXPECT_EQ(Serve(c.server, Check(good, 2)), R"("")");
  EXPECT_EQ(Serve(c.server, Check(over, 2)), brova::json::Encode(refusal));
  // The prior transactions are booked first: after them the good one is unfunded too.
  const std::vector<TX> spend = {UnsignedTransfer(kA, kB, 999 * kCoin + 1)};
  EXPECT_EQ(Serve(c.server, Check(good, 2, spend)),
            brova::json::Encode(TXCheckAfter(c.bc, spend, good, 2).Message()));
  // The prior payment leaves 99999999 units, one short of the coin that the good transaction
  // sends.
  EXPECT_NE(Serve(c.server, Check(good, 2, spend)), R"("")");

  // Too many transactions are refused without a check: every check leaves its verdict.
  const size_t verdicts = c.server.Verdicts();
  // The limit counts both lists: kPRMaxTXs transactions plus one prior make one too many.
  std::vector<TX> flood(kPRMaxTXs, Slash());
  EXPECT_EQ(Serve(c.server, Check(flood, 2, {Slash(2)})),
            brova::json::Encode(brova::Sprintf("txcheck of %d transactions: at most %d",
                                               kPRMaxTXs + 1, kPRMaxTXs)));
  EXPECT_EQ(c.server.Verdicts(), verdicts);
}

TEST(PRServer, ARepeatedTxcheckIsAnsweredFromTheMemoWhileTheTipStands) {
  Chain c;
  const auto pay = [](uint8_t salt) {
    TX tx = UnsignedTransfer(kA, kB, 600 * kCoin);
    tx.Signature = Bytes(8, salt);
    return tx;
  };
  EXPECT_EQ(Serve(c.server, Check({pay(1)}, 2)), R"("")");
  EXPECT_EQ(c.server.Verdicts(), 1u);

  // A's coins go without a new tip (only a test can do that): the memo answers the question
  // it was asked before, a check would refuse it now.
  ASSERT_TRUE(walletPut(kA, 1, Wallet{}).written);
  const std::string broke =
      brova::json::Encode(brova::Sprintf("%.8s: spendable 0, sends %d", kA, 600 * kCoin));
  EXPECT_EQ(Serve(c.server, Check({pay(1)}, 2)), R"("")");
  EXPECT_EQ(c.server.Verdicts(), 1u);

  // Another signature, height or prior list is another question.
  EXPECT_EQ(Serve(c.server, Check({pay(9)}, 2)), broke);
  EXPECT_EQ(Serve(c.server, Check({pay(1)}, 3)), broke);
  // The unit that the prior brings A does not help, because coins received in a block cannot be
  // spent in it.
  EXPECT_EQ(Serve(c.server, Check({pay(1)}, 2, {UnsignedTransfer(kB, kA, 1)})), broke);
  EXPECT_EQ(c.server.Verdicts(), 4u);

  // A new tip can change any verdict.
  c.Append({});
  EXPECT_EQ(Serve(c.server, Check({pay(1)}, 2)), broke);
  // The earlier four verdicts are still held; the same question under the new tip adds a fifth.
  EXPECT_EQ(c.server.Verdicts(), 5u);

  // The memo is bounded: the oldest verdict goes first.
  PRServer small(c.bc, 2);
  // With room for two, the third verdict pushes out the one for salt 1.
  for (uint8_t salt : {1, 2, 3}) EXPECT_EQ(Serve(small, Check({pay(salt)}, 3)), broke);
  EXPECT_EQ(small.Verdicts(), 2u);
  // With the grant restored a fresh check would pass, so a refusal now can only come from the
  // memo.
  ASSERT_TRUE(walletPut(kA, 1, Wallet{.Credit = kRegistrationGrant}).written);
  EXPECT_EQ(Serve(small, Check({pay(3)}, 3)), broke) << "still remembered";
  EXPECT_EQ(Serve(small, Check({pay(1)}, 3)), R"("")") << "forgotten, so checked again";
}

}  // namespace
}  // namespace blockchain
