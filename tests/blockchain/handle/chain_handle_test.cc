/*
 * Checks the state of a freshly built chain handle, its node manager under four threads, and which
 * listener and remote a BlockChain keeps. NoDB and Phone are flags of the whole process rather
 * than of one chain, so a test that sets them must also put them back.
 */
#include "blockchain/handle/chain_handle.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "../test_chain.h"

namespace blockchain {
namespace {

TEST(ChainHandle, CreatedEmpty) {
  chaintest::TestChain chain;
  ASSERT_NE(chain.nodeManager, nullptr);
  ASSERT_NE(chain.dnPoolManager, nullptr);
  ASSERT_NE(chain.txManager, nullptr);
  EXPECT_EQ(chain.latestBlock, nullptr);
  EXPECT_TRUE(chain.WorkerQueue.empty());
  EXPECT_FALSE(chain.writing.load());
  EXPECT_EQ(chain.nodeManager->Size(), 0u);

  Node row;
  row.ID = "did";
  chain.nodeManager->Put(row);
  EXPECT_TRUE(chain.nodeManager->Get("did").has_value());
  chain.nodeManager->Remove("did");
  chain.nodeManager->Remove("unknown");
  EXPECT_FALSE(chain.nodeManager->Get("did").has_value());

  EXPECT_EQ(errClientWrite().Message(), "a DB-less client executes no write function");
  EXPECT_FALSE(NoDB.load());
  EXPECT_FALSE(Phone.load());
  SetDBlessPhone();
  EXPECT_TRUE(NoDB.load());
  EXPECT_TRUE(Phone.load());
  // Both flags outlive this test's chain. Left set, they would make a later BlockChain built
  // without a remote in this process abort, as the death test below shows.
  NoDB.store(false);
  Phone.store(false);
}

TEST(ChainHandle, NodeManagerUnderConcurrentUse) {
  chaintest::TestChain chain;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        Node row;
        row.ID = std::to_string(t) + ":" + std::to_string(i);
        chain.nodeManager->Put(row);
        if (i % 2 == 0) chain.nodeManager->Remove(row.ID);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each thread puts 500 distinct IDs and removes those with an even i, so 250 stay per thread and
  // 1000 in all.
  EXPECT_EQ(chain.nodeManager->Size(), 4u * 250u);
}

TEST(ChainHandle, KeepsTheListenerAndRemoteItIsGiven) {
  chaintest::Listener listener;
  chaintest::Remote remote;
  BlockChain full(listener);
  EXPECT_EQ(&full.listener, &listener);
  EXPECT_EQ(full.remote, nullptr);
  BlockChain client(listener, &remote);
  EXPECT_EQ(client.remote, &remote);
}

TEST(ChainHandleDeathTest, ANodeWithoutADatabaseNeedsARemote) {
  // The statement runs in a child process, so the flags it sets do not reach the parent.
  EXPECT_DEATH(
      {
        chaintest::Listener listener;
        SetDBlessPhone();
        BlockChain bc(listener);
      },
      "a node without a chain database needs a RemoteChain");
}

}  // namespace
}  // namespace blockchain
