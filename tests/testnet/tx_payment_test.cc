// A payment on a lone genesis server: a "TX" sent over UDP by a process holding the genesis
// key (the only DID with coins at start) is staged by the organizer, packed at the next
// Time_2 for the label two above the tip, lands in the block after that label, and the
// ledger shows both balances; the same transaction signed with another key is refused at
// intake and never lands.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "blockchain/chain/chain_load.h"
#include "blockchain/ledger/wallet.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "brova/base/json.h"
#include "service/net/chunking.h"
#include "service/net/envelope.h"
#include "testing/run_command.h"
#include "testnet/genesis_key.h"
#include "testnet/test_network.h"
#include "utils/bls.h"
#include "utils/short_form.h"
#include "blockchain/test_chain.h"

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kPaid = 150'000'000;

class SoloPayment : public testnet::TestNetwork {
 protected:
  SoloPayment() : TestNetwork(1) {}

  // The first match of `line` in node 1's log, waiting up to `limit`.
  std::smatch awaitLog(const std::regex& line, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::smatch m;
    for (;;) {
      log_ = logOf(1);
      if (std::regex_search(log_, m, line)) return m;
      if (std::chrono::steady_clock::now() >= end) return m;
      std::this_thread::sleep_for(200ms);
    }
  }

  // Sends the envelope to node 1's UDP port from inside its namespace, in chunks as the
  // node's own sender would, all from one socket.
  void send(const blockchain::TX& tx, int n) {
    const brova::Bytes env = service::net::makeEnvelope(
        service::net::types::kTX, brova::json::Encode(tx), 0);
    std::vector<std::string> files;
    service::net::DatagramSink sink;
    sink.write = [&](brova::ByteView d) {
      files.push_back(dir() + "/dgram" + std::to_string(n) + "." + std::to_string(files.size()));
      std::ofstream(files.back(), std::ios::binary)
          .write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
      return brova::Error();
    };
    ASSERT_FALSE(service::net::writeChunked(sink, env, nullptr));
    std::string cmd =
        "python3 -c 'import socket,sys\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
        "for f in sys.argv[1:]: s.sendto(open(f,\"rb\").read(),(\"198.18.0.1\",17939))'";
    for (const std::string& f : files) cmd += " " + testutil::ShellQuote(f);
    const testutil::ToolRun r = exec(1, cmd);
    ASSERT_TRUE(r.ok()) << r;
  }

  std::string log_;
};

blockchain::TX Signed(blockchain::TX tx, const utils::BlsSign& by) {
  const common::Hash h = blockchain::BlockHash(tx);
  tx.Signature = *by.Sign(brova::ByteView(h.data(), h.size()));
  return tx;
}

TEST_F(SoloPayment, ATransferLandsTwoLabelsAboveTheTipAndTheLedgerShowsBothBalances) {
  const utils::BlsSign genesis(testnet::GenesisKey());
  ASSERT_EQ(genesis.DID(), blockchain::Genesis_NodeID());
  const utils::BlsSign payee(utils::NewBlsKeyPair());
  const utils::BlsSign mallory(utils::NewBlsKeyPair());
  blockchain::TX pay;
  pay.From = genesis.DID();
  pay.To = payee.DID();
  pay.Balance = kPaid;

  ASSERT_TRUE(waitHeight(3, {}, 60s)) << logOf(1);
  // A forgery first: refused at intake, with the description of what it pays.
  send(Signed(pay, mallory), 0);
  const std::smatch refused = awaitLog(
      std::regex(R"(_REJECT_ pay intake H:(\d+) \S+ pays )" + utils::Short(payee.DID()) +
                 R"( 1\.50 \([0-9a-f]{6}\): TX of )" + utils::Short(genesis.DID()) +
                 R"(: signature not the DID's the subject names: )"),
      30s);
  ASSERT_FALSE(refused.empty()) << log_;

  const uint32_t before = tip(1).height;
  send(Signed(pay, genesis), 1);
  const std::smatch paid = awaitLog(
      std::regex(R"(_PAY_ H:(\d+) sent 1\.50000000 )" + genesis.DID().substr(0, 8) + " → " +
                 payee.DID().substr(0, 8) + R"(, balance (\S+))"),
      60s);
  ASSERT_FALSE(paid.empty()) << log_;
  const uint32_t landed = static_cast<uint32_t>(std::stoul(paid[1].str()));
  // Staged on tip T (>= before), packed for T+2, applied in block T+3; a round may pass
  // between the send and its intake.
  EXPECT_GE(landed, before + 3);
  EXPECT_LE(landed, before + 5);
  // Only once: the forgery never landed, and the payment is not packed twice.
  static const std::regex kPay("_PAY_ H:");
  EXPECT_EQ(std::distance(std::sregex_iterator(log_.begin(), log_.end(), kPay),
                          std::sregex_iterator()),
            1);

  // The ledger of the stopped node: the payee holds the payment, the payer what it logged.
  ASSERT_TRUE(waitHeight(landed + 1, {}, 30s));
  stop(1);
  ::setenv("ZORVANE_HOME", home(1).c_str(), 1);
  ::setenv("ZORVANE_DATA_PATH", (home(1) + "/data").c_str(), 1);
  blockchain::chaintest::TestChain chain;
  ASSERT_TRUE(blockchain::LoadBlock(chain));
  EXPECT_EQ(blockchain::WalletOf(chain, payee.DID()).balance, static_cast<int64_t>(kPaid));
  EXPECT_EQ(blockchain::CoinText(blockchain::WalletOf(chain, genesis.DID()).balance),
            paid[2].str());
}

}  // namespace
