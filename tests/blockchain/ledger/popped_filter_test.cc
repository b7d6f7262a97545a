/*
 * Runs PoppedFilter over a table of mixed records and compares its verdicts and reasons with the
 * expected ones. Records are judged in order, each against the chain plus what the accepted ones
 * before it in the same call would change: new rows, registered names, spent balances, slashed
 * alarms. Every case uses the same chain, which works only because the filter writes nothing to
 * the store; the checks after the loop confirm that.
 */
#include "blockchain/ledger/popped_filter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "blockchain/chain/chain_load.h"
#include "blockchain/ledger/name_rules.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/draws.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "../handle_test_util.h"
#include "../ledger_test_util.h"

namespace blockchain {
namespace {

using ledgertest::Did;
using ledgertest::Register;
using ledgertest::UnsignedTransfer;

// A, B and C get rows on the chain below. X, Y and Z never do, so they stand for DIDs the store
// does not know.
const std::string kA = Did(1), kB = Did(2), kC = Did(3), kX = Did(7), kY = Did(8), kZ = Did(9);

// A chain in a fresh home: A, B and C registered at 1 (1000 coins each), an empty block at 2.
class Chain : public ledgertest::Chain {
 public:
  Chain() {
    Append({kA, kB, kC});
    Append({});
  }
};

TX Paycheck(const std::string& to, uint32_t start, uint32_t end) {
  TX tx;
  tx.To = to;
  tx.Balance = 5 * kCoin;
  // C is the OC of every paycheck here but serves nobody's column, so a paycheck to a registered
  // DID gets as far as the pay rules and is refused there.
  tx.Runs = {{kC, start, end}};
  return tx;
}

Node Row(const std::string& did) { return handletest::Row(did, 3); }

// An alarm by A offering, for height 2, a block by C, whom no row entitled.
ClockBlock Alarm(Chain& c) {
  ClockBlock cb;
  cb.Header->NodeID = kA;
  cb.Header->Height = 2;
  // The producer is changed on a copy, so the chain's own block 2 keeps its contents.
  cb.NewBlock = std::make_shared<Block>(Copy(*Read_Height(c.bc, 2)));
  cb.NewBlock->Header->NodeID = kC;
  return cb;
}

// The alarm travels as its JSON text. Two submitters give two different transactions around the
// same alarm, so the second is refused for the alarm and not as a repeated TX.
TX Slash(const ClockBlock& cb, const std::string& submitter) {
  const std::string text = brova::json::Encode(cb);
  TX tx;
  tx.To = submitter;
  tx.Slash = brova::Bytes(text.begin(), text.end());
  tx.SlashOf = kA;
  return tx;
}

std::string Lead(const ClockBlock& cb) {
  const common::Hash h = *BlockHash(cb);
  // Four bytes as two hex digits each, plus the terminating zero.
  char out[9];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x", h[0], h[1], h[2], h[3]);
  return out;
}

TEST(PoppedFilter, EachRecordAgainstWhatTheEarlierOnesLeave) {
  Chain c;
  const TX t = UnsignedTransfer(kA, kB, kCoin);
  const std::string no = "no write height";
  // A starts with 1000 coins, and a name fee or a fine takes 100, which leaves 900 * 100'000'000.
  // Sending one more than that must fail. In the name case B also pays a coin to the name A has
  // just registered, and that coin is not part of the 900.
  const std::string fund900 = "a0000001: spendable 90000000000, sends 90000000001";
  const ClockBlock alarm = Alarm(c);

  struct Case {
    std::string what;
    std::vector<Node> rows;
    std::vector<Attr> attrs;
    std::vector<TX> txs;
    std::vector<TX> names;
    PoppedVerdicts want;
    // The chain ends at height 2, so 3 is the next one to write. Only the first case overrides it,
    // with 0, which refuses every record whatever it holds.
    uint32_t h = 3;
  };
  // The expected verdicts list rows, attributes, transactions and names, then the reasons for
  // rows, transactions and names. Attributes have no reasons of their own: one beside a row shares
  // that row's verdict, and a surplus one is refused. A row without an attribute is judged as
  // Attr(0). An empty reason means accepted.
  const std::vector<Case> cases = {
      {"no write height",
       {Row(kA)},
       {Attr::REGISTRATION, Attr::UPDATE},
       {t},
       {Register(kA, "zed")},
       {{false}, {false, false}, {false}, {false}, {no}, {no}, {no}},
       0},
      {"an update mints no row",
       {Row(kX)},
       {Attr::UPDATE},
       {},
       {},
       {{false}, {false}, {}, {}, {"a0000007: UPDATE, but not in the PKDB (an update mints no row)"}, {}, {}}},
      {"an update after the registration in the call",
       {Row(kX), Row(kX)},
       {Attr::REGISTRATION, Attr::UPDATE},
       {},
       {},
       {{true, true}, {true, true}, {}, {}, {"", ""}, {}, {}}},
      {"rows without a DID, known, of other codes, without a code",
       {Row(""), Row(kA), Row(kY), Row(kZ)},
       {Attr::UPDATE, Attr::UPDATE, Attr{7}},
       {},
       {},
       {{true, true, false, false},
        {true, true, false},
        {},
        {},
        {"", "", "a0000008: Attr(7), but not in the PKDB (an update mints no row)",
         "a0000009: Attr(0), but not in the PKDB (an update mints no row)"},
        {},
        {}}},
      {"more attributes than rows",
       {Row(kA)},
       {Attr::UPDATE, Attr::REGISTRATION, Attr::UPDATE},
       {},
       {},
       {{true}, {true, false, false}, {}, {}, {""}, {}, {}}},
      {"a new DID's wallet is empty and paid through the height before",
       {Row(kX)},
       {Attr::REGISTRATION},
       {Paycheck(kX, 1, 2), UnsignedTransfer(kX, kA, 1), UnsignedTransfer(kX, kA, 0)},
       {},
       {{true}, {true}, {false, false, true}, {}, {""},
        {"a0000007: paid through H_2", "a0000007: spendable 0, sends 1", ""}, {}}},
      {"no wallet without the registration",
       {},
       {},
       {Paycheck(kX, 1, 2)},
       {},
       {{}, {}, {false}, {}, {}, {"a0000007 not a payee"}, {}}},
      {"the same TX twice",
       {},
       {},
       {t, t},
       {t},
       {{}, {}, {true, false}, {false}, {},
        {"", "this TX is already in the payload"}, {"this TX is already in the payload"}}},
      {"one name twice, the first refused by its check",
       {},
       {},
       {},
       {Register(kX, "zed"), Register(kA, "zed")},
       {{}, {}, {}, {false, false}, {}, {}, {"a0000007: no wallet", "name \"zed\" twice in one block"}}},
      // The first is refused by the pay rules (C serves no column of B's) and keeps its claim;
      // an accepted first paycheck is the ledger pay tests' (paycheck_test_ledger.cc).
      {"two paychecks to one DID",
       {},
       {},
       {Paycheck(kB, 1, 2), Paycheck(kB, 1, 1)},
       {},
       {{}, {}, {false, false}, {}, {},
        {"a0000002: a0000003 not in its column at H_1", "two paychecks of a0000002 in one block"}, {}}},
      {"a transfer to a name registered earlier in the call, the fee spent",
       {},
       {},
       {Register(kA, "zed"), UnsignedTransfer(kB, "zed", kCoin),
        UnsignedTransfer(kA, kC, 900 * kCoin + 1)},
       {},
       {{}, {}, {true, true, false}, {}, {}, {"", "", fund900}, {}}},
      {"a transfer to a name nobody registered",
       {},
       {},
       {UnsignedTransfer(kB, "zed", kCoin)},
       {},
       {{}, {}, {false}, {}, {},
        {"payee zed: no wallet and no such name (a name must be registered)"}, {}}},
      {"one alarm slashed twice, the fine spent",
       {},
       {},
       {Slash(alarm, kB), Slash(alarm, kC), UnsignedTransfer(kA, kB, 900 * kCoin + 1)},
       {},
       {{}, {}, {true, false, false}, {}, {},
        {"", "slash: alarm " + Lead(alarm) + " already slashed", fund900}, {}}},
  };
  // A refused record can still bind later ones: the refused registration of "zed" by X blocks A's,
  // and B's refused paycheck blocks its second. Refused transfers, in contrast, take nothing from
  // the balance.
  for (const Case& k : cases) {
    const PoppedVerdicts got = PoppedFilter(c.bc, k.h, k.rows, k.attrs, k.txs, k.names);
    EXPECT_EQ(got.rows, k.want.rows) << k.what;
    EXPECT_EQ(got.attrs, k.want.attrs) << k.what;
    EXPECT_EQ(got.txs, k.want.txs) << k.what;
    EXPECT_EQ(got.names, k.want.names) << k.what;
    EXPECT_EQ(got.rowWhy, k.want.rowWhy) << k.what;
    EXPECT_EQ(got.txWhy, k.want.txWhy) << k.what;
    EXPECT_EQ(got.nameWhy, k.want.nameWhy) << k.what;
  }
  // The projections stay in the call: the store saw none of them.
  EXPECT_EQ(walletAt(kA, 9).balance, static_cast<int64_t>(kRegistrationGrant));
  // X's registration was accepted in several cases above, yet it has no row afterwards.
  EXPECT_EQ(GetPKById(c.bc, kX).value_or(nullptr), nullptr);
}

}  // namespace
}  // namespace blockchain
