// Catching up by block sync on the test network: the genesis server and two followers; a
// follower stopped for five rounds and started again, and a server started thirty heights
// late, each hear a clock block above their tip, sync the missing blocks from the genesis
// server and from then on write the same block as it at every height; the late server within
// three rounds of its start.
// ctest-timeout: 1500
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>

#include "testnet/test_network.h"

namespace {

using testnet::TestNetwork;
using namespace std::chrono_literals;

// A scaled round is about 7 s.
constexpr auto kRound = 7s;

const std::string kGap = R"(handleCB_Height_Gap_Sync: LH_\d+, RH_\d+)";
const std::string kDone =
    R"(_SYNC_ done success from H_(\d+) to H_(\d+), theirs won, communication, in \d+\.\d{3} s)";

// The catching-up node logged the gap after its start (its log up to then is `from` bytes
// long), a sync that moved its tip, and then writes node 1's block at the heights after it.
void ExpectCaughtUp(TestNetwork& net, int node, size_t from) {
  ASSERT_TRUE(net.awaitLine(node, kGap, 120s, from));
  ASSERT_TRUE(net.awaitLine(node, kDone, 120s, from));
  std::smatch m;
  const std::string log = net.logAfter(node, from);
  ASSERT_TRUE(std::regex_search(log, m, std::regex(kDone)));
  const uint32_t from = static_cast<uint32_t>(std::stoul(m[1]));
  const uint32_t to = static_cast<uint32_t>(std::stoul(m[2]));
  EXPECT_LT(from, to);
  // The rows written from then on are node 1's.
  const uint32_t top = net.tip(1).height;
  for (uint32_t h = top + 1; h <= top + 3; ++h) ASSERT_TRUE(net.waitSameTip(h, {1, node}, 60s));
}

// The genesis server starts after the others (see the followers' test), held back here.
class ThreeToSync : public TestNetwork {
 protected:
  ThreeToSync() : TestNetwork(3, "1") {}
};

TEST_F(ThreeToSync, AServerStoppedForFiveRoundsCatchesUp) {
  std::this_thread::sleep_for(1500ms);
  start(1);
  ASSERT_TRUE(waitSameTip(3, {}, 90s));
  stop(3);
  const uint32_t left = tip(1).height;
  ASSERT_TRUE(waitHeight(left + 5, {1, 2}, 5 * kRound + 60s));
  const size_t before = logOf(3).size();
  start(3);
  ExpectCaughtUp(*this, 3, before);
}

class FourToSync : public TestNetwork {
 protected:
  FourToSync() : TestNetwork(4, "1,4") {}
};

TEST_F(FourToSync, AServerStartedThirtyHeightsLateCatchesUp) {
  std::this_thread::sleep_for(1500ms);
  start(1);
  ASSERT_TRUE(waitHeight(30, {1, 2, 3}, 30 * kRound + 120s));
  const uint32_t started = tip(1).height;
  start(4);
  // Node 4 writes the height node 1 is at within three of node 1's rounds after its start.
  uint32_t caught = 0;
  for (const auto end = std::chrono::steady_clock::now() + 10 * kRound;
       caught == 0 && std::chrono::steady_clock::now() < end;) {
    const uint32_t top = tip(1).height;
    if (tip(4).height >= top) {
      caught = top;
    } else {
      std::this_thread::sleep_for(200ms);
    }
  }
  ASSERT_NE(caught, 0u) << "node 4 never reached node 1's tip";
  EXPECT_LE(caught - started, 3u) << "rounds from node 4's start to its first height with node 1";
  ExpectCaughtUp(*this, 4, 0);
}

}  // namespace
