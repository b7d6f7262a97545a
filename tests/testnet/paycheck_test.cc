// The owner's records and a paycheck end to end on four servers of the test network, node 1
// the genesis: every node's latest.txt follows its tip and its log has a _WRITE_ line for
// every block it appends; node 2's claim falls due on the short day, lands in a block every
// node applies, and shows in node 2's log, income file, wallet and evidence file.
// ctest-timeout: 1800
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "testnet/test_network.h"

namespace {

using testnet::TestNetwork;
using namespace std::chrono_literals;

// A scaled round is about 7 s; blocks follow every 6 s.
constexpr auto kRound = 7s;

class FourServers : public TestNetwork {
 protected:
  FourServers() : TestNetwork(4) {}

  // Height -> how many lines of the pattern (its first group the height) node i's log holds.
  std::map<uint32_t, int> countBy(int i, const std::regex& pattern) const {
    std::map<uint32_t, int> out;
    std::istringstream in(logOf(i));
    std::smatch m;
    for (std::string l; std::getline(in, l);) {
      if (std::regex_search(l, m, pattern)) ++out[static_cast<uint32_t>(std::stoul(m[1]))];
    }
    return out;
  }
  // The first match of the pattern in node i's log, waiting up to `limit`.
  std::optional<std::smatch> awaitLine(int i, const std::regex& pattern, std::chrono::seconds limit,
                                       std::string* text) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      *text = logOf(i);
      std::smatch m;
      if (std::regex_search(*text, m, pattern)) return m;
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(2s);
    }
  }
};

TEST_F(FourServers, LatestAndWriteLinesFollowEveryAppendedBlock) {
  ASSERT_TRUE(waitHeight(10, {}, 40 * kRound));
  static const std::regex latest(R"(^H_(\d+)  \d{4}/\d\d/\d\d \d\d:\d\d:\d\d  (Sig|Type \d+) by \S+\n$)");
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    // The tip may move between the two reads: the file names it once both agree.
    bool named = false;
    std::string text;
    for (int tries = 0; tries < 20 && !named; ++tries) {
      const uint32_t before = tip(i).height;
      text = testnet::ReadText(dataPath(i, "latest.txt"));
      const uint32_t after = tip(i).height;
      std::smatch m;
      named = before == after && std::regex_match(text, m, latest) &&
              std::stoul(m[1]) == before;
      if (!named) std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(named) << text;
    // Every appended block has its _ROW_ line and as many _WRITE_ lines.
    const uint32_t top = tip(i).height;
    const auto rows = countBy(i, std::regex(R"(_ROW_ H:(\d+) )"));
    const auto writes = countBy(i, std::regex(R"(_WRITE_ H:(\d+) +stamp \d\d:\d\d:\d\d\.\d{3}  written \d\d:\d\d:\d\d\.\d{3}  [+-]\d+\.\d{3} s)"));
    int compared = 0;
    for (const auto& [h, n] : rows) {
      // The last one's line may still be on its way; the genesis block's fixed stamp lies far
      // outside the window of the line.
      if (h >= top || h == 0) continue;
      const auto w = writes.find(h);
      EXPECT_EQ(w == writes.end() ? 0 : w->second, n) << "H_" << h;
      ++compared;
    }
    EXPECT_GE(compared, 5);
  }
}

TEST_F(FourServers, NodeTwosPaycheckLandsAndEveryNodeAppliesIt) {
  const int c = 2;
  const std::string did = didOf(c);
  std::string text;
  // The claim: a cell line for it, then the claim line.
  static const std::regex claim(
      R"(_PAY_ H:(\d+) claim of (\d+)\.(\d{8}) for H_(\d+)\.\.H_(\d+) \(cell (\d+) heights, (\d+) runs, (\d+) proved\))");
  const auto made = awaitLine(c, claim, 200 * 6s, &text);
  ASSERT_TRUE(made) << "no claim within 200 heights";
  const std::string amount = (*made)[2].str() + "." + (*made)[3].str();
  const int64_t units = std::stoll((*made)[2]) * 100'000'000 + std::stoll((*made)[3]);
  const size_t at = text.find((*made)[0].str());
  EXPECT_NE(text.rfind("_CELL_ claim", at), std::string::npos) << "no _CELL_ claim line before it";
  const std::map<std::string, int64_t> before = wallets(c);

  // Landed: node 2 says so and every node's ledger applied it.
  static const std::regex landed(R"(_PAY_ H:\d+ paycheck through H_(\d+) landed)");
  const auto done = awaitLine(c, landed, 40 * kRound, &text);
  ASSERT_TRUE(done) << "the claim did not land";
  const uint32_t through = static_cast<uint32_t>(std::stoul((*done)[1]));
  const std::regex paid("_PAY_ H:\\d+ paid " + did.substr(0, 8) + " " + amount + " for H_\\d+\\.\\.H_" +
                        std::to_string(through) + " ");
  for (int i = 1; i <= 4; ++i) {
    std::string log;
    EXPECT_TRUE(awaitLine(i, paid, 10 * kRound, &log)) << "node " << i << " has no pay line";
  }

  // The income line, the wallet and the evidence file.
  const std::regex income("  PAYCHECK  \\+" + amount + " through H_" + std::to_string(through) +
                          "  balance -?\\d+\\.\\d{8}\n");
  EXPECT_TRUE(std::regex_search(testnet::ReadText(dataPath(c, "income.txt")), income))
      << testnet::ReadText(dataPath(c, "income.txt"));
  const std::map<std::string, int64_t> after = wallets(c);
  ASSERT_TRUE(before.contains(shortOf(c)) && after.contains(shortOf(c)));
  EXPECT_GE(after.at(shortOf(c)) - before.at(shortOf(c)), units);
  for (int i = 1; i <= 4; ++i) {
    if (i == c || !before.contains(shortOf(i)) || !after.contains(shortOf(i))) continue;
    EXPECT_GE(after.at(shortOf(i)), before.at(shortOf(i))) << "connector " << i;
  }
  std::istringstream ev(testnet::ReadText(dataPath(c, "evidence.txt")));
  for (std::string line; std::getline(ev, line);) {
    EXPECT_GT(std::stoul(line.substr(0, line.find(' '))), through) << line;
  }
}

}  // namespace
