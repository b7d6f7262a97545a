// A payment on a lone genesis server running its own rounds: a registration staged with the
// organizer lands and gives the payee its wallet; then a "TX" sent over UDP by a process
// holding the genesis key (the only DID with coins at start) is taken in at tip T, packed for
// label T+2 and applied in block T+3, and the ledger shows both balances. The same transfer
// signed with another key is refused at intake and never lands.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "blockchain/ledger/wallet.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/registry.h"
#include "brova/base/json.h"
#include "service/net/chunking.h"
#include "service/net/envelope.h"
#include "service/net/udp_manager.h"
#include "service/rows/node_signed.h"
#include "service/service_test_util.h"
#include "service/rows/staged_rows.h"
#include "testing/log_capture.h"
#include "testnet/genesis_key.h"
#include "utils/bls.h"
#include "utils/short_form.h"

#ifndef VIMO_TEST_NETWORK
#error "the genesis key pays only in the test-network tree"
#endif

namespace {

using namespace std::chrono_literals;
using service::Service;

constexpr uint64_t kPaid = 150'000'000;

template <class F>
bool Await(F done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

blockchain::TX Signed(blockchain::TX tx, const utils::BlsSign& by) {
  const common::Hash h = blockchain::BlockHash(tx);
  tx.Signature = *by.Sign(brova::ByteView(h.data(), h.size()));
  return tx;
}

// Sends the "TX" envelope to the node's UDP port on loopback, in chunks as a node's own
// sender would, all from one socket.
void SendTX(const Service& s, const blockchain::TX& tx) {
  const brova::Bytes env =
      service::net::makeEnvelope(service::net::types::kTX, brova::json::Encode(tx), 0);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(s.udpManager->localEndpoint().port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  service::net::DatagramSink sink;
  sink.write = [&](brova::ByteView d) {
    if (::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      return brova::Error::New("sendto failed");
    }
    return brova::Error();
  };
  EXPECT_FALSE(service::net::writeChunked(sink, env, nullptr));
  ::close(fd);
}

int64_t Balance(Service& s, const std::string& did) {
  return blockchain::WalletOf(*s.chain, did).balance;
}

TEST(SoloPayment, ATransferLandsTwoLabelsAboveTheTipAndTheLedgerShowsBothBalances) {
  servicetest::Home home;
  servicetest::Keys keys;
  testnet::UseGenesisKey(keys);
  testutil::Capture log(5);
  std::shared_ptr<Service> s = servicetest::Build(keys, true);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->udpManager);
  const utils::BlsSign genesis(testnet::GenesisKey());
  ASSERT_EQ(genesis.DID(), blockchain::Genesis_NodeID());
  ASSERT_TRUE(Await([&] { return s->GetLatestBlockHeight() >= 2; }, 60s));

  // The payee registers through the organizer's staged rows: a client row, signed.
  const utils::BlsSign payee(utils::NewBlsKeyPair());
  blockchain::Node row;
  row.ID = payee.DID();
  row.Connectors = std::vector<std::string>{};
  row.Hash = service::hashData(row);
  row.Signature = *payee.Sign(brova::ByteView(row.Hash.data(), row.Hash.size()));
  service::stageRegistrationRowAt(*s, row, {});
  ASSERT_TRUE(Await(
      [&] {
        auto r = blockchain::GetPKById(*s->chain, payee.DID());
        return r && *r;
      },
      60s));
  ASSERT_TRUE(Await([&] { return Balance(*s, payee.DID()) > 0; }, 30s));
  const int64_t payeeBefore = Balance(*s, payee.DID());
  const int64_t genesisBefore = Balance(*s, genesis.DID());

  blockchain::TX pay;
  pay.From = genesis.DID();
  pay.To = payee.DID();
  pay.Balance = kPaid;
  const auto lines = [&](const std::regex& re) {
    size_t n = 0;
    for (const std::string& l : log.At()) n += std::regex_search(l, re) ? 1 : 0;
    return n;
  };
  // A forgery first: refused at intake, with the description of what it pays.
  const std::regex forged(R"(^_REJECT_ pay intake H:\d+ )" + utils::Short(genesis.DID()) +
                          " pays " + utils::Short(payee.DID()) +
                          R"( 1\.50 \([0-9a-f]{6}\): TX of )" + utils::Short(genesis.DID()) +
                          R"(: signature not the DID's the subject names: )");
  SendTX(*s, Signed(pay, utils::BlsSign(utils::NewBlsKeyPair())));
  ASSERT_TRUE(Await([&] { return lines(forged) == 1; }, 20s));

  const uint32_t sentAt = s->GetLatestBlockHeight();
  SendTX(*s, Signed(pay, genesis));
  ASSERT_TRUE(Await([&] { return Balance(*s, payee.DID()) != payeeBefore; }, 60s));
  EXPECT_EQ(Balance(*s, payee.DID()), payeeBefore + static_cast<int64_t>(kPaid));
  EXPECT_EQ(Balance(*s, genesis.DID()), genesisBefore - static_cast<int64_t>(kPaid));

  // Taken in at tip T (the send's tip, or the next when a round turned meanwhile), packed
  // for T+2, applied in T+3: the block that carries it stands there.
  const std::regex applied(R"(^_PAY_ H:(\d+) sent 1\.50000000 )");
  uint32_t landed = 0;
  for (const std::string& l : log.At()) {
    std::smatch m;
    if (std::regex_search(l, m, applied)) {
      EXPECT_EQ(landed, 0u) << "applied twice: " << l;
      landed = static_cast<uint32_t>(std::stoul(m[1].str()));
    }
  }
  EXPECT_GE(landed, sentAt + 3);
  EXPECT_LE(landed, sentAt + 4);
  s->Stop();
}

}  // namespace
