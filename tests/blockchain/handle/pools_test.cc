/*
 * Tests the pools of pending transactions, name records and nodes, mostly through the free
 * functions that take the chain, and the NIS_DNS_In lookup. Each pool has its own idea of a
 * duplicate: a transaction by its hash, a name record by its name or by its hash without the name,
 * a node by its DID. AppendNodeWithCheck also consults the registry, so its tests either write a
 * registered row into a temporary home first or make the remote fail.
 */
#include "blockchain/handle/pools.h"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <thread>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/registry.h"
#include "../rules_test_util.h"

namespace blockchain {
namespace {

using rulestest::DID;
using rulestest::TempHome;

TX Transfer(uint64_t amount, uint8_t sig) {
  TX tx;
  tx.From = DID(1);
  tx.To = DID(2);
  tx.Balance = amount;
  tx.Signature = Bytes(64, sig);
  return tx;
}

DN Name(std::string name, std::string did, int64_t ts = 1) {
  DN d;
  d.Name = std::move(name);
  // substr throws for a text shorter than 250 characters, and it must run before the next line
  // moves did away.
  d.Key = "key-" + did.substr(250);
  d.NodeID = std::move(did);
  d.Timestamp = ts;
  d.Signature = Bytes{7, 7};
  return d;
}

TEST(TXPool, TheSameTransactionIsItsHashNotItsSignature) {
  chaintest::TestChain bc;
  EXPECT_TRUE(AppendTX(bc, Transfer(5, 1)));
  EXPECT_FALSE(AppendTX(bc, Transfer(5, 2)));  // only the signature differs
  EXPECT_TRUE(AppendTX(bc, Transfer(6, 1)));
  // Three appends leave two entries, since the signature is not part of the hash: amount 5 counts
  // once whatever its signature.
  ASSERT_EQ(GetAllTX(bc).size(), 2u);
  EXPECT_EQ(GetAllTX(bc)[0].Signature, Bytes(64, 1));  // the first copy stays
  EXPECT_TRUE(HasTX(bc, Transfer(6, 9)));
  // Signature 3 was never appended, yet the entry with amount 5 goes, because removal matches by
  // hash as well.
  RemoveTX(bc, Transfer(5, 3));
  ASSERT_EQ(GetAllTX(bc).size(), 1u);
  EXPECT_EQ(GetAllTX(bc)[0].Balance, 6u);
  EXPECT_FALSE(HasTX(bc, Transfer(5, 1)));
  RemoveTX(bc, Transfer(99, 1));  // not pending: nothing happens
  EXPECT_EQ(GetAllTX(bc).size(), 1u);
}

// Tasks racing to append the same transactions: each one lands once.
TEST(TXPool, ConcurrentAppendsOfTheSameTransactionsLandOnce) {
  chaintest::TestChain bc;
  std::atomic<int> landed{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&, t] {
      for (uint64_t i = 0; i < 200; ++i) {
        // The four tasks differ only in the signature, so 800 attempts cover 200 hashes. landed
        // must be atomic as all tasks raise it, and a check and insert that were not one step
        // could let it pass 200.
        if (AppendTX(bc, Transfer(i, static_cast<uint8_t>(t)))) ++landed;
      }
    });
  }
  for (std::thread& t : tasks) t.join();
  EXPECT_EQ(landed.load(), 200);
  EXPECT_EQ(GetAllTX(bc).size(), 200u);
}

TEST(DNPool, RefusesAPendingNameOrHashAndRemovesByName) {
  chaintest::TestChain bc;
  EXPECT_TRUE(AppendDN(bc, Name("alice", DID(1))));
  EXPECT_FALSE(AppendDN(bc, Name("alice", DID(2))));  // the name is pending under another DID
  // Another name, but everything the hash without the name covers is the same.
  EXPECT_FALSE(bc.dnPoolManager->Append(Name("bob", DID(3)), BlockHashNotWithName(Name("x", DID(1)))));
  EXPECT_TRUE(AppendDN(bc, Name("bob", DID(3))));
  // The same DID may have a second name pending: timestamp 2 instead of 1 changes the hash without
  // the name, so it does not collide with alice's.
  EXPECT_TRUE(AppendDN(bc, Name("carol", DID(1), 2)));
  ASSERT_EQ(GetAllDN(bc).size(), 3u);

  std::vector<DN> mine = GetDNsByID(bc, DID(1));
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].Name, "alice");
  EXPECT_EQ(mine[1].Name, "carol");
  EXPECT_TRUE(GetDNsByID(bc, DID(9)).empty());

  RemoveDN(bc, Name("alice", DID(7)));  // by name, whoever sent it
  ASSERT_EQ(GetAllDN(bc).size(), 2u);
  EXPECT_EQ(GetAllDN(bc)[0].Name, "bob");
}

