/*
 * Checks a wallet's history lines, which are worked out from blocks together with the wallet rows
 * that application writes. The first tests hand linesOf and ledgerWith a block built in place; the
 * chain tests append blocks and read the result back by limit, by height or by work height. The
 * phone tests send the same calls through the connector's fetch_pr, where canned JSON stands in
 * for the store. Expected and actual lines are mostly compared as JSON text, with time stamps
 * cleared first where a chain sets them. Phone mode is a process-wide flag, so a test that turns
 * it on has to turn it off before another reads a local chain.
 */
#include "blockchain/ledger/ledger_queries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/chain/chain_load.h"
#include "blockchain/ledger/name_history.h"
#include "blockchain/ledger/tx_rules.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/records.h"
#include "blockchain/registry/registry.h"
#include "blockchain/rules/draws.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/block_store.h"
#include "brova/base/json.h"
#include "../handle_test_util.h"
#include "../ledger_test_util.h"

namespace blockchain {
namespace {

using handletest::DID;
using ledgertest::Chain;
using ledgertest::Give;
using ledgertest::Paycheck;
using ledgertest::Register;
using ledgertest::Transfer;

const std::string kA = DID(1), kB = DID(2), kY = DID(3);
// Signed form of kCoin for expected balances, which are int64_t and may go below zero, while
// amounts are unsigned.
constexpr int64_t kC = static_cast<int64_t>(kCoin);
constexpr uint64_t kGrant = kRegistrationGrant;

// The step through unsigned char is required: std::toupper is undefined for negative char values.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// F, P and T stay at their defaults, so a test with a pay line either clears F and P on the result
// or sets them on the expectation.
LedgerEntry Line(uint32_t h, std::string k, uint64_t a, int64_t b, std::string o = "",
                 std::string n = "") {
  LedgerEntry e;
  e.H = h;
  e.K = std::move(k);
  e.A = a;
  e.B = b;
  e.O = std::move(o);
  e.N = std::move(n);
  return e;
}

// Lines compared without their time stamps, which the chain tests check apart.
std::vector<LedgerEntry> NoStamps(std::vector<LedgerEntry> lines) {
  for (LedgerEntry& e : lines) e.T = 0;
  return lines;
}

// Comparing the encoded text covers the encoded fields in one step and prints both sides readably
// when they differ.
std::string Text(const std::vector<LedgerEntry>& lines) { return brova::json::Encode(lines); }

// The balance before the block is worked back from the one after it. In the second case 1000
// after, less 25 credit, plus 3 sent and 100 for the name gives 1078; the lines then run 1075,
// 1095, 995, 995, 995 and end on 1000.
TEST(LedgerLines, OneBlocksLinesWithTheirBalances) {
  handletest::TempHome home;
  chaintest::TestChain bc;
  struct Case {
    std::string what;
    std::vector<TX> txs, names;
    // What the wallet row says came in at this height. Incoming transfers and pay are taken off it
    // and a rest above zero becomes the "cell" line: 10 coins less a transfer of 6 leaves 4.
    uint64_t credit;
    int64_t after;
    std::vector<LedgerEntry> want;
  };
  // The first case addresses kA in capitals, so matching a DID must ignore case. In the last one
  // the balance is 3 but the credit is 0, and a balance alone makes no line.
  const std::vector<Case> cases = {
      {"a transfer and the unexplained rest",
       {Transfer(kY, Upper(kA), 6 * kCoin)},
       {},
       10 * kCoin,
       50 * kC,
       {Line(9, "in", 6 * kCoin, 46 * kC, kY), Line(9, "cell", 4 * kCoin, 50 * kC)}},
      {"every kind, in application order",
       {Transfer(kA, kY, 3), Paycheck(kA, 20, {{kY, 5, 9}, {kY, 3, 4}})},
       {Register(kA, "zed", 100), Give(kA, kY, "zed"), Give(kY, kA, "yan")},
       25,
       1000,
       {Line(9, "out", 3, 1075, kY), Line(9, "pay", 20, 1095), Line(9, "name", 100, 995, "", "zed"),
        Line(9, "gave", 0, 995, kY, "zed"), Line(9, "got", 0, 995, kY, "yan"),
        Line(9, "cell", 5, 1000)}},
      {"credit fully explained: no cell line",
       {Transfer(kY, kA, 7), Transfer(kB, kY, 1)},
       {},
       7,
       7,
       {Line(9, "in", 7, 7, kY)}},
      {"nothing for the DID but credit", {Transfer(kB, kY, 1)}, {}, 0, 3, {}},
  };
  for (const Case& c : cases) {
    Block block;
    block.Header->Height = 9;
    block.Header->Timestamp = 77;
    block.Payload = std::make_shared<Payload>();
    block.Payload->TXs = c.txs;
    block.Payload->Names = c.names;
    // Replayed payloads keep their listed order, which the expectations follow.
    block.Payload->Replay.emplace_back();
    // The middle value of the Wallet is the credit; the balance after the block goes in separately
    // as the last argument.
    std::vector<LedgerEntry> got = linesOf(bc, block, kA, Wallet{0, c.credit, 0}, c.after);
    for (const LedgerEntry& e : got) EXPECT_EQ(e.T, 77) << c.what;
    if (c.what.starts_with("every")) {
      // Indexing got[1] below needs the size to hold, so a mismatch has to end the test here.
      ASSERT_EQ(got.size(), 6u);
      // One pay line covers both entries of the paycheck, {5, 9} and {3, 4}: it carries the lower
      // 3 and the higher 9.
      EXPECT_EQ(got[1].F, 3u);
      EXPECT_EQ(got[1].P, 9u);
    }
    // Line leaves these two at zero, so they are cleared after their own check to make the texts
    // comparable.
    for (LedgerEntry& e : got) e.F = e.P = 0;
    EXPECT_EQ(Text(NoStamps(got)), Text(c.want)) << c.what;
  }
}

TEST(LedgerLines, LedgerWithGivesTheTransactionLinesOfOneBlock) {
  handletest::TempHome home;
  chaintest::TestChain bc;
  Block block;
  block.Header->Height = 9;
  block.Header->Timestamp = 77;
  block.Payload = std::make_shared<Payload>();
  block.Payload->TXs = {Transfer(kA, kY, 3), Paycheck(kA, 20, {{kY, 5, 9}, {kY, 3, 4}}),
                        Transfer(kB, kY, 1)};
  block.Payload->Names = {Register(kA, "zed", 100), Give(kY, Upper(kA), "yan")};
  block.Payload->Replay.emplace_back();  // the listed order, which the expectation follows

  // No balance, no time stamp and no line for unexplained credit: only what the transactions
  // themselves say, and nothing of the transactions of others.
  std::vector<LedgerEntry> want = {Line(9, "out", 3, 0, kY), Line(9, "pay", 20, 0),
                                   Line(9, "name", 100, 0, "", "zed"), Line(9, "got", 0, 0, kY, "yan")};
  want[1].F = 3;
  want[1].P = 9;
  const std::vector<LedgerEntry> got = ledgerWith(bc, block, kA);
  EXPECT_EQ(Text(got), Text(want));
  // linesOf is these lines with their balances and the block's stamp, and the cell line.
  const std::vector<LedgerEntry> full = linesOf(bc, block, kA, Wallet{0, 25, 0}, 1000);
  // The credit is 25 and the paycheck explains 20 of it, so the remaining 5 adds exactly one line
  // at the end.
  ASSERT_EQ(full.size(), got.size() + 1);
  for (size_t i = 0; i < got.size(); ++i) {
    LedgerEntry bare = full[i];
    bare.B = 0;
    bare.T = 0;
    EXPECT_EQ(Text({bare}), Text({got[i]})) << i;
  }
  EXPECT_EQ(full.back().K, "cell");
  // Seen from kB, the same block holds just its transfer to kY: the DID passed in selects the
  // lines.
  EXPECT_TRUE(ledgerWith(bc, block, kB).size() == 1 && ledgerWith(bc, block, kB)[0].K == "out");
}

TEST(LedgerLines, NewestLinesOldestFirst) {
  Chain c;
  c.Append({kA, kB});
  std::vector<TX> five;
  // The amounts run from 1 to 5 coins, all different, so a line shows which transfer it came from
  // in whatever order the block applies them.
  for (uint8_t i = 1; i <= 5; ++i) five.push_back(Transfer(kB, kA, i * kCoin, i));
  BlockPtr block = c.Append({}, five);

  // The five "in" lines in the block's application order, each with the balance after it.
  std::vector<LedgerEntry> want;
  int64_t bal = static_cast<int64_t>(kGrant);
  // The order comes from PayloadTXs and not from the vector above, because without a Replay entry
  // the block need not keep the listed order.
  for (const TX* tx : block->PayloadTXs(Requester(c.bc))) {
    bal += static_cast<int64_t>(tx->Balance);
    want.push_back(Line(2, "in", tx->Balance, bal, kB));
  }
  ASSERT_EQ(want.size(), 5u);
  // Ties the expected running sum to the balance that application really wrote; a wrong
  // expectation fails here first.
  EXPECT_EQ(bal, WalletOf(c.bc, kA).balance);

  // The limit cuts inside one block: the first two of its five lines drop out, yet their amounts
  // still count in the balances of the three that remain.
  std::vector<LedgerEntry> three = Ledger(c.bc, kA, 3);
  EXPECT_EQ(Text(NoStamps(three)), Text({want[2], want[3], want[4]}));
  for (const LedgerEntry& e : three) EXPECT_EQ(e.T, block->Head().Timestamp);

  // Further back: the registration grant at height 1.
  std::vector<LedgerEntry> all = NoStamps(Ledger(c.bc, kA, 100));
  // A limit above what exists gives what there is: five transfers and the grant.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(Text({all[0]}), Text({Line(1, "cell", kGrant, static_cast<int64_t>(kGrant))}));
  EXPECT_EQ(Text(std::vector(all.begin() + 1, all.end())), Text(want));
  EXPECT_EQ(Text(NoStamps(LinesAt(c.bc, kA, 2))), Text(want));

  // A limit of zero or below gives no lines rather than all of them.
  for (int64_t n : {0, -1}) EXPECT_TRUE(Ledger(c.bc, kA, n).empty()) << n;
  EXPECT_TRUE(Ledger(c.bc, DID(99), 10).empty()) << "no wallet";
}

TEST(LedgerLines, ATransferCarriedAgainIsListedOnce) {
  Chain c;
  c.Append({kA, kB});
  const TX once = Transfer(kB, kA, 2 * kCoin, 1);
  const TX twice = Transfer(kB, kA, 3 * kCoin, 2);
  c.Append({}, {once});
  // Carried again above the block it landed in (a payload packed again after a fork), and one
  // new transfer twice in one block: application voids the repeats.
  c.Append({}, {once, twice, twice});

  const int64_t g = static_cast<int64_t>(kGrant);
  // The blocks carry 2 + 2 + 3 + 3 coins, but each transfer counts once, so the balance grows by 2
  // + 3.
  EXPECT_EQ(WalletOf(c.bc, kA).balance, g + 5 * kC);
  EXPECT_EQ(Text(NoStamps(Ledger(c.bc, kA, 10))),
            Text({Line(1, "cell", kGrant, g), Line(2, "in", 2 * kCoin, g + 2 * kC, kB),
                  Line(3, "in", 3 * kCoin, g + 5 * kC, kB)}));
  // The payer's side drops the same repeats: one "out" line of 3, with the 2 sent at height 2
  // already off the balance.
  EXPECT_EQ(Text(NoStamps(LinesAt(c.bc, kB, 3))), Text({Line(3, "out", 3 * kCoin, g - 5 * kC, kA)}));
}

TEST(LedgerLines, NamesAndTransfersToANameOverTheChain) {
  Chain c;
  c.Append({kA, kB});
  c.Append({}, {}, {Register(kA, "alice", 100 * kCoin)});
  // Without this empty block the transfer would land at 3, where the name does not yet resolve.
  c.Append({});
  // "alice" stands for A from two heights after its registration on.
  c.Append({}, {Transfer(kB, "alice", 7 * kCoin)});

  const int64_t g = static_cast<int64_t>(kGrant);
  // From the grant, 100 coins go for the name and 7 come in, which leaves the grant less 93.
  EXPECT_EQ(Text(NoStamps(Ledger(c.bc, kA, 10))),
            Text({Line(1, "cell", kGrant, g), Line(2, "name", 100 * kCoin, g - 100 * kC, "", "alice"),
                  Line(4, "in", 7 * kCoin, g - 93 * kC, kB)}));
  // The payer's line names the DID that "alice" resolved to, not the text written in the
  // transaction.
  EXPECT_EQ(Text(NoStamps(Ledger(c.bc, kB, 10))),
            Text({Line(1, "cell", kGrant, g), Line(4, "out", 7 * kCoin, g - 7 * kC, kA)}));

  // The block at 3 exists but left A's wallet as it was; nothing is stored at 50.
  ASSERT_NE(Read_Height(c.bc, 3), nullptr);
  EXPECT_TRUE(LinesAt(c.bc, kA, 3).empty());
  EXPECT_TRUE(LinesAt(c.bc, kA, 50).empty());
}

TEST(LedgerLines, AMissingBlockIsSkippedAndItsRowStillCounts) {
  Chain c;
  c.Append({kA, kB});
  c.Append({}, {Transfer(kB, kA, 5 * kCoin)});
  c.Append({}, {Transfer(kB, kA, 2 * kCoin)});
  // Deletes the block but leaves the wallet rows of height 2. With value_or(false) an error fails
  // the assertion just as a plain false does.
  ASSERT_TRUE(blockDel(c.bc, 2).value_or(false));

  const int64_t g = static_cast<int64_t>(kGrant);
  // The 5 coins of height 2 have no line of their own, but the balance at 3 includes them: 5 + 2
  // above the grant.
  EXPECT_EQ(Text(NoStamps(Ledger(c.bc, kA, 10))),
            Text({Line(1, "cell", kGrant, g), Line(3, "in", 2 * kCoin, g + 7 * kC, kB)}));
  EXPECT_TRUE(LinesAt(c.bc, kA, 2).empty());
}

TEST(LedgerLines, PaidAtFindsThePayLineOfItsWorkHeight) {
  Chain c;
  c.Append({kA});
  // A paycheck's block as stored, with the wallet row its application wrote.
  BlockPtr b = c.Next({}, {Paycheck(kA, 20 * kCoin, {{kY, 3, 9}})});
  // An error converts to true, so ASSERT_FALSE here means that the block was stored.
  ASSERT_FALSE(blockPut(c.bc, 2, BlockToBytes(b.get())));
  // The credit of 25 coins is 5 more than the paycheck, so a cell line follows the pay line and
  // PaidAt has to pick the right one of the two.
  ASSERT_TRUE(walletPut(kA, 2, Wallet{0, 25 * kCoin, 9}).written);

  std::optional<LedgerEntry> paid = PaidAt(c.bc, kA, 2, 9);
  ASSERT_TRUE(paid);
  EXPECT_EQ(paid->K, "pay");
  EXPECT_EQ(paid->A, 20 * kCoin);
  EXPECT_EQ(paid->F, 3u);
  EXPECT_EQ(paid->P, 9u);
  EXPECT_EQ(paid->B, static_cast<int64_t>(kGrant) + 20 * kC) << "the cell line of 5 follows";
  // Each miss changes one argument of the hit above: the work height, the block height, then the
  // DID.
  EXPECT_FALSE(PaidAt(c.bc, kA, 2, 8));
  EXPECT_FALSE(PaidAt(c.bc, kA, 1, 9));
  EXPECT_FALSE(PaidAt(c.bc, kY, 2, 9));

  ASSERT_TRUE(PayeeOf(c.bc, kA));
  // The 9 is the last value of the wallet row put above.
  EXPECT_EQ(PayeeOf(c.bc, kA)->Paid, 9u);
  EXPECT_FALSE(PayeeOf(c.bc, kY)) << "no registry row";
}

TEST(LedgerLines, DDAtTellsOnlyForRowMembersWithProofs) {
  Chain c;
  c.Append({kA});
  c.Append({});
  c.Append({});
  // Attendance at height 3 is judged by the row of height 2, so the member is drawn from here
  // while most cases ask at 3.
  const brova::Result<DIDList> row = OrganizerRow(c.bc, 2);
  ASSERT_TRUE(row);
  ASSERT_FALSE(row->empty());
  const std::string member = row->front();
  // kA serves as the outsider in the cases below; inside the row it would prove nothing there.
  ASSERT_EQ(std::count(row->begin(), row->end(), kA), 0);

  Attend mine, other;
  mine.DID = member;
  other.DID = kY;
  struct Case {
    std::string what;
    std::string did;
    uint32_t h;
    // An inner none means that the callback is set but answers none, which differs from a callback
    // that answers an empty list.
    std::optional<std::optional<std::vector<Attend>>> view;  // outer none: the listener has none
    std::string want;
  };
  // A "0" takes proofs from somebody else without the member's own. With no proofs at all the
  // answer is "", as nothing can be told. A plain std::nullopt empties the outer level, while an
  // empty optional of the vector fills it with an inner none.
  const std::vector<Case> cases = {
      {"delivered", member, 3, std::vector<Attend>{other, mine}, "1"},
      {"DID in capitals", Upper(member), 3, std::vector<Attend>{mine}, "1"},
      {"missing", member, 3, std::vector<Attend>{other}, "0"},
      {"below 3", member, 2, std::vector<Attend>{mine}, ""},
      {"outside the row", kA, 3, std::vector<Attend>{mine}, ""},
      {"no proofs held", member, 3, std::optional<std::vector<Attend>>(), ""},
      {"empty proofs", member, 3, std::vector<Attend>{}, ""},
      {"no proof view", member, 3, std::nullopt, ""},
      {"no block", member, 9, std::vector<Attend>{mine}, ""},
  };
  for (const Case& k : cases) {
    std::vector<uint32_t> asked;
    if (k.view) {
      c.bc.events.proofs = [&](uint32_t h) {
        asked.push_back(h);
        return *k.view;
      };
    } else {
      c.bc.events.proofs = nullptr;
    }
    EXPECT_EQ(DDAt(c.bc, k.did, k.h), k.want) << k.what;
    // The callback need not be reached, as some cases end earlier; if it is, it must be asked for
    // the very height in question.
    for (uint32_t h : asked) EXPECT_EQ(h, k.h) << k.what;
  }
  // The callback left by the last case refers to a local of a finished loop pass, so it has to go
  // while the chain still lives.
  c.bc.events.proofs = nullptr;
}

// ---- Phone path ----

// Phone mode with the handle's remote (FetchPR) answering canned JSON by op; the queries
// asked are kept.
class PhoneMode {
 public:
  // The callback captures this, so the object must stay where it is and end before bc does;
  // declaring it after bc ensures the latter.
  PhoneMode(chaintest::TestChain& bc, std::map<std::string, std::string> answers)
      : bc_(bc), answers_(std::move(answers)) {
    blockchain::Phone.store(true);
    bc_.connector.fetch_pr = [this](const PRQuery& q) -> std::optional<std::string> {
      // Kept before the lookup, so a query without a canned answer is recorded too.
      asked.push_back(q);
      auto it = answers_.find(q.Op);
      if (it == answers_.end()) return std::nullopt;
      return it->second;
    };
  }
  // Runs on an early return from a failed ASSERT as well, so neither the callback nor the flag
  // outlives the test body.
  ~PhoneMode() {
    bc_.connector.fetch_pr = nullptr;
    blockchain::Phone.store(false);
  }

