/*
 * Two threads store into one shared AtomicText while two others load from it, and each load must
 * give the empty start or a "peer" text.
 */
#include "blockchain/model/atomic_text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace blockchain {
namespace {

TEST(AtomicText, ConcurrentUse) {
  AtomicText text;
  EXPECT_EQ(text.Load(), "");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &text] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2 == 0) {
          text.Store("peer" + std::to_string(i));
        } else {
          const std::string did = text.Load();  // one read: a writer may store between two
          EXPECT_TRUE(did.starts_with("peer") || did.empty()) << did;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Both writers end with i = 1999, so the last store leaves this text whichever of them makes it.
  EXPECT_EQ(text.Load(), "peer1999");
}

}  // namespace
}  // namespace blockchain