// AppendNode returns true when the DID was pending already, the opposite sense of AppendTX and
// AppendDN, where true means the entry was added.
TEST(NodeManager, AppendKeepsTheFirstPendingRow) {
  chaintest::TestChain bc;
  Node a = rulestest::Row(DID(1), 3);
  a.Address = "10.0.0.1:17939";
  EXPECT_FALSE(AppendNode(bc, a));  // new: stored
  Node b = a;
  b.Address = "10.0.0.2:17939";
  EXPECT_TRUE(AppendNode(bc, b));  // pending already: kept as it was
  ASSERT_TRUE(HasNode(bc, DID(1)));
  EXPECT_EQ(GetNode(bc, DID(1))->Address, "10.0.0.1:17939");
  std::map<std::string, Node> all = GetAllNode(bc);
  RemoveNode(bc, DID(1));
  EXPECT_FALSE(HasNode(bc, DID(1)));
  EXPECT_EQ(all.size(), 1u);  // the copy outlives the change
}

TEST(NodeManager, AppendWithCheckStoresOnlyAChangedColumn) {
  // Declared before the chain so that the home outlives it; the registry row written below lands
  // in this home.
  TempHome home;
  chaintest::TestChain bc;
  Node reg = rulestest::Row(DID(1), 0);
  reg.Connectors = std::vector<std::string>{DID(2) + "|5", DID(3) + "|6"};
  ASSERT_FALSE(pkInsert(bc, reg));

  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> column;
    bool stored;
  } cases[] = {
      {"the same column", std::vector<std::string>{DID(2) + "|5", DID(3) + "|6"}, false},
      {"another order", std::vector<std::string>{DID(3) + "|6", DID(2) + "|5"}, true},
      {"one entry fewer", std::vector<std::string>{DID(2) + "|5"}, true},
      {"another height", std::vector<std::string>{DID(2) + "|5", DID(3) + "|7"}, true},
      {"no column", std::nullopt, true},
  };
  for (const Case& c : cases) {
    // A row stored by the previous case would make HasNode true here whatever the check decided.
    RemoveNode(bc, DID(1));
    Node row = reg;
    row.Connectors = c.column;
    // The address is the same in all five cases, so the differing outcomes come from the
    // Connectors column alone, compared with order and heights included.
    row.Address = "10.1.1.1:17939";
    brova::Result<bool> got = AppendNodeWithCheck(bc, row);
    // This tests only that the call succeeded; whether the row was stored is the bool inside, read
    // on the next line.
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.stored) << c.what;
    EXPECT_EQ(HasNode(bc, DID(1)), c.stored) << c.what;
  }
  // A DID the registry does not know is stored, replacing its pending row.
  ASSERT_FALSE(AppendNode(bc, rulestest::Row(DID(4), 1)));
  Node fresh = rulestest::Row(DID(4), 1);
  fresh.Address = "10.2.2.2:17939";
  // Plain AppendNode would have kept the earlier row of DID(4); here the new address wins.
  EXPECT_EQ(AppendNodeWithCheck(bc, fresh), true);
  EXPECT_EQ(GetNode(bc, DID(4))->Address, "10.2.2.2:17939");
}

TEST(NodeManager, AppendWithCheckPassesARegistryErrorOn) {
  chaintest::TestChain bc;
  // With NoDB set the registry lookup goes to the connector, whose error must come back unchanged
  // and leave nothing pending.
  NoDB.store(true);
  bc.connector.call = [](std::string_view, std::string_view) -> brova::Result<std::string> {
    return brova::Fail(brova::Error::New("connector gone"));
  };
  brova::Result<bool> got = AppendNodeWithCheck(bc, rulestest::Row(DID(1), 0));
  bc.connector.call = nullptr;
  // Reset before the first ASSERT, which leaves the test on failure and would otherwise carry NoDB
  // into later tests.
  NoDB.store(false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "connector gone");
  EXPECT_FALSE(HasNode(bc, DID(1)));
}

TEST(NIS_DNS_In, OnlyAListOfNameRecordsAndAText) {
  const std::vector<DN> dns = {Name("alice", DID(1)), Name("bob", DID(2))};
  struct Case {
    const char* what;
    // Both arguments are type-erased, so a wrong type, such as 42 or an empty any, has to yield
    // false instead of a failed cast.
    std::any list, element;
    bool want;
  } cases[] = {
      {"a pending name", dns, std::string("bob"), true},
      {"a name as a view", dns, std::string_view("alice"), true},
      {"a name as a C text", dns, static_cast<const char*>("alice"), true},
      {"another name", dns, std::string("carol"), false},
      {"not a text", dns, 42, false},
      {"a list of texts", std::vector<std::string>{"bob"}, std::string("bob"), false},
      {"one record, not a list", Name("bob", DID(2)), std::string("bob"), false},
      {"nothing", std::any(), std::string("bob"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(NIS_DNS_In(c.list, c.element), c.want) << c.what;
}

}  // namespace
}  // namespace blockchain
