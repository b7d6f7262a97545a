// A partition of the test network heals into one chain: four servers writing together are
// cut into two halves of two for ten rounds, both halves go on writing, and after the heal
// the servers of the losing half judge the split and sync towards the other branch, so that
// all four write one block per height again; a second cut heals as well.
// ctest-timeout: 2400
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testnet/test_network.h"

namespace {

using testnet::TestNetwork;
using namespace std::chrono_literals;

// A scaled round is about 7 s.
constexpr auto kRound = 7s;

class Partition : public TestNetwork {
 protected:
  Partition() : TestNetwork(4, "1") {}

  // Per height, the block hash of the last "_ROW_" line each node logged for it, and its dd
  // count.
  std::map<uint32_t, std::map<int, std::pair<std::string, int>>> rows() const {
    static const std::regex row(R"(_ROW_ H:(\d+) dd (\d+) \S+ blk ([0-9a-f]+))");
    std::map<uint32_t, std::map<int, std::pair<std::string, int>>> out;
    for (int i = 1; i <= nodes(); ++i) {
      std::istringstream in(logOf(i));
      std::string line;
      std::smatch m;
      while (std::getline(in, line)) {
        if (std::regex_search(line, m, row)) {
          out[static_cast<uint32_t>(std::stoul(m[1]))][i] = {m[3], std::stoi(m[2])};
        }
      }
    }
    return out;
  }

  // The first of `run` consecutive heights from `from` (at least 1) on at which all four
  // logged one hash (and, with `signed_`, a dd count above 1); 0 when there are none.
  uint32_t together(uint32_t run, uint32_t from, bool signed_ = false) const {
    uint32_t first = 0, count = 0;
    for (const auto& [h, byNode] : rows()) {
      if (h < std::max(from, 1u)) continue;
      bool same = static_cast<int>(byNode.size()) == nodes();
      for (const auto& [i, seen] : byNode) {
        same = same && seen.first == byNode.begin()->second.first && (!signed_ || seen.second > 1);
      }
      if (same && count > 0 && h == first + count) {
        ++count;
      } else if (same) {
        first = h;
        count = 1;
      } else {
        count = 0;
      }
      if (count >= run) return first;
    }
    return 0;
  }

  uint32_t awaitTogether(uint32_t run, uint32_t from, std::chrono::seconds limit,
                         bool signed_ = false) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    uint32_t at = 0;
    while ((at = together(run, from, signed_)) == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(2s);
    }
    return at;
  }

  // Per height, the hash of the last "_ROW_" line of each node.
  std::map<uint32_t, std::map<int, std::string>> hashes() const {
    std::map<uint32_t, std::map<int, std::string>> out;
    for (const auto& [h, byNode] : rows()) {
      for (const auto& [i, seen] : byNode) out[h][i] = seen.first;
    }
    return out;
  }

  std::string contestsOf(int i) const { return testnet::ReadText(home(i) + "/data/contests.txt"); }

  // One cut of ten rounds and its heal; the halves wrote different blocks at some height, and
  // a server of the losing half took the other branch by judgement.
  void CutAndHeal() {
    const uint32_t cutAt = tip(1).height;
    std::map<int, size_t> before, contestsBefore;
    for (int i = 1; i <= 4; ++i) {
      before[i] = logOf(i).size();
      contestsBefore[i] = contestsOf(i).size();
    }
    partition("1,3", "2,4");
    std::this_thread::sleep_for(10 * kRound);
    // The first height above the cut at which the halves wrote different blocks.
    uint32_t split = 0;
    std::map<int, std::string> cut;
    for (const auto& [h, byNode] : hashes()) {
      if (h <= cutAt || byNode.size() < 4 || byNode.at(1) == byNode.at(2)) continue;
      split = h;
      cut = byNode;
      break;
    }
    ASSERT_NE(split, 0u) << "the halves wrote one chain while cut";
    const uint32_t healedAt = std::max(tip(1).height, tip(2).height);
    heal();
    const uint32_t from = awaitTogether(10, healedAt + 1, 25 * kRound);
    ASSERT_NE(from, 0u) << "no ten heights written together after the heal";

    // The losing half is the one whose block at the split is not the one all four hold now.
    const std::string kept = hashes().at(split).at(1);
    ASSERT_TRUE(cut.at(1) == kept || cut.at(2) == kept)
        << "at H_" << split << " the chain holds neither half's block";
    const std::vector<int> losers = cut.at(1) == kept ? std::vector<int>{2, 4}
                                                      : std::vector<int>{1, 3};
    static const std::regex switched(R"(_EVIDENCE_ H:\d+ [^\n]*→ theirs \(switch\))");
    static const std::regex synced(
        R"(_SYNC_ done success from H_\d+ to H_\d+, theirs won, communication)");
    std::string seen;
    bool followed = false;
    for (int i : losers) {
      const std::string log = logAfter(i, before[i]);
      const std::string all = contestsOf(i);
      const std::string contests = all.substr(std::min(contestsBefore[i], all.size()));
      const bool e = std::regex_search(log, switched);
      const bool s = std::regex_search(log, synced);
      // The split lies ten rounds below the tip: taking theirs there is a contest.
      const bool c = contests.find("CONTEST ") != std::string::npos &&
                     contests.find("| won theirs (switch)") != std::string::npos;
      seen += " node " + std::to_string(i) + ": evidence " + std::to_string(e) + " synced " +
              std::to_string(s) + " contest " + std::to_string(c) + ";";
      followed = followed || (e && s && c);
    }
    EXPECT_TRUE(followed) << "no server of the losing half judged the split, switched to the "
                             "other branch and recorded the contest:"
                          << seen;
  }
};

TEST_F(Partition, TwoHalvesHealIntoOneChainTwice) {
  std::this_thread::sleep_for(1500ms);
  start(1);
  ASSERT_NE(awaitTogether(20, 1, 80 * kRound, /*signed_=*/true), 0u)
      << "the four never wrote together";
  ASSERT_NO_FATAL_FAILURE(CutAndHeal());
  ASSERT_NO_FATAL_FAILURE(CutAndHeal());
}

}  // namespace
