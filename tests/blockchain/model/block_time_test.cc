#include "blockchain/model/block_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

namespace blockchain {
namespace {

class TsShowTest : public testing::Test {
 protected:
  // The node runs in UTC; so do these expectations.
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(TsShowTest, Table) {
  struct Case {
    int64_t ts;
    std::string want;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const Case cases[] = {
      {0, "1970-01-01 00:00:00"},
      {1, "1970-01-01 00:00:01"},
      {1'700'000'000, "2023-11-14 22:13:20"},
      // The largest seconds stamp: its nanoseconds would not fit in 64 bits; the true date.
      {999'999'999'999, "33658-09-27 01:46:39"},
      {-999'999'999'999, "-29719-04-05 22:13:21"},
      // The smallest nanosecond stamps.
      {1'000'000'000'000, "1970-01-01 00:16:40"},
      {-1'000'000'000'000, "1969-12-31 23:43:20"},
      // Nanoseconds: rounding to the nearest second, halves up, also below zero.
      {1'700'000'000'499'999'999, "2023-11-14 22:13:20"},
      {1'700'000'000'500'000'000, "2023-11-14 22:13:21"},
      {-1'000'500'000'000, "1969-12-31 23:43:20"},
      {-1'000'500'000'001, "1969-12-31 23:43:19"},
      // The ends of the 64-bit range.
      {kMax, "2262-04-11 23:47:17"},
      {kMin, "1677-09-21 00:12:43"},
      // Negative seconds.
      {-1, "1969-12-31 23:59:59"},
      {-86'400, "1969-12-31 00:00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(TsShow(c.ts), c.want) << c.ts;
}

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

}  // namespace
}  // namespace blockchain
