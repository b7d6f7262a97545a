// The owner's payment and name registration through the coin transfer queue, on two servers:
// node 1 is the genesis, whose wallet holds the coins at start. `vimo pay` in node 1's
// namespace queues 1.5 coins for node 2; node 1 sends it, sees it land and answers its state
// once; `vimo wallet` on node 2 shows it received and its income record holds one line for it. A name registered with `vimo name` goes
// through the same queue and then names node 1 its owner.
// ctest-timeout: 300
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <regex>
#include <string>
#include <thread>

#include "api/client.h"
#include "app/coins.h"
#include "testing/child_process.h"
#include "testnet/test_network.h"

namespace {

using namespace std::chrono_literals;

// The local node's state of transfer `id`: prints "STATE <text>" and "DONE <0|1>".
VIMO_CHILD(transfer_status) {
  std::shared_ptr<brova::Roster> local = app::localNodeRoster();
  if (!local) return 2;
  api::Client client;
  auto r = client.TransferStatus(*local, std::stoi(args.at(0)));
  if (!r) {
    std::printf("ERROR %s\n", r.error().Message().c_str());
    return 3;
  }
  std::printf("STATE %s\nDONE %d\n", r->State.c_str(), r->Done ? 1 : 0);
  return 0;
}

class CoinPay : public testnet::TestNetwork {
 protected:
  CoinPay() : TestNetwork(2) {}

  // The state of transfer `id` as node i's client API answers it on loopback.
  std::string statusOf(int i, int id) const {
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    const testutil::ToolRun r = exec(i, "cd " + home(i) + " && ZORVANE_HOME=" + home(i) +
                                            " ZORVANE_DATA_PATH=" + home(i) + " " +
                                            testutil::ShellQuote(program) +
                                            " --vimo-child=transfer_status " + std::to_string(id));
    EXPECT_TRUE(r.ok()) << r;
    return r.out;
  }
  // Until `cond` holds, at most `limit`, looking every 2 s.
  template <class F>
  static bool until(F cond, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(2s);
    }
    return true;
  }
};

TEST_F(CoinPay, APaymentAndANameLeaveTheQueueAndLand) {
  ASSERT_TRUE(waitHeight(2));
  // Node 2 can be paid once node 1's registry holds its row.
  ASSERT_TRUE(until([&] { return wallets(1).count(shortOf(2)) > 0; }, 120s)) << view(1, "pkdb");

  const size_t logFrom = logOf(1).size();
  const std::string paid = view(1, "pay " + shortOf(2) + " 1.5");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(paid, m,
                               std::regex(R"(1\.50000000 to (\S+) at \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\n)")))
      << paid;
  const std::string to = m[1];
  const std::string did2 = didOf(2);
  ASSERT_EQ(to.find('_'), to.rfind('_')) << to;
  EXPECT_TRUE(did2.starts_with(to.substr(0, to.find('_')))) << to;
  EXPECT_TRUE(did2.ends_with(to.substr(to.find('_') + 1))) << to;

  const std::string pay = R"(_PAY_ H:\d+ transfer of 1\.50000000 to )" + shortOf(2);
  ASSERT_TRUE(awaitLine(1, pay + ", sent", 60s, logFrom));
  ASSERT_TRUE(awaitLine(1, pay + " landed", 90s, logFrom));
  const std::string landed = logAfter(1, logFrom);
  EXPECT_LT(landed.find(", sent"), landed.find(" landed"));
  // The first transfer of node 1's process, answered once as final.
  const std::string state = statusOf(1, 1);
  EXPECT_TRUE(std::regex_search(state, std::regex(R"(^STATE on chain by H_\d+: balance \d+\.\d{8}\nDONE 1\n$)")))
      << state;
  EXPECT_EQ(statusOf(1, 1), "STATE unknown (zorvane restarted?)\nDONE 1\n");

  // Node 2's statement: the payment in, with the sender's short form and a stamp.
  const std::regex in(R"(H_\d+ +\d{4}/\d\d/\d\d \d\d:\d\d:\d\d +received from \S+ \()" +
                      didOf(1).substr(0, 8) + R"(\) +\+1\.50000000 )");
  std::string wallet;
  EXPECT_TRUE(until([&] { return std::regex_search(wallet = view(2, "wallet"), in); }, 60s)) << wallet;
  // Node 2's income record: one line for the payment, with its balance after it.
  const std::regex income(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d  PAID  \+1\.50000000 by \S+ \()" +
                          didOf(1).substr(0, 8) + R"(\)  balance \d+\.\d{8}\n)");
  std::string lines;
  EXPECT_TRUE(until(
      [&] {
        lines = testnet::ReadText(dataPath(2, "income.txt"));
        return std::regex_search(lines, income);
      },
      30s))
      << lines;
  const std::regex paidLine("  PAID  ");
  EXPECT_EQ(std::distance(std::sregex_iterator(lines.begin(), lines.end(), paidLine),
                          std::sregex_iterator()),
            1)
      << lines;

  // A name through the same queue.
  const size_t nameFrom = logOf(1).size();
  const std::string reg = view(1, "name register foo");
  EXPECT_EQ(reg.rfind("Registering \"foo\" for ", 0), 0u) << reg;
  ASSERT_TRUE(awaitLine(1, R"(_PAY_ H:\d+ transfer of \d+\.\d{8} to  landed)", 90s, nameFrom));
  std::string shown;
  EXPECT_TRUE(until(
      [&] {
        shown = view(1, "name show foo");
        return shown.starts_with("\"foo\": owner ");
      },
      30s))
      << shown;
  const std::string owner = shown.substr(std::string("\"foo\": owner ").size(),
                                         shown.find(" since") - std::string("\"foo\": owner ").size());
  EXPECT_TRUE(didOf(1).starts_with(owner.substr(0, owner.find('_')))) << shown;
}

}  // namespace
