// Joining the test network: three servers start without a row next to the genesis server.
// Each holds a seed session to it, registers through it, and lets the seed go once its row
// is in; every node's registry then holds the joiners' rows, the joiners enter the worker
// queue, and from then on the four servers write one block per round together; one of them
// stopped for five rounds catches up and signs with them again.
// ctest-timeout: 1500
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "testnet/test_network.h"

namespace {

using testnet::TestNetwork;
using namespace std::chrono_literals;

// A scaled round is about 7 s.
constexpr auto kRound = 7s;

std::string Escaped(std::string_view text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(std::string(text), special, R"(\$&)");
}

class FourServers : public TestNetwork {
 protected:
  FourServers() : TestNetwork(4, "1") {}


  // What node i's registry view prints, asked of the node itself (the view finds the node's
  // key, and in it the node's ports, in its data folder).
  std::string registryOf(int i) const {
    const testutil::ToolRun r =
        exec(i, "cd " + home(i) + " && ZORVANE_HOME=" + home(i) + " ZORVANE_DATA_PATH=" +
                    home(i) + " " + testnet::VimoProgram() + " pkdb");
    EXPECT_TRUE(r.ok()) << r;
    return r.out;
  }

  // Per height, the (block hash, dd count) each node logged in its "_ROW_" lines.
  std::map<uint32_t, std::map<int, std::pair<std::string, int>>> rows() const {
    static const std::regex row(R"(_ROW_ H:(\d+) dd (\d+) \S+ blk ([0-9a-f]+))");
    std::map<uint32_t, std::map<int, std::pair<std::string, int>>> out;
    for (int i = 1; i <= nodes(); ++i) {
      std::istringstream in(logOf(i));
      std::string line;
      std::smatch m;
      while (std::getline(in, line)) {
        if (!std::regex_search(line, m, row)) continue;
        out[static_cast<uint32_t>(std::stoul(m[1]))][i] = {m[3], std::stoi(m[2])};
      }
    }
    return out;
  }

  // The first height of `run` consecutive heights at which all nodes logged one block with
  // a dd count above 1, or 0.
  uint32_t producingTogether(uint32_t run) const {
    uint32_t first = 0, count = 0;
    for (const auto& [h, byNode] : rows()) {
      bool together = static_cast<int>(byNode.size()) == nodes();
      for (const auto& [i, seen] : byNode) {
        together = together && seen.first == byNode.begin()->second.first && seen.second > 1;
      }
      if (together && count > 0 && h == first + count) {
        ++count;
      } else if (together) {
        first = h;
        count = 1;
      } else {
        count = 0;
      }
      if (count >= run) return first;
    }
    return 0;
  }
};

TEST_F(FourServers, JoinersRegisterAndThenProduceTogether) {
  std::this_thread::sleep_for(1500ms);
  start(1);
  const std::string genesis = shortOf(1);
  ASSERT_FALSE(genesis.empty());
  for (int i = 2; i <= 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(awaitLine(i, Escaped("maintainSeedSessions: holding a session to seed 198.18.0.1 (" +
                                     didOf(1) + ")"),
                          60s));
    EXPECT_TRUE(awaitLine(i, Escaped("registerFillTo: REGISTRATION (fill 1/8) sent to " + genesis +
                                     " (forwarded to the organizers)"),
                          60s));
    EXPECT_TRUE(awaitLine(1, Escaped("_REG_ recv " + shortOf(i) + " at H:") + R"(\d+ willOrganize=true)",
                          60s));
    EXPECT_TRUE(awaitLine(i, Escaped("maintainSeedSessions: 1 seed session(s) released (home)"),
                          6 * kRound));
  }
  // Every node's registry holds each joiner's row with its address.
  for (int j = 1; j <= 4; ++j) {
    const std::string view = registryOf(j);
    for (int i = 2; i <= 4; ++i) {
      EXPECT_NE(view.find("198.18.0." + std::to_string(i) + ":17939"), std::string::npos)
          << "node " << j << " lacks node " << i << "'s row:\n"
          << view;
    }
  }
  // About 13 heights later the joiners stand in the worker queue; then 20 heights in a row
  // are written by the four together.
  const auto end = std::chrono::steady_clock::now() + 60 * kRound;
  uint32_t from = 0;
  while ((from = producingTogether(20)) == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(2s);
  }
  ASSERT_NE(from, 0u) << "no 20 heights written by the four together";
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(awaitLine(i, R"(_DDSIG_ H:\d+ colleague \S+ kept)", 10s));
    EXPECT_TRUE(awaitLine(i, R"(_DDC_ H:\d+ carried ([2-9]|\d\d+)/([2-9]|\d\d+) organizer proofs)", 10s));
    EXPECT_TRUE(awaitLine(i, R"(_HELLO_ H:\d+ taken [1-9])", 10s));
    EXPECT_TRUE(awaitLine(i, R"(_ORGG_ H:\d+ adopted 1 )", 10s));
    EXPECT_TRUE(awaitLine(i, R"(_LAP_ H:\d+ open \d+ \|.* SIGNED kept \d+ sends [1-9])", 10s));
  }

  // A worker-queue member stopped for five rounds catches up, and signs with the others again.
  stop(4);
  const uint32_t left = tip(1).height;
  ASSERT_TRUE(waitHeight(left + 5, {1, 2, 3}, 5 * kRound + 60s));
  const size_t before = logOf(4).size();
  start(4);
  // It catches up from one of its own connectors first.
  const std::string rejoined = "_REJOIN_ H:\\d+ synced from connector (" + Escaped(shortOf(1)) +
                               "|" + Escaped(shortOf(2)) + "|" + Escaped(shortOf(3)) + ")";
  EXPECT_TRUE(awaitLine(4, rejoined, 120s, before));
  EXPECT_TRUE(awaitLine(4, R"(_SYNC_ done success from H_\d+ to H_\d+, theirs won)", 120s, before));
  {
    const std::string after = logAfter(4, before);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(after, m, std::regex(rejoined)));
    EXPECT_NE(after.find("_SYNC_ done success from H_", m.position(0)), std::string::npos);
  }
  EXPECT_TRUE(awaitLine(4, R"(_DDSIG_ H:\d+ colleague \S+ kept)", 30 * kRound, before));
}

}  // namespace
