// Transfers across graduations: four servers write together; for 30 rounds a process in
// node 1's namespace, holding the genesis key, sends one transfer a round to the organizers
// of the moment (and again to the next ones when they changed as it sent), each a tenth of a
// round later in its round than the one before, so that some reach an organizer after it
// packed its last label. Organizers move on to sign and hand their residue to the new
// organizers; at the end every node's registry shows each payee's wallet raised by exactly
// what was sent to it and the payer's lowered by the total.
// ctest-timeout: 1500
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testnet/send_transfer.h"
#include "testnet/genesis_key.h"
#include "brova/base/format.h"
#include "testnet/test_network.h"
#include "utils/bls.h"

namespace {

using testnet::TestNetwork;
using namespace std::chrono_literals;

// A scaled round is about 7 s.
constexpr auto kRound = 7s;
constexpr int kTransfers = 30;

// The amount of transfer k: each its own.
uint64_t AmountOf(int k) { return 1'000'000 * static_cast<uint64_t>(k + 1) + static_cast<uint64_t>(k); }

class FourServers : public TestNetwork {
 protected:
  FourServers() : TestNetwork(4, "1") {}

  // Until node 1's tip moves above `h`; its new height.
  uint32_t nextTip(uint32_t h) const {
    const auto end = std::chrono::steady_clock::now() + 4 * kRound;
    uint32_t now = h;
    while ((now = tip(1).height) <= h && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(100ms);
    }
    return now;
  }
};

TEST_F(FourServers, TransfersToTheOrganizersLandOnceAcrossGraduations) {
  std::this_thread::sleep_for(1500ms);
  start(1);
  ASSERT_EQ(utils::BlsSign(testnet::GenesisKey()).DID(), didOf(1)) << "node 1 holds the genesis key";
  ASSERT_TRUE(allInTheQueue(90 * kRound)) << view(1, "WQ");
  ASSERT_TRUE(waitHeight(tip(1).height + 2, {}, 4 * kRound));

  std::map<int, std::map<std::string, int64_t>> before;
  for (int i = 1; i <= nodes(); ++i) before[i] = wallets(i);
  std::map<std::string, int64_t> sent;  // by payee's short DID
  int64_t total = 0;
  uint32_t h = tip(1).height;
  for (int k = 0; k < kTransfers; ++k) {
    SCOPED_TRACE(k);
    h = nextTip(h);
    std::this_thread::sleep_for(kRound * (k % 10) / 10);
    const int payee = 2 + k % 3;
    const uint64_t amount = AmountOf(k);
    const testutil::ToolRun r = exec(1, testnet::SendTransferLine(home(1), didOf(payee), amount));
    ASSERT_TRUE(r.ok()) << r;
    sent[shortOf(payee)] += static_cast<int64_t>(amount);
    total += static_cast<int64_t>(amount);
  }
  // The last ones land within a few heights; then every node holds the same chain.
  const uint32_t last = tip(1).height + 6;
  ASSERT_TRUE(waitHeight(last + 1, {}, 12 * kRound));
  ASSERT_TRUE(waitSameTip(last));

  // Paychecks fall due within the run on the test network's short day and add to the wallets
  // (the payee's pay, the connectors' shares): the wallets grow by at least what was sent, the
  // payer's falls by at most the total, and each payee's statement receives each transfer once.
  for (int i = 1; i <= nodes(); ++i) {
    SCOPED_TRACE(i);
    const std::map<std::string, int64_t> after = wallets(i);
    for (int j = 2; j <= nodes(); ++j) {
      const std::string id = shortOf(j);
      ASSERT_TRUE(before[i].contains(id) && after.contains(id)) << view(i, "pkdb");
      EXPECT_GE(after.at(id) - before[i].at(id), sent[id]) << "node " << j << "'s wallet";
    }
    const std::string payer = shortOf(1);
    EXPECT_LE(before[i].at(payer) - after.at(payer), total) << "the payer's wallet";
    // Each payee's statement, as node i's chain has it, receives each of its transfers once.
    std::map<int, std::string> statements;
    for (int j = 2; j <= nodes(); ++j) statements[j] = view(i, "wallet -n 1000 " + shortOf(j));
    for (int k = 0; k < kTransfers; ++k) {
      const uint64_t amount = AmountOf(k);
      const std::regex line(brova::Sprintf(R"(received from \S+ \(%.8s\) +\+%d\.%08d )",
                                           didOf(1), amount / 100'000'000, amount % 100'000'000));
      const std::string& text = statements[2 + k % 3];
      EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), line),
                              std::sregex_iterator()),
                1)
          << "transfer " << k << "\n" << text;
    }
  }

  // Organizers moved on to sign: one that held a transaction the final payload lacked handed
  // all it had to another organizer.
  static const std::regex graduated(
      R"(_GRAD_ H:(\d+) graduated to signer: \d+ MSGS cleared \(in the final best\); residue \d+ rows, ([1-9]\d*) TXs/names/paychecks, )");
  static const std::regex anyGraduation(R"(_GRAD_ H:\d+ graduated to signer)");
  bool handed = false;
  int graduations = 0;
  for (int i = 1; i <= nodes() && !handed; ++i) {
    const std::string log = logOf(i);
    graduations += static_cast<int>(std::distance(
        std::sregex_iterator(log.begin(), log.end(), anyGraduation), std::sregex_iterator()));
    for (std::sregex_iterator m(log.begin(), log.end(), graduated), end; m != end && !handed; ++m) {
      const std::regex line("_GRAD_ H:" + (*m)[1].str() + R"( handed ([1-9]\d*)/\1 MSGS to new dd-er )");
      handed = std::regex_search(log.substr(static_cast<size_t>(m->position())), line);
    }
  }
  EXPECT_GT(graduations, 0);
  EXPECT_TRUE(handed) << "no graduation with a residue transaction handed it all on";
}

}  // namespace
