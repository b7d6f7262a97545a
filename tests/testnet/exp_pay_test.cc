// Test payments on a network of three servers, each started with the traffic turned on: node
// 1 (the genesis DID, the only one with coins at start) and the joiners pay each other, buy,
// sell and pay as test names, and send payments in names they do not own and forged row
// updates. The legitimate transfers land; every payment in another node's name is refused at
// intake and never lands; every forged update is refused and no row carries its domain; the
// three agree on every block and no balance goes below zero.
// ctest-timeout: 1500
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/client.h"
#include "api/identity.h"
#include "testing/child_process.h"
#include "testnet/test_network.h"

namespace {

using testnet::TestNetwork;
using namespace std::chrono_literals;

// Inside a node's namespace: the registry rows the node lists through its client API, one
// JSON text a line. Args: the node's home.
VIMO_CHILD(list_rows) {
  if (args.size() != 1) return 2;
  auto group = api::ReadGroupFile(args[0] + "/key/public.toml");
  if (!group) {
    std::cerr << group.error().Message() << "\n";
    return 1;
  }
  api::Client client;
  auto reply = client.ListNode(*group->Roster, true, 0, 1000);
  if (!reply) {
    std::cerr << reply.error().Message() << "\n";
    return 1;
  }
  for (const std::string& row : reply->Nodes) std::cout << row << "\n";
  return 0;
}

std::vector<std::string> Lines(const std::string& text, const std::regex& re) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, re)) out.push_back(line);
  }
  return out;
}

class ThreeWithTraffic : public TestNetwork {
 protected:
  ThreeWithTraffic()
      : TestNetwork(testnet::Layout{.servers = 3, .env = {"ZORVANE_EXPPAY=1"}}) {}

  // Node i's registry rows as its client API lists them.
  std::string rowsOf(int i) const {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    EXPECT_GT(n, 0);
    self[n > 0 ? n : 0] = '\0';
    const testutil::ToolRun r =
        exec(i, testutil::ShellQuote(self) + " --vimo-child=list_rows " +
                    testutil::ShellQuote(home(i)));
    EXPECT_TRUE(r.ok()) << r;
    return r.out;
  }

  // Per height, the block hash each node logged last in its "_ROW_" lines.
  std::map<uint32_t, std::map<int, std::string>> rowHashes() const {
    static const std::regex row(R"(_ROW_ H:(\d+) dd \d+ \S+ blk ([0-9a-f]+))");
    std::map<uint32_t, std::map<int, std::string>> out;
    for (int i = 1; i <= nodes(); ++i) {
      std::istringstream in(logOf(i));
      std::smatch m;
      for (std::string line; std::getline(in, line);) {
        if (std::regex_search(line, m, row)) out[static_cast<uint32_t>(std::stoul(m[1]))][i] = m[2];
      }
    }
    return out;
  }
};

TEST_F(ThreeWithTraffic, ForgeriesAreRefusedAndTheLegitimateTrafficLands) {
  // Node 1 has paid in another node's name and sent a forged update.
  const std::regex refusedCount(R"(_EXPPAY_ H:\d+ \S+ paid \d+ payees .* meant to be refused [1-9])");
  const std::regex forge(R"(_EXPFORGE_ H:\d+ \S+ sent an UPDATE of \S+'s row)");
  const auto end = std::chrono::steady_clock::now() + 15min;
  for (;;) {
    const std::string log = logOf(1);
    if (!Lines(log, refusedCount).empty() && !Lines(log, forge).empty()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "node 1 never paid in another's name and forged";
    std::this_thread::sleep_for(5s);
  }
  // What was sent then is packed within a few rounds, and the servers settle on one block.
  const uint32_t settled = tip(1).height + 5;
  ASSERT_TRUE(waitHeight(settled, {}, 120s));
  ASSERT_TRUE(waitSameTip(settled, {}, 120s));

  std::string all;
  for (int i = 1; i <= nodes(); ++i) all += logOf(i);

  // Transfers land: the ledger applies payments of the traffic on every node.
  for (int i = 1; i <= nodes(); ++i) {
    EXPECT_FALSE(Lines(logOf(i), std::regex(R"(_PAY_ H:\d+ sent \S+ \S+ → \S+, balance)")).empty())
        << "node " << i << " applied no transfer";
  }
  EXPECT_FALSE(Lines(all, std::regex(R"(sendStaged: EXPPAY staged result sent to [1-9]\d* dd-ers)")).empty());

  // Payments in another node's name: refused at intake, and none of them applied. The refusal
  // names the signer and the name it pays as, the payee's short form and the amount.
  const std::regex badPay(
      R"re(_REJECT_ pay intake H:\d+ \S+\(as "([^"]+)"\) pays (\S+) (\d+)\.(\d\d) \([0-9a-f]+\): TX of \S+: signature not the DID's the subject names)re");
  // A name given to the signer after the refusal makes the same payment valid later: such
  // names prove nothing either way.
  const std::regex given(R"re(_NAME_ H:\d+ "([^"]+)" given )re");
  std::set<std::string> changedHands;
  for (const std::string& line : Lines(all, given)) {
    std::smatch m;
    std::regex_search(line, m, given);
    changedHands.insert(m[1]);
  }
  std::set<std::tuple<std::string, std::string, std::string>> refused;
  for (const std::string& line : Lines(all, badPay)) {
    std::smatch m;
    std::regex_search(line, m, badPay);
    if (changedHands.contains(m[1])) continue;
    // The payee as the ledger line cuts it: its first four characters begin both forms.
    refused.emplace(m[1], m[2].str().substr(0, 4), m[3].str() + "." + m[4].str() + "000000");
  }
  EXPECT_FALSE(refused.empty()) << "no payment in another's name was refused at intake";
  const std::regex applied(R"(_PAY_ H:\d+ sent (\d+\.\d+) (\S+) → (\S+), balance)");
  for (const std::string& line : Lines(all, applied)) {
    std::smatch m;
    std::regex_search(line, m, applied);
    EXPECT_FALSE(refused.count({m[2], m[3].str().substr(0, 4), m[1]})) << "applied: " << line;
  }

  // Forged updates: refused by the row check, and no row carries the forged domain.
  EXPECT_FALSE(Lines(all, std::regex(R"(_REJECT_ pk check H:\d+ \S+ UPDATE: .*signature: not signed by the DID it names)"))
                   .empty());
  for (int i = 1; i <= nodes(); ++i) {
    const std::string rows = rowsOf(i);
    EXPECT_NE(rows.find("\"id\""), std::string::npos) << "node " << i << " listed no rows";
    EXPECT_EQ(rows.find("forged-"), std::string::npos) << "node " << i << ":\n" << rows;
  }

  // One chain up to the settled height (a node that switched to a rival block logs the block
  // it switched to last), and no balance below zero.
  for (const auto& [h, byNode] : rowHashes()) {
    if (h > settled) break;
    for (const auto& [i, hash] : byNode) {
      EXPECT_EQ(hash, byNode.begin()->second) << "height " << h << ", node " << i;
    }
  }
  EXPECT_TRUE(Lines(all, std::regex(R"(balance -)")).empty());
}

}  // namespace
