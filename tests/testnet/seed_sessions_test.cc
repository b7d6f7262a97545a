// Seed sessions between real full servers: a node without a row of its own holds a session to
// the genesis server from its doormat file, lets a seed go that falls silent, and releases
// its seed once its registration has given it a row.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testnet/test_network.h"

namespace {

using testnet::TestNetwork;
using namespace std::chrono_literals;

std::string Founder1DID() {
  std::istringstream in(testnet::ReadText(VIMO_FIXTURES "/testnet/founder_keys.txt"));
  std::string priv, did;
  in >> priv >> did;
  return did;
}

class TwoServers : public TestNetwork {
 protected:
  TwoServers() : TestNetwork(2) {}
  // Waits up to `limit` for node i's log to hold `text`.
  bool awaitLog(int i, const std::string& text, std::chrono::seconds limit = 40s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!grepLog(i, text)) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(200ms);
    }
    return true;
  }
};

TEST_F(TwoServers, ANodeWithoutARowHoldsASeedSessionToTheGenesisServer) {
  const std::string seed = "198.18.0.1 (" + Founder1DID() + ")";
  ASSERT_TRUE(awaitLog(2, "maintainSeedSessions: holding a session to seed " + seed +
                              " until this node has a row of its own"))
      << logOf(2);
  // It came in on the seed's Hello server.
  EXPECT_TRUE(awaitLog(1, "HelloServer: session from 198.18.0.2:")) << logOf(1);
  // The genesis server's clock blocks come down it.
  ASSERT_TRUE(awaitLog(2, "| CLOCKBLOCK in ")) << logOf(2);
  // Cut off, the seed falls silent: it is let go and dialled again (it is the only one).
  partition("1", "2");
  ASSERT_TRUE(awaitLog(2, "maintainSeedSessions: seed " + Founder1DID() +
                              " silent 9s — released, replacing it now (Addendum 110)"))
      << logOf(2);
  heal();
  // Back on the seed, it hears that its row is in, and needs the seed no more; until then
  // the seed was never let go for want of clock blocks.
  ASSERT_TRUE(awaitLog(2, "maintainSeedSessions: 1 seed session(s) released (home)", 120s))
      << logOf(2);
  const std::string log = logOf(2);
  EXPECT_EQ(log.find("released, replacing it now"),
            log.rfind("released, replacing it now")) << log;
  // The genesis server has its row: it holds no seed session.
  EXPECT_FALSE(grepLog(1, "holding a session to seed")) << logOf(1);
}

}  // namespace