  // In the order of the calls, which the tests rely on when they index it.
  std::vector<PRQuery> asked;

 private:
  chaintest::TestChain& bc_;
  std::map<std::string, std::string> answers_;
};

TEST(LedgerPhone, EachAskerDecodesTheConnectorsAnswer) {
  handletest::TempHome home;
  chaintest::TestChain bc;
  // Has no "n" key, so the round trip below also shows that an empty N is left out when encoding.
  const std::string line = R"({"h":4,"k":"pay","a":20,"b":30,"o":"x","f":3,"p":9,"t":5})";
  PhoneMode phone(bc, {
      {"ledger", "[" + line + "," + line + "," + line + "]"},
      {"linesat", "[" + line + "]"},
      {"paidat", line},
      {"ddat", R"("1")"},
      {"payee", R"({"paid":12})"},
      {"wallet", "[-5,9]"},
      {"txcheck", R"("bob: no wallet")"},
  });

  // A connector never makes a longer history than was asked for.
  const std::vector<LedgerEntry> two = Ledger(bc, kA, 2);
  // The canned answer holds three lines; the third is cut on the asking side.
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(brova::json::Encode(two[1]), line);
  ASSERT_EQ(LinesAt(bc, kA, 4).size(), 1u);
  ASSERT_TRUE(PaidAt(bc, kA, 4, 9));
  EXPECT_EQ(PaidAt(bc, kA, 4, 9)->A, 20u);
  EXPECT_FALSE(PaidAt(bc, kA, 5, 9)) << "a line of another height is not the one asked for";
  EXPECT_EQ(DDAt(bc, kA, 7), "1");
  ASSERT_TRUE(PayeeOf(bc, kA));
  EXPECT_EQ(PayeeOf(bc, kA)->Paid, 12u);
  // The wallet travels as a pair, balance first and paid height second, and the balance may be
  // negative.
  EXPECT_EQ(WalletOf(bc, kA).balance, -5);
  EXPECT_EQ(WalletOf(bc, kA).paid, 9u);
  // The remote's text becomes the message of the returned error unchanged.
  EXPECT_EQ(TXCheckAfter(bc, {}, {Transfer(kA, "bob", 1)}, 8).Message(), "bob: no wallet");

  // What was asked, field by field.
  ASSERT_GE(phone.asked.size(), 3u);
  EXPECT_EQ(brova::json::Encode(phone.asked[0]), R"({"op":"ledger","pk":")" + kA + R"(","n":2})");
  EXPECT_EQ(brova::json::Encode(phone.asked[1]), R"({"op":"linesat","pk":")" + kA + R"(","h":4})");
  // The work height travels as "seq", beside the block height in "h".
  EXPECT_EQ(brova::json::Encode(phone.asked[2]),
            R"({"op":"paidat","pk":")" + kA + R"(","seq":9,"h":4})");
  EXPECT_EQ(phone.asked.back().Op, "txcheck");
  EXPECT_EQ(phone.asked.back().TXs.size(), 1u);
}

TEST(LedgerPhone, NoAnswerOrABadOneLeavesTheDefaults) {
  handletest::TempHome home;
  chaintest::TestChain bc;
  struct Case {
    std::string what;
    std::map<std::string, std::string> answers;
  };
  // The wrong shapes are still valid JSON. The paidat line even has the right height 4 and the
  // right 9, but its kind is "in" and not "pay"; the wallet has three numbers where two belong.
  const std::vector<Case> cases = {
      {"nobody answered", {}},
      {"empty answers",
       {{"ledger", ""}, {"linesat", ""}, {"paidat", ""}, {"ddat", ""}, {"payee", ""},
        {"wallet", ""}, {"txcheck", ""}}},
      {"null answers",
       {{"ledger", "null"}, {"linesat", "null"}, {"paidat", "null"}, {"ddat", "null"},
        {"payee", "null"}, {"wallet", "null"}, {"txcheck", "null"}}},
      {"answers of the wrong shape",
       {{"ledger", "{}"}, {"linesat", "7"}, {"paidat", R"({"h":4,"k":"in","p":9})"},
        {"ddat", R"("yes")"}, {"payee", "[1]"}, {"wallet", "[1,2,3]"}, {"txcheck", "0"}}},
      {"a paid height out of range", {{"wallet", "[1,-1]"}, {"payee", R"({"paid":-1})"}}},
  };
  for (const Case& k : cases) {
    // Built anew for each case, so a pass starts with no answers from the one before.
    PhoneMode phone(bc, k.answers);
    EXPECT_TRUE(Ledger(bc, kA, 5).empty()) << k.what;
    EXPECT_TRUE(LinesAt(bc, kA, 4).empty()) << k.what;
    EXPECT_FALSE(PaidAt(bc, kA, 4, 9)) << k.what;
    EXPECT_EQ(DDAt(bc, kA, 7), "") << k.what;
    EXPECT_FALSE(PayeeOf(bc, kA)) << k.what;
    // For "[1,-1]" the balance is 0 and not 1: a bad paid height discards the whole answer.
    EXPECT_EQ(WalletOf(bc, kA).balance, 0) << k.what;
    EXPECT_EQ(WalletOf(bc, kA).paid, 0u) << k.what;
    // A check that got no usable answer has to return an error, since an empty one would mean that
    // the transactions pass.
    EXPECT_EQ(TXCheckAfter(bc, {}, {Transfer(kA, kB, 1)}, 8).Message(),
              "no connector answered the check")
        << k.what;
  }
  // Without a remote nothing is asked at all.
  chaintest::Listener listener;
  BlockChain alone(listener);
  // The last PhoneMode has already cleared the flag, so it is set by hand. The checks are EXPECTs,
  // which let the test reach the reset below.
  blockchain::Phone.store(true);
  EXPECT_FALSE(PayeeOf(alone, kA));
  EXPECT_TRUE(Ledger(alone, kA, 5).empty());
  blockchain::Phone.store(false);
}

}  // namespace
}  // namespace blockchain
