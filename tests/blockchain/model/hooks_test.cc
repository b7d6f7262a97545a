#include "blockchain/model/hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

namespace blockchain {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Stamps, TsAddMs) {
  struct Case {
    int64_t ts, ms, want;
  };
  const Case cases[] = {
      {1'700'000'000, 60'000, 1'700'000'060},  // seconds
      {999'999'999'999, 60'000, 1'000'000'000'059},
      {-999'999'999'999, 1'999, -999'999'999'998},
      {1'000'000'000'000, 60'000, 1'060'000'000'000},  // nanoseconds
      {1'700'000'000'000'000'000, 1, 1'700'000'000'001'000'000},
      {0, 500, 0},  // under a second is lost in a seconds stamp
      {-1'000'000'000'000, -1, -1'000'001'000'000},
      {kMax - 10, 60'000, kMax},  // saturates instead of wrapping
      {kMin + 10, -60'000, kMin},
      {2'000'000'000'000, kMax, kMax},
  };
  for (const Case& c : cases) EXPECT_EQ(TsAddMs(c.ts, c.ms), c.want) << c.ts << " + " << c.ms;
}

TEST(Stamps, TsNs) {
  struct Case {
    int64_t stamp, want;
  };
  const Case cases[] = {
      {0, 0},
      {1'700'000'000, 1'700'000'000'000'000'000},
      {-1, -1'000'000'000},
      {9'223'372'036, 9'223'372'036'000'000'000},
      {9'223'372'037, kMax},  // its nanoseconds do not fit
      {999'999'999'999, kMax},
      {-999'999'999'999, kMin},
      {1'000'000'000'000, 1'000'000'000'000},  // already nanoseconds
      {-1'000'000'000'000, -1'000'000'000'000},
      {kMax, kMax},
  };
  for (const Case& c : cases) EXPECT_EQ(TsNs(c.stamp), c.want) << c.stamp;
}

TEST(Headers, PassiveHeader) {
  common::Hash prev{};
  prev.fill(7);
  const BlockHeader h = PassiveHeader(5, 99, prev, "centre");
  EXPECT_EQ(h.Type, 0u);
  EXPECT_TRUE(h.IsPassive());
  EXPECT_EQ(h.Height, 5u);
  EXPECT_EQ(h.Timestamp, 99);
  EXPECT_EQ(h.PrevHash, prev);
  EXPECT_EQ(h.NodeID, "centre");
  BlockHeader rest = h;
  rest.Height = 0;
  rest.Timestamp = 0;
  rest.PrevHash = {};
  rest.NodeID.clear();
  EXPECT_EQ(rest, BlockHeader{});
}

TEST(Parties, SignerAndRequester) {
  TX tx;
  tx.From = "alice";
  tx.To = "bob";
  EXPECT_EQ(TXSigner(tx), "alice");
  EXPECT_EQ(RequesterAt(3, tx), "alice");
  tx.From.clear();
  EXPECT_EQ(TXSigner(tx), "bob");
  EXPECT_EQ(RequesterAt(3, tx), "bob");

  requesterAtFn.Set([](uint32_t h, const TX& t) { return TXSigner(t) + "@" + std::to_string(h); });
  EXPECT_EQ(RequesterAt(3, tx), "bob@3");
  requesterAtFn.Clear();
  EXPECT_EQ(RequesterAt(3, tx), "bob");
}

TEST(Hooks, SetClearAndCallWhileReplaced) {
  EXPECT_FALSE(OnRowChanged.IsSet());
  std::vector<std::string> seen;
  OnRowChanged.Set([&](const std::string& did) { seen.push_back(did); });
  ASSERT_TRUE(OnRowChanged.IsSet());
  auto fn = OnRowChanged.Get();
  OnRowChanged.Clear();
  EXPECT_FALSE(OnRowChanged.IsSet());
  (*fn)("a");  // the function taken before the change stays callable
  EXPECT_EQ(seen, std::vector<std::string>{"a"});

  // A hook may change hooks while it runs.
  OnPop.Set([](const BlockPtr&) { OnPop.Clear(); });
  (*OnPop.Get())(nullptr);
  EXPECT_FALSE(OnPop.IsSet());
}

TEST(Hooks, ConcurrentUse) {
  std::atomic<int> calls{0};
  // Set before the readers start, so that they always find a hook whatever the scheduling.
  FetchBlock.Set([&](uint32_t) {
    calls++;
    return BlockPtr();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2 == 0) {
          FetchBlock.Set([&](uint32_t) {
            calls++;
            return BlockPtr();
          });
          PeerTip.store(static_cast<uint32_t>(i));
          PeerDID.Store("peer" + std::to_string(i));
        } else if (auto fn = FetchBlock.Get()) {
          (*fn)(1);
          const std::string did = PeerDID.Load();  // one read: a writer may store between two
          EXPECT_TRUE(did.starts_with("peer") || did.empty()) << did;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  FetchBlock.Clear();
  EXPECT_GT(calls.load(), 0);
  EXPECT_LT(PeerTip.load(), 2000u);
}

}  // namespace
}  // namespace blockchain
