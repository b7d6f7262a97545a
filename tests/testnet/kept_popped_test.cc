// Records popped by a healed partition land after all: four servers writing together are cut
// into halves of two, and in each half a process holding the genesis key pays one of the
// half's servers 1.5 coins through the organizers it reaches. After the heal one half's
// blocks are popped; a server of that half keeps the payment they carried, writes it into a
// later block of the common chain, and every registry shows both payees paid exactly once.
// ctest-timeout: 1800
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testnet/send_transfer.h"
#include "brova/base/format.h"
#include "testnet/test_network.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kRound = 7s;
constexpr int64_t kPaid = 150'000'000;

class KeptPopped : public testnet::TestNetwork {
 protected:
  KeptPopped() : TestNetwork(4, "1") {}


  // Per height, the block hash of the last "_ROW_" line of each node.
  std::map<uint32_t, std::map<int, std::string>> hashes() const {
    static const std::regex row(R"(_ROW_ H:(\d+) dd \d+ \S+ blk ([0-9a-f]+))");
    std::map<uint32_t, std::map<int, std::string>> out;
    for (int i = 1; i <= nodes(); ++i) {
      std::istringstream in(logOf(i));
      std::smatch m;
      for (std::string line; std::getline(in, line);) {
        if (std::regex_search(line, m, row)) out[std::stoul(m[1])][i] = m[2];
      }
    }
    return out;
  }
  // Until all four logged one hash at `run` consecutive heights from `from` on.
  bool together(uint32_t run, uint32_t from, std::chrono::seconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      uint32_t count = 0, last = 0;
      for (const auto& [h, byNode] : hashes()) {
        if (h < from) continue;
        bool same = static_cast<int>(byNode.size()) == nodes();
        for (const auto& [i, hash] : byNode) same = same && hash == byNode.begin()->second;
        count = same && (count == 0 || h == last + 1) ? count + 1 : (same ? 1 : 0);
        last = h;
        if (count >= run) return true;
      }
      std::this_thread::sleep_for(2s);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

  // A payment of 1.5 coins to `payee`, sent from node `from`'s namespace to the organizers
  // node `from` shows.
  void pay(int from, int payee) const {
    const testutil::ToolRun r =
        exec(from, testnet::SendTransferLine(home(from), didOf(payee), kPaid));
    ASSERT_TRUE(r.ok()) << r;
  }
  // How many ledger lines of node i's log send the 1.5 coins from the genesis key to `payee`
  // (a block popped in a fork switch and its payment written again give two).
  int sends(int i, int payee) const {
    const std::regex line(brova::Sprintf("_PAY_ H:(\\d+) sent 1\\.50000000 %.8s → %.8s, balance",
                                         didOf(1), didOf(payee)));
    const std::string log = logOf(i);
    return static_cast<int>(
        std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()));
  }
  // How many lines of `payee`'s statement, as node i's chain has it, receive the 1.5 coins
  // from the genesis key: the chain's own record of how often the payment landed.
  int received(int i, int payee) const {
    const std::regex line(R"(received from \S+ \()" + didOf(1).substr(0, 8) +
                          R"(\) +\+1\.50000000 )");
    const std::string text = view(i, "wallet -n 50 " + shortOf(payee));
    return static_cast<int>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator()));
  }
  // Until node i's registry shows `payee`'s wallet at `want` or more (paychecks fall due
  // within the run on the test network's short day, and only add).
  bool walletReaches(int i, int payee, int64_t want, std::chrono::seconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::map<std::string, int64_t> w = wallets(i);
      if (auto it = w.find(shortOf(payee)); it != w.end() && it->second >= want) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(2s);
    }
  }
};

