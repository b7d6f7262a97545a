// The STUN responder of a full server and of a client node as coturn's client sees it from
// another host of the test network: the reflexive address is the asker's own, with the source
// port its request left with as tcpdump on the asker's host shows it.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "testing/outside_tool.h"
#include "testnet/test_network.h"

namespace {

// Two servers and a client node on the bridge, where node 2 reaches it.
class TwoServersAndAClient : public testnet::TestNetwork {
 protected:
  TwoServersAndAClient()
      : TestNetwork(testnet::Layout{.servers = 2, .clients = 1, .direct = "3"}) {}
};

TEST_F(TwoServersAndAClient, StunClientLearnsItsAddressFromAServerAndAClientNode) {
  const testutil::Tool client = testutil::FindTool("turnutils_stunclient", "coturn");
  const testutil::Tool tcpdump = testutil::FindTool("tcpdump", "tcpdump");
  VIMO_REQUIRE_TOOL(client);
  VIMO_REQUIRE_TOOL(tcpdump);
  struct Target {
    int node;
    std::string host;
  };
  for (const Target& t : {Target{1, "198.18.0.1"}, Target{3, "198.18.0.3"}}) {
    SCOPED_TRACE(t.host);
    ASSERT_TRUE(awaitLine(t.node, "UDP Manager started on", std::chrono::seconds(30)));
    std::smatch m;
    const std::string log = logOf(t.node);
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(UDP Manager started on \S*:(\d+))")));
    const std::string port = m[1].str();
    // The first Binding request (type 0x0001 and the cookie) leaving node 2 for the target.
    const std::string filter = "udp and dst host " + t.host + " and dst port " + port +
                               " and udp[8:2] = 0x0001 and udp[12:4] = 0x2112a442";
    const testutil::ToolRun run = exec(
        2, "d=$(mktemp -d); " + tcpdump.path() + " -n -l -c 1 -i any '" + filter +
               "' >$d/seen 2>$d/err & td=$!; "
               "for i in $(seq 100); do grep -qs listening $d/err && break; sleep 0.1; done; "
               "timeout 5 " + client.path() + " -p " + port + " " + t.host + "; s=$?; "
               "[ $s -eq 0 ] || kill $td; wait $td; "
               "cat $d/seen; rm -r $d; exit $s");
    ASSERT_TRUE(run.ok()) << run;
    std::smatch seen, told;
    const std::regex leaving("198\\.18\\.0\\.2\\.(\\d+) > " +
                             std::regex_replace(t.host, std::regex("\\."), "\\.") + "\\." +
                             port);
    ASSERT_TRUE(std::regex_search(run.out, seen, leaving)) << run.out;
    ASSERT_TRUE(
        std::regex_search(run.out, told, std::regex(R"(UDP reflexive addr: ([0-9.]+):(\d+))")))
        << run.out;
    EXPECT_EQ(told[1].str(), "198.18.0.2");
    EXPECT_EQ(told[2].str(), seen[1].str());
  }
}

}  // namespace
