/*
 * Pins the stamp arithmetic, the passive header builder, the choice of a transaction's requester,
 * and the shared peer values under concurrent threads. A stamp carries no unit of its own: its
 * size decides, with seconds below 1'000'000'000'000 in magnitude and nanoseconds from there on,
 * for both signs. The stamp tests walk tables of input and expected result, so a new edge case is
 * one more row. PeerTip and PeerDID are shared by the whole test program and keep what the last
 * test stored.
 */
#include "blockchain/model/hooks.h"
#include "blockchain/model/records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

namespace blockchain {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// A seconds stamp gains whole seconds and drops the rest: 1'999 ms adds 1. A nanoseconds stamp
// gains ms times 1'000'000. The unit is read from the input, so 999'999'999'999 plus 60'000 ms is
// still counted in seconds although the sum crosses the limit.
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
  // int64_t ends at 9'223'372'036'854'775'807, so 9'223'372'036 is the last second whose
  // nanoseconds fit. Larger seconds stamps clamp to the end of the range on their own side.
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
  // Once the four given fields are cleared, the copy must equal a default header, which catches a
  // builder that sets anything else.
  BlockHeader rest = h;
  rest.Height = 0;
  rest.Timestamp = 0;
  rest.PrevHash = {};
  rest.NodeID.clear();
  EXPECT_EQ(rest, BlockHeader{});
}

TEST(Parties, SignerAndTheRequesterAsWritten) {
  TX tx;
  tx.From = "alice";
  tx.To = "bob";
  EXPECT_EQ(TXSigner(tx), "alice");
  EXPECT_EQ(AsWritten(3, tx), "alice");
  tx.From.clear();
  EXPECT_EQ(TXSigner(tx), "bob");
  EXPECT_EQ(AsWritten(3, tx), "bob");
}

// Threads 0 and 2 write while 1 and 3 read. A reader may run before the first store, hence empty
// text is accepted, but a half-written one is not.
TEST(AtomicText, ConcurrentUse) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2 == 0) {
          PeerTip.store(static_cast<uint32_t>(i));
          PeerDID.Store("peer" + std::to_string(i));
        } else {
          const std::string did = PeerDID.Load();  // one read: a writer may store between two
          EXPECT_TRUE(did.starts_with("peer") || did.empty()) << did;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // After the joins no store is still running, and both writers end at i = 1999.
  EXPECT_LT(PeerTip.load(), 2000u);
  EXPECT_TRUE(PeerDID.Load().starts_with("peer"));
}

}  // namespace
}  // namespace blockchain
