// The TURN relay of a full server as coturn's client sees it from another host of the test
// network: nodes 2 and 3 (founders, once registered) relay through node 1 with
// user names this test signs with their fixture keys, to coturn's echoing peer in node 3's
// namespace; a wrong password allocates nothing, and the server's own and loopback addresses
// get no permission.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "brova/base/bn256_suite.h"
#include "brova/base/clock.h"
#include "brova/base/format.h"
#include "brova/base/hex.h"
#include "service/peers/turn_creds.h"
#include "testing/outside_tool.h"
#include "testnet/test_network.h"
#include "utils/bls.h"
#include "utils/short_form.h"

namespace {

using namespace std::chrono_literals;
using testutil::ShellQuote;

// The founders' keys of the fixture, in node order.
std::vector<utils::BlsSign> FounderKeys() {
  std::ifstream in(VIMO_FIXTURES "/testnet/founder_keys.txt");
  std::vector<utils::BlsSign> out;
  for (std::string scalar, did; in >> scalar >> did;) {
    auto bytes = brova::HexDecode(scalar);
    EXPECT_TRUE(bytes.has_value());
    out.emplace_back(brova::Bn256()->KeyPairOf(bn256::Scalar::FromBytes(bytes.value_or(brova::Bytes(32)))));
  }
  return out;
}

class ThreeFounders : public testnet::TestNetwork {
 protected:
  ThreeFounders() : TestNetwork(testnet::Layout{.servers = 3, .founders = 3}) {}

  // A user name of `user` for relay `relay`, good for an hour.
  static std::string NameFor(const utils::BlsSign& user, const utils::BlsSign& relay) {
    const int64_t exp = brova::SystemClock().UnixNano() / 1'000'000'000 + 3600;
    const common::Hash msg = service::turnCredMsg(exp, user.DID(), relay.DID());
    return brova::Sprintf("%d:%s:%s", exp, user.DID(),
                          brova::HexEncode(*user.Sign(brova::ByteView(msg.data(), msg.size()))));
  }
  // A process started in node i's namespace; its ID.
  std::string Background(int i, const std::string& command) {
    const testutil::ToolRun r = exec(i, command + " >/dev/null 2>&1 & echo $!");
    EXPECT_TRUE(r.ok()) << r;
    return r.out.substr(0, r.out.find('\n'));
  }
};

TEST_F(ThreeFounders, CoturnsClientRelaysThroughAFullServer) {
  const testutil::Tool uclient = testutil::FindTool("turnutils_uclient", "coturn");
  const testutil::Tool peer = testutil::FindTool("turnutils_peer", "coturn");
  VIMO_REQUIRE_TOOL(uclient);
  VIMO_REQUIRE_TOOL(peer);
  const std::vector<utils::BlsSign> keys = FounderKeys();
  ASSERT_GE(keys.size(), 3u);
  ASSERT_TRUE(awaitLine(1, "UDP Manager started on", 60s));
  // The relay takes user names of registered DIDs only: nodes 2 and 3 register first.
  for (int i = 2; i <= 3; ++i) {
    ASSERT_TRUE(awaitLine(i, R"(maintainSeedSessions: 1 seed session\(s\) released \(home\))", 180s));
  }

  const std::string echo3 = Background(3, peer.path() + " -L 198.18.0.3");
  const std::string echo1 = Background(1, peer.path() + " -L 127.0.0.1 -L 198.18.0.1");
  const auto run = [&](const std::string& name, const std::string& password,
                       const std::string& to) {
    return exec(2, "timeout 30 " + uclient.path() + " -c -m 1 -s -u " + ShellQuote(name) +
                       " -w " + password + " -e " + to + " -p 17939 198.18.0.1");
  };

  const std::string two = NameFor(keys[1], keys[0]);
  const testutil::ToolRun good = run(two, service::turnPassword(two), "198.18.0.3");
  EXPECT_TRUE(good.ok()) << good;
  EXPECT_NE(good.out.find("Total lost packets 0"), std::string::npos) << good.out;
  EXPECT_TRUE(awaitLine(1, "_TURN_ " + utils::Short(keys[1].DID()) +
                               R"( allocated 198\.18\.0\.1:\d+ for 198\.18\.0\.2:\d+)",
                        10s));

  const size_t before = logOf(1).size();
  const testutil::ToolRun bad = run(two, service::turnPassword(NameFor(keys[2], keys[0])), "198.18.0.3");
  EXPECT_NE(bad.out.find("Cannot complete Allocation"), std::string::npos) << bad.out;
  EXPECT_EQ(logAfter(1, before).find("_TURN_"), std::string::npos);

  // Node 3's DID, so that these runs stay within one DID's six allocations.
  const std::string three = NameFor(keys[2], keys[0]);
  for (const std::string to : {"127.0.0.1", "198.18.0.1"}) {
    const testutil::ToolRun refused = run(three, service::turnPassword(three), to);
    EXPECT_NE(refused.out.find("create permission error 403"), std::string::npos)
        << to << "\n" << refused.out;
  }
  (void)exec(3, "kill " + echo3);
  (void)exec(1, "kill " + echo1);
}

}  // namespace
