// The STUN responder of a full server as coturn's client sees it from another host of the test
// network: the reflexive address is the client's own, with the source port its request left
// with as tcpdump on the client's host shows it.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "testing/outside_tool.h"
#include "testnet/test_network.h"

namespace {

class TwoNodes : public testnet::TestNetwork {
 protected:
  TwoNodes() : TestNetwork(2) {}
};

TEST_F(TwoNodes, StunClientLearnsItsAddressFromAFullServer) {
  const testutil::Tool client = testutil::FindTool("turnutils_stunclient", "coturn");
  const testutil::Tool tcpdump = testutil::FindTool("tcpdump", "tcpdump");
  VIMO_REQUIRE_TOOL(client);
  VIMO_REQUIRE_TOOL(tcpdump);
  ASSERT_TRUE(awaitLine(1, "UDP Manager started on", std::chrono::seconds(30)));
  // The first Binding request (type 0x0001 and the cookie) leaving node 2 for node 1's port.
  const std::string filter =
      "udp and dst host 198.18.0.1 and dst port 17939 and udp[8:2] = 0x0001 and "
      "udp[12:4] = 0x2112a442";
  const testutil::ToolRun run = exec(
      2, "d=$(mktemp -d); " + tcpdump.path() + " -n -l -c 1 -i any '" + filter +
             "' >$d/seen 2>$d/err & td=$!; "
             "for i in $(seq 100); do grep -qs listening $d/err && break; sleep 0.1; done; "
             "timeout 5 " + client.path() + " -p 17939 198.18.0.1; s=$?; "
             "[ $s -eq 0 ] || kill $td; wait $td; "
             "cat $d/seen; rm -r $d; exit $s");
  ASSERT_TRUE(run.ok()) << run;
  std::smatch seen, told;
  ASSERT_TRUE(std::regex_search(run.out, seen, std::regex(R"(198\.18\.0\.2\.(\d+) > 198\.18\.0\.1\.17939)")))
      << run.out;
  ASSERT_TRUE(std::regex_search(run.out, told, std::regex(R"(UDP reflexive addr: ([0-9.]+):(\d+))")))
      << run.out;
  EXPECT_EQ(told[1].str(), "198.18.0.2");
  EXPECT_EQ(told[2].str(), seen[1].str());
}

}  // namespace
