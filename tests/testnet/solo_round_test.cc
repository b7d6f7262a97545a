// One genesis server on its own: it signs the genesis row into block 1 in its first round,
// then writes one block per round, and goes on from its stored tip after a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "blockchain/model/genesis.h"
#include "testnet/test_network.h"
#include "utils/short_form.h"

namespace {

using testnet::TestNetwork;
using namespace std::chrono_literals;

// The genesis DID in the logs' short form.
std::string GenesisShort() { return utils::Short(blockchain::Genesis_NodeID()); }

class SoloServer : public TestNetwork {
 protected:
  SoloServer() : TestNetwork(1) {}
  bool awaitLog(const std::regex& line, std::chrono::seconds limit = 40s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!std::regex_search(logOf(1), line)) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(200ms);
    }
    return true;
  }
  size_t count(const std::regex& line) const {
    const std::string log = logOf(1);
    return std::distance(std::sregex_iterator(log.begin(), log.end(), line),
                         std::sregex_iterator());
  }
};

TEST_F(SoloServer, WritesBlockOneInItsFirstRoundThenOneBlockPerRound) {
  const std::string g = GenesisShort();
  ASSERT_TRUE(awaitLog(std::regex("_ROW_ H:1 .* type 1 by " + g))) << logOf(1);
  EXPECT_TRUE(grepLog(1, "Genesis signer: signing genesis's own row at height 0"));
  EXPECT_TRUE(awaitLog(std::regex(R"(_PICK_ H:0 signer )" + g)));
  EXPECT_TRUE(awaitLog(std::regex(R"(_ELECT_ H:1 on \S+ cands 1 )")));

  // Ten rounds of the test network's 7 s each; the first one wrote block 1.
  ASSERT_TRUE(waitHeight(10, {}, 120s));
  EXPECT_LE(tip(1).height, 11u);
  // Each later round found no clock block but its own and leapt the whole leap.
  EXPECT_GE(count(std::regex(R"(_LEAP_ H:\d+ +leap 1000 ms \(ran out, no CB \(solo\?\) *\))")), 8u);
  EXPECT_GE(count(std::regex(R"(_T5_ H:)")), 8u);
  EXPECT_GE(count(std::regex(R"(_MAJ_ H:\d+ +in 1 \(on latest 1, other parent 0\) \| .*\| )" + g +
                             R"( T1 \| net-local)")),
            8u)
      << logOf(1);

  // A restart goes on from the stored tip.
  stop(1);
  const uint32_t stored = tip(1).height;
  start(1);
  ASSERT_TRUE(waitHeight(stored + 2, {}, 60s)) << logOf(1);
  EXPECT_EQ(count(std::regex("_ROW_ H:1 ")), 1u) << "block 1 written twice";
}

}  // namespace
