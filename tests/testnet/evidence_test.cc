// Online evidence on four servers writing together: each server's own row names the three
// others as its connectors, whose co-signatures of the blocks the chain keeps land in node 2's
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
    std::istringstream in(testnet::ReadText(dataPath(i, "evidence.txt")));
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

// Node i's cell lines of heights above `above`: height → the signers' and the missing
// connectors' short forms, and the size of the column.
struct Cell {
  std::string signers, missing;
  int column = 0;
};
std::map<uint32_t, Cell> CellLines(const std::string& log, uint32_t above = 0) {
  static const std::regex line(
      R"(_CELL_ H:(\d+) +center: (\d+)/(\d+) OCs signed won \S+ \(OCs ([^;]*); missing ([^)]*)\))");
  std::map<uint32_t, Cell> out;
  std::istringstream in(log);
  std::smatch m;
  for (std::string l; std::getline(in, l);) {
    if (!std::regex_search(l, m, line)) continue;
    const auto h = static_cast<uint32_t>(std::stoul(m[1]));
    if (h > above) out[h] = {m[4], m[5], std::stoi(m[3])};
  }
  return out;
}

TEST_F(FourServers, ConnectorsCoSignTheCentresBlocksUntilOneIsCutOff) {
  // Each server's row fills with the three others, which co-sign its blocks as they forward
  // them: node 2's cell line comes to read 3/3.
  const int c = 2;
  const auto end = std::chrono::steady_clock::now() + 40 * kRound;
  bool all = false;
  while (!all && std::chrono::steady_clock::now() < end) {
    for (const auto& [h, cell] : CellLines(logOf(c))) {
      all = all || (cell.column == 3 && cell.missing == "none");
    }
    if (!all) std::this_thread::sleep_for(2s);
  }
  ASSERT_TRUE(all) << "node 2's cell line never read 3/3";
  const uint32_t from = tip(c).height;
  ASSERT_TRUE(waitHeight(from + 10, {c}, 20 * kRound));
  std::vector<int> others;
  for (int i = 1; i <= 4; ++i) {
    if (i != c) others.push_back(i);
  }
  std::set<std::string> shorts;
  for (int i : others) shorts.insert(shortOf(i));

  // Node c's column is the three others, and its signers are among them.
  for (const auto& [h, cell] : CellLines(logOf(c), from)) EXPECT_EQ(cell.column, 3) << "H_" << h;
  for (const auto& [h, cell] : CellLines(logOf(c))) {
    std::istringstream in(cell.signers);
    for (std::string s; in >> s;) {
      if (s == "none") continue;
      EXPECT_TRUE(shorts.contains(s)) << s << " at H_" << h;
    }
  }
  EXPECT_TRUE(std::regex_search(logOf(c), std::regex(R"(as OC: signed for [1-9]\d* centers)")));
  EXPECT_TRUE(std::regex_search(logOf(c), std::regex(R"(_AUBI_ H:\d+ .* recorded [1-9]\d* won)")));

  // Every evidence line verifies over the cell message with its connector's DID, and each of
  // the three has lines.
  int bad = 0;
  const auto ev = evidenceOf(c, bad);
  EXPECT_EQ(bad, 0);
  for (int i : others) {
    const auto it = ev.find(didOf(i));
    ASSERT_NE(it, ev.end()) << "no evidence line of node " << i << " at node " << c;
    EXPECT_GE(longestRun(it->second), 3u) << "node " << i << "'s lines at node " << c;
  }
  EXPECT_EQ(ev.size(), others.size());

  // Cut from one of its connectors, the centre names it missing at every height a round
  // after the cut.
  const int cut = 3;
  partition(std::to_string(c), std::to_string(cut));
  const uint32_t cutAt = tip(c).height + 1;
  ASSERT_TRUE(waitHeight(cutAt + 6, {c}, 20 * kRound));
  const auto after = CellLines(logOf(c), cutAt);
  EXPECT_FALSE(after.empty());
  for (const auto& [h, cell] : after) {
    EXPECT_EQ(cell.signers.find(shortOf(cut)), std::string::npos) << "H_" << h;
    EXPECT_NE(cell.missing.find(shortOf(cut)), std::string::npos) << "H_" << h;
  }
  heal();
}

}  // namespace