TEST_F(KeptPopped, APaymentOfTheLosingHalfLandsOnceAfterTheHeal) {
  std::this_thread::sleep_for(1500ms);
  start(1);
  ASSERT_TRUE(allInTheQueue(90 * kRound)) << view(1, "WQ");
  ASSERT_TRUE(together(5, tip(1).height, 12 * kRound)) << "the four never wrote together";

  std::map<int, std::map<std::string, int64_t>> before;
  for (int i = 1; i <= nodes(); ++i) before[i] = wallets(i);
  for (int i = 1; i <= nodes(); ++i) {
    for (int payee : {3, 4}) {
      ASSERT_TRUE(before[i].contains(shortOf(payee))) << view(i, "pkdb");
      ASSERT_EQ(before[i].at(shortOf(payee)), before[1].at(shortOf(payee)));
    }
  }
  const int64_t three = before[1].at(shortOf(3)), four = before[1].at(shortOf(4));
  std::map<int, size_t> logAt;
  for (int i = 1; i <= nodes(); ++i) logAt[i] = logOf(i).size();

  partition("1,3", "2,4");
  std::this_thread::sleep_for(2 * kRound);
  ASSERT_NO_FATAL_FAILURE(pay(1, 3));
  ASSERT_NO_FATAL_FAILURE(pay(2, 4));
  // Each lands on its own half only.
  ASSERT_TRUE(walletReaches(1, 3, three + kPaid, 10 * kRound)) << view(1, "pkdb");
  ASSERT_TRUE(walletReaches(2, 4, four + kPaid, 10 * kRound)) << view(2, "pkdb");
  EXPECT_EQ(sends(1, 4), 0);
  EXPECT_EQ(sends(2, 3), 0);
  std::this_thread::sleep_for(3 * kRound);

  const uint32_t healedAt = std::max(tip(1).height, tip(2).height);
  heal();
  ASSERT_TRUE(together(10, healedAt + 1, 25 * kRound)) << "no ten heights written together";

  // A server of the losing half kept the popped payment, wrote it again and saw it land.
  // The popped blocks may also carry own-row updates of the halves' servers (their columns
  // churn while cut apart): the payment's chunk is written with whatever else was popped.
  static const std::regex saved(
      R"(_KEPT_ H:\d+ popped: chunk saved \(\d+ rows, 1 TXs, 0 names; \d+ chunks pending\))");
  static const std::regex written(
      R"(_KEPT_ H:\d+ writing \d+ popped chunk\(s\) (H_\d+ )+\(\d+ rows, 1 TXs, 0 names\) into block H_\d+ — sequence-preserving combination \(\d+ chunks after\))");
  static const std::regex accepted(
      R"(_KEPT_ H:\d+ accepted: \d+ chunk\(s\) written again and now on chain \(\d+ left\))");
  const auto anyLog = [&](const std::regex& re) {
    for (int i = 1; i <= nodes(); ++i) {
      if (std::regex_search(logAfter(i, logAt[i]), re)) return true;
    }
    return false;
  };
  const auto end = std::chrono::steady_clock::now() + 15 * kRound;
  while (!(anyLog(saved) && anyLog(written) && anyLog(accepted)) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(2s);
  }
  EXPECT_TRUE(anyLog(saved));
  EXPECT_TRUE(anyLog(written));
  EXPECT_TRUE(anyLog(accepted));

  // Both payments, each once, in every registry.
  const uint32_t last = tip(1).height + 3;
  ASSERT_TRUE(waitHeight(last + 1, {}, 6 * kRound));
  ASSERT_TRUE(waitSameTip(last));
  for (int i = 1; i <= nodes(); ++i) {
    SCOPED_TRACE(i);
    const std::map<std::string, int64_t> after = wallets(i);
    EXPECT_GE(after.at(shortOf(3)), three + kPaid);
    EXPECT_GE(after.at(shortOf(4)), four + kPaid);
    EXPECT_GE(sends(i, 3), 1);
    EXPECT_GE(sends(i, 4), 1);
    EXPECT_EQ(received(i, 3), 1) << view(i, "wallet -n 50 " + shortOf(3));
    EXPECT_EQ(received(i, 4), 1) << view(i, "wallet -n 50 " + shortOf(4));
  }
}

}  // namespace
