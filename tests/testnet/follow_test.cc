// Three full servers on one chain: the genesis server and two that start without rows of
// their own. The two hold a seed session to the genesis server, take its clock blocks down
// it, register, then hear them along the mesh, and write the same block as it at every
// height, one round after another.
// ctest-timeout: 900
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "testnet/test_network.h"

namespace {

using testnet::TestNetwork;
using namespace std::chrono_literals;

constexpr uint32_t kHeights = 20;

// A node's "_ROW_" lines: height -> (seconds of the day the line was written, block hash).
struct Row {
  double at = 0;
  std::string hash;
};
std::map<uint32_t, Row> Rows(const std::string& log) {
  static const std::regex row(R"( (\d\d):(\d\d):(\d\d\.\d+): .*_ROW_ H:(\d+) .*blk ([0-9a-f]+))");
  std::map<uint32_t, Row> out;
  std::istringstream in(log);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (!std::regex_search(line, m, row)) continue;
    const double at = std::stoi(m[1]) * 3600.0 + std::stoi(m[2]) * 60.0 + std::stod(m[3]);
    out[static_cast<uint32_t>(std::stoul(m[4]))] = Row{at, m[5]};
  }
  return out;
}

// The genesis server starts last: a node without a row dials its seed on its first session
// pass, 3 s after start (scaled), while the genesis server sends its first clock block 2.2 s
// after its own start. Started 1.5 s after the others, it is listening at their dial and its
// first clock block comes down their sessions, so no follower has to fetch a block.
class ThreeServers : public TestNetwork {
 protected:
  ThreeServers() : TestNetwork(3, "1") {}
};

TEST_F(ThreeServers, TwoJoinersFollowTheGenesisServersChain) {
  std::this_thread::sleep_for(1500ms);
  start(1);
  ASSERT_TRUE(waitSameTip(1, {}, 60s));
  for (uint32_t h = 2; h <= kHeights; ++h) ASSERT_TRUE(waitSameTip(h, {}, 30s));

  // One round after another (a scaled round is about 6 s), on every node alike.
  for (int i = 1; i <= nodes(); ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    const std::map<uint32_t, Row> rows = Rows(logOf(i));
    for (uint32_t h = 2; h <= kHeights; ++h) {
      ASSERT_TRUE(rows.count(h) && rows.count(h - 1)) << h;
      double gap = rows.at(h).at - rows.at(h - 1).at;
      if (gap < 0) gap += 24 * 3600;  // past midnight
      EXPECT_GT(gap, 3.0) << "height " << h;
      EXPECT_LT(gap, 10.0) << "height " << h;
    }
  }

  // The genesis server's relay summary, every round (the ORGANIZED part comes once others
  // stand in the worker queue).
  static const std::regex lap(
      R"(_PACE_ sent \d+, replaced \d+, abandoned \d+, waiting \d+ \| _LAP_ H:\d+ open \d+ \|.* SIGNED kept [1-9])");
  std::istringstream in(logOf(1));
  std::string line;
  uint32_t summaries = 0;
  while (std::getline(in, line)) summaries += std::regex_search(line, lap) ? 1 : 0;
  EXPECT_GE(summaries, kHeights - 2) << logOf(1);
}

}  // namespace
