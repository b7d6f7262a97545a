// A refused synced block on the test network: three servers write together; node 3 is
// stopped, and some rounds later node 1's stored block above node 3's tip is replaced by a
// copy whose payload records a wrong hash (header and signature unchanged, so the block hash
// stays the network's). Node 3, cut off from node 2, syncs from node 1, refuses that block,
// records and reports it, and hands its alarm to node 1, which finds its own block failing
// its payload check, records the report and cuts its chain below it. Healed, all three write
// one chain again.
// ctest-timeout: 1500
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "blockchain/chain/chain_load.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/store/block_read.h"
#include "blockchain/store/block_store.h"
#include "blockchain/test_chain.h"
#include "brova/base/hex.h"
#include "pellan/program_setup.h"
#include "testing/child_process.h"
#include "testnet/test_network.h"

namespace {

using testnet::TestNetwork;
using namespace std::chrono_literals;

// A scaled round is about 7 s.
constexpr auto kRound = 7s;

// On a stopped node's chain (ZORVANE_HOME and ZORVANE_DATA_PATH name its home): the first
// block from the given height up that carries a payload is stored again with its payload's
// recorded hash changed, and the self-review's record is set to a checkpoint at the tip.
// Prints "corrupted H HASHHEX TIP". Args: the height.
VIMO_CHILD(corrupt_payload) {
  pellan::SetUpProgram();
  if (args.size() != 1) return 2;
  const uint32_t from = static_cast<uint32_t>(std::stoul(args[0]));
  blockchain::chaintest::TestChain chain;
  brova::Result<blockchain::BlockPtr> latest = blockchain::LoadBlock(chain);
  if (!latest || !*latest) {
    std::cerr << "no chain to load\n";
    return 1;
  }
  const uint32_t tip = (**latest).Head().Height;
  for (uint32_t h = from; h < tip; ++h) {
    blockchain::BlockPtr b = blockchain::Read_Height(chain, h);
    if (!b || !b->Payload) continue;
    const common::Hash hash = blockchain::BlockHash(*b);
    b->Payload->Hash[0] ^= 1;
    if (brova::Error err = blockchain::blockPut(chain, h, blockchain::BlockToBytes(b.get()))) {
      std::cerr << "storing H_" << h << ": " << err.Message() << "\n";
      return 1;
    }
    std::ofstream(std::string(std::getenv("ZORVANE_HOME")) + "/selfreview.json", std::ios::trunc)
        << "{\"v\":2,\"checkpoint\":" << tip << ",\"next_review\":" << tip + 1000 << "}";
    std::cout << "corrupted " << h << " " << brova::HexEncode(brova::ByteView(hash.data(), hash.size()))
              << " " << tip << std::endl;
    return 0;
  }
  std::cerr << "no block with a payload from H_" << from << " below H_" << tip << "\n";
  return 1;
}

class ThreeRefusing : public TestNetwork {
 protected:
  ThreeRefusing() : TestNetwork(3) {}

  // Per height, the block hash of the last "_ROW_" line node i logged for it.
  std::map<uint32_t, std::string> rowHashes(int i) const {
    static const std::regex row(R"(_ROW_ H:(\d+) dd \d+ \S+ blk ([0-9a-f]+))");
    std::map<uint32_t, std::string> out;
    std::istringstream in(logOf(i));
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
      if (std::regex_search(line, m, row)) out[static_cast<uint32_t>(std::stoul(m[1]))] = m[2];
    }
    return out;
  }
  std::string contests(int i) const { return testnet::ReadText(home(i) + "/data/contests.txt"); }
  // Node i's own view of its block at h.
  std::string blockView(int i, uint32_t h) const {
    const testutil::ToolRun r = exec(i, "cd " + home(i) + " && ZORVANE_HOME=" + home(i) +
                                            " ZORVANE_DATA_PATH=" + home(i) + " " +
                                            testnet::VimoProgram() + " b -index " +
                                            std::to_string(h));
    EXPECT_TRUE(r.ok()) << r;
    return r.out;
  }
};

