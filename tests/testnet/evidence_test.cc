// Online evidence on four servers writing together: node 2's own row names nodes 1, 3 and 4
// as its connectors, whose co-signatures of the blocks the chain keeps land in node 2's
// evidence file and cell lines; once node 2 is cut from node 3, node 3 goes missing there.
// ctest-timeout: 1800
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "blockchain/ledger/paycheck.h"
#include "brova/base/hex.h"
#include "testnet/test_network.h"
#include "utils/bls.h"

namespace {

using testnet::TestNetwork;
using namespace std::chrono_literals;

// A scaled round is about 7 s.
constexpr auto kRound = 7s;

class FourServers : public TestNetwork {
 protected:
  FourServers() : TestNetwork(4) {}

  // Node i's evidence lines by connector: the heights whose line verifies over the cell
  // message with that connector's DID; lines that do not verify are counted in `bad`.
  std::map<std::string, std::set<uint32_t>> evidenceOf(int i, int& bad) const {
    std::map<std::string, std::set<uint32_t>> out;
    std::istringstream in(testnet::ReadText(home(i) + "/data/evidence.txt"));
    const std::string me = didOf(i);
    bad = 0;
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      uint32_t h = 0;
      std::string hash, oc, sig;
      if (!(f >> h >> hash >> oc >> sig)) {
        ++bad;
        continue;
      }
      auto hb = brova::HexDecode(hash);
      auto sb = brova::HexDecode(sig);
      if (!hb || hb->size() != 32 || !sb) {
        ++bad;
        continue;
      }
      common::Hash blk{};
      std::copy(hb->begin(), hb->end(), blk.begin());
      const common::Hash msg = blockchain::CellMsg(h, me, oc, blk);
      if (utils::VerifyStrofPublic(oc, msg, *sb)) {
        ++bad;
        continue;
      }
      out[oc].insert(h);
    }
    return out;
  }
  // The longest run of consecutive heights in s.
  static size_t longestRun(const std::set<uint32_t>& s) {
    size_t best = 0, run = 0;
    uint32_t prev = 0;
    for (uint32_t h : s) {
      run = run > 0 && h == prev + 1 ? run + 1 : 1;
      best = std::max(best, run);
      prev = h;
    }
    return best;
  }
};

TEST_F(FourServers, ConnectorsCoSignTheCentresBlocksUntilOneIsCutOff) {
  const std::string s1 = shortOf(1), s3 = shortOf(3), s4 = shortOf(4);
  // Node 2's row fills with the three others and they co-sign its blocks.
  const std::string full = R"(_CELL_ H:\d+ +center: 3/3 OCs signed won \S+ \(OCs [^;]*; missing none\))";
  ASSERT_TRUE(awaitLine(2, full, 40 * kRound));
  const uint32_t from = tip(2).height;
  ASSERT_TRUE(waitHeight(from + 10, {2}, 20 * kRound));

  const std::regex fullLine(full);
  std::string last;
  {
    std::istringstream in(logOf(2));
    for (std::string line; std::getline(in, line);) {
      if (std::regex_search(line, fullLine)) last = line;
    }
  }
  for (const std::string& s : {s1, s3, s4}) EXPECT_NE(last.find(s), std::string::npos) << last;
  EXPECT_TRUE(std::regex_search(logOf(2), std::regex(R"(as OC: signed for [1-9]\d* centers)")));
  EXPECT_TRUE(std::regex_search(logOf(2), std::regex(R"(_AUBI_ H:\d+ .* recorded [1-9]\d* won)")));

  int bad = 0;
  const auto ev = evidenceOf(2, bad);
  EXPECT_EQ(bad, 0);
  for (int i : {1, 3, 4}) {
    const auto it = ev.find(didOf(i));
    ASSERT_NE(it, ev.end()) << "no evidence line of node " << i;
    EXPECT_GE(longestRun(it->second), 3u) << "node " << i;
  }

  // Cut from node 3, node 2 writes on with two of its three connectors.
  const size_t at = logOf(2).size();
  partition("2", "3");
  const std::string two = R"(_CELL_ H:\d+ +center: 2/3 OCs signed won \S+ \(OCs [^;]*; missing )" + s3 + R"(\))";
  EXPECT_TRUE(awaitLine(2, two, 15 * kRound, at));
  heal();
}

}  // namespace