TEST_F(ThreeRefusing, ARefusedBlockIsReportedAndItsSourceCutsIt) {
  ASSERT_TRUE(waitHeight(4, {}, 12 * kRound + 120s));
  stop(3);
  const uint32_t t = tip(3).height;
  ASSERT_TRUE(waitHeight(t + 5, {1, 2}, 8 * kRound + 60s));
  stop(1);

  testutil::ChildOptions onHome;
  onHome.env = {{"ZORVANE_HOME", home(1)}, {"ZORVANE_DATA_PATH", home(1) + "/data"}};
  testutil::ChildProcess corrupt("corrupt_payload", {std::to_string(t + 2)}, onHome);
  ASSERT_EQ(corrupt.Wait(), 0) << corrupt.Output();
  std::smatch m;
  const std::string out = corrupt.Output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(corrupted (\d+) ([0-9a-f]{64}) (\d+))")))
      << out;
  const uint32_t h = static_cast<uint32_t>(std::stoul(m[1]));
  const std::string hashHex = m[2];
  std::cout << "node 3 stopped at H_" << t << "; node 1's block at H_" << h << " corrupted\n";

  const size_t before1 = logOf(1).size();
  start(1);
  partition("2", "3");
  const size_t before3 = logOf(3).size();
  start(3);

  const std::string hs = std::to_string(h);
  ASSERT_TRUE(awaitLine(3, "sync block rejected at H_" + hs + ": VerifySyncedBlock: payload hash mismatch",
                        20 * kRound, before3));
  const std::string reported = "_REFUSED_ H:" + hs + " block " + hashHex.substr(0, 8) +
                               R"( by \S+ refused \(.*\): recorded, sent to ([0-9]+) OCs)";
  ASSERT_TRUE(awaitLine(3, reported, 30s, before3));
  {
    const std::string log = testnet::ReadText(logPath(3)).substr(before3);
    ASSERT_TRUE(std::regex_search(log, m, std::regex(reported)));
    EXPECT_GE(std::stoi(m[1]), 1) << m[0];
  }
  EXPECT_TRUE(awaitLine(3, "_ALARM_ direct H:" + hs + " on ", 30s, before3));
  EXPECT_NE(contests(3).find(" H " + hs + " parent "), std::string::npos) << contests(3);
  EXPECT_TRUE(contests(3).starts_with("REFUSED ") || contests(3).find("\nREFUSED ") != std::string::npos)
      << contests(3);

  // Node 1, a worker-queue member among node 3's connectors, records the report and cuts.
  const std::string cut = "_ALARM_ IN H:" + hs + " from " + shortOf(3) + ": our chain's " +
                          hashHex.substr(0, 8) +
                          R"( fails our own check \(payload hash mismatch \(recorded [0-9a-f]{8}, )"
                          R"(computed [0-9a-f]{8}\)\) — cut to H_)" +
                          std::to_string(h - 1);
  EXPECT_TRUE(awaitLine(1, cut, 30s, before1));
  const std::string rec1 = contests(1);
  EXPECT_TRUE(std::regex_search(rec1, std::regex("(^|\n)REPORTED [^\n]* H " + hs + " parent [^\n]*" +
                                                 hashHex + "[^\n]*\\| reporter " + shortOf(3) + " \\|")))
      << rec1;

  heal();
  const uint32_t top = std::max({tip(1).height, tip(2).height, tip(3).height}) + 2;
  ASSERT_TRUE(waitSameTip(top, {}, 10 * kRound));
  const std::map<uint32_t, std::string> one = rowHashes(1), two = rowHashes(2),
                                        three = rowHashes(3);
  for (uint32_t at = h; at <= top; ++at) {
    SCOPED_TRACE(at);
    ASSERT_TRUE(one.contains(at) && two.contains(at) && three.contains(at));
    EXPECT_EQ(two.at(at), one.at(at));
    EXPECT_EQ(three.at(at), one.at(at));
    const std::string view = blockView(1, at);
    EXPECT_EQ(blockView(2, at), view);
    EXPECT_EQ(blockView(3, at), view);
  }
}

}  // namespace
