// The defaults of the seams table: neutral answers until a feature lands, a clear failure for
// operations that answer an error, and the few defaults that shape behaviour.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include "blockchain/ledger/wallet.h"
#include "blockchain/model/genesis.h"
#include "service/net/message_layer.h"
#include "service/net/udp_manager.h"
#include "service/seams.h"
#include "service/service.h"
#include "service/service_test_util.h"

namespace {

using servicetest::Build;
using servicetest::Home;
using servicetest::Keys;
using service::Seams;
using service::Service;

class SeamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = Build(keys_, /*full=*/true);
    ASSERT_TRUE(s_);
  }
  Home home_;
  Keys keys_;
  std::shared_ptr<Service> s_;
  const Seams& seams() { return s_->seams; }
};

TEST_F(SeamsTest, NeutralUntilTheFeatureLands) {
  Service& s = *s_;
  const blockchain::ClockBlock cb;
  EXPECT_FALSE(seams().cnUsable(s));
  EXPECT_FALSE(seams().inCN(s, "1.2.3.4"));
  EXPECT_EQ(seams().newTurn(s), nullptr);
  EXPECT_EQ(seams().stunReply(s, brova::Bytes(20, 0), {}), std::nullopt);
  EXPECT_FALSE(seams().cbSigOK(s, cb));
  EXPECT_EQ(seams().heldProofs(s, 4, {"a"}).size(), 0u);
  EXPECT_EQ(seams().orgHeld(s, 3), nullptr);
  EXPECT_EQ(seams().ownRelSum(s), common::Hash{});
  // Not awaiting anything.
  EXPECT_FALSE(seams().refusedAwaiting(s, 9).ok);
  EXPECT_FALSE(seams().selfRevAwaiting(s, 9).ok);
  EXPECT_EQ(seams().mappingOf(s, "x").Addr, "");
}

TEST_F(SeamsTest, OperationsThatAnswerAnErrorSayTheyAreNotBuilt) {
  Service& s = *s_;
  const brova::Error asked = seams().verifyPayloadAtOC(s, blockchain::Payload{}, 3);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked.Message(), "verifyPayloadAtOC: not built in this program yet");
  auto addr = seams().observedAddr(s);
  ASSERT_FALSE(addr);
  EXPECT_EQ(addr.error().Message(), "observedAddr: not built in this program yet");
  api::PayRequest req;
  auto pay = seams().ListPay(s, &req);
  ASSERT_FALSE(pay);
  EXPECT_EQ(pay.error().Message(), "ListPay: not built in this program yet");
  // A client's remote read fails, naming the call.
  auto call = seams().callRemote(s, "GetPKById", "\"ab\"");
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().Message().rfind("GetPKById: a client reads the chain through its connectors", 0),
            0u);
}

TEST_F(SeamsTest, DefaultsThatShapeBehaviour) {
  Service& s = *s_;
  // No self-review checkpoint: the sync target stands.
  const service::HeightFlag p = seams().syncReviewPoint(s, 42);
  EXPECT_EQ(p.h, 42u);
  EXPECT_TRUE(p.ok);
  // Until the split handling lands, fork choice judges a synced block at an occupied height;
  // no block counts as refused before.
  const blockchain::BlockPtr rival = blockchain::GetGenesisBlock();
  EXPECT_EQ(seams().forkOpen(s, rival, "peer").Message(),
            "block H=0 not admissible: split at H_1 not compared (first block offered H_0): not switched");
  EXPECT_EQ(s.GetLatestBlockHeight(), 0u);
  EXPECT_FALSE(seams().refusedBefore(s, rival));
  EXPECT_EQ(seams().alarmRefused(s, rival), nullptr);
  // A full server's wallet reads are the ledger's.
  const std::string did = blockchain::Genesis_NodeID();
  const blockchain::WalletBalance w = blockchain::WalletOf(*s.chain, did);
  EXPECT_EQ(seams().walletOf(s, did), (std::pair<int64_t, uint32_t>{w.balance, w.paid}));
  EXPECT_EQ(seams().coinStrBal(s, -150'000'000), "-1.50000000");
  // Nothing is queued while there is no transfer queue, whatever the balance.
  auto queued = seams().queueTX(s, 1'000'000'000'000, blockchain::TX{});
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().Message(), "the coin transfer queue is not running here");
  // The request table registers again as it did at start.
  EXPECT_FALSE(seams().initHandlers(s));
  // The UDP step opened the manager, with the messaging layer as its handler.
  ASSERT_NE(s.udpManager, nullptr);
  EXPECT_NE(s.messages, nullptr);
  EXPECT_NE(s.udpManager->localEndpoint().port(), 0);
  // A full server's start-up started its two session servers.
  EXPECT_EQ(s.tcp.addresses().size(), 2u);
}

TEST_F(SeamsTest, TheConnectionServersCloseTheConnection) {
  using boost::asio::ip::tcp;
  for (bool relay : {false, true}) {
    SCOPED_TRACE(relay ? "serveCloudRelay" : "serveRelHTTP");
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket served = acceptor.accept();
    if (relay) {
      seams().serveCloudRelay(*s_, std::move(served));
    } else {
      seams().serveRelHTTP(*s_, std::move(served));
    }
    char byte;
    boost::system::error_code ec;
    boost::asio::read(client, boost::asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, boost::asio::error::eof);
  }
}

TEST(SeamsTable, AnEntryReplacedRecordsAndAnEmptyOneIsNeutralAgain) {
  Seams seams;
  int seen = 0;
  seams.cnUsable = [&](Service&) {
    ++seen;
    return true;
  };
  Home home;
  Keys keys;
  service::Seams copy = seams;
  copy.cnUsable = nullptr;  // back to the neutral default
  auto s = Build(keys, true, std::move(seams));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->seams.cnUsable(*s));
  EXPECT_EQ(seen, 1);
  EXPECT_FALSE(copy.cnUsable(*s));
  EXPECT_EQ(decltype(copy.cnUsable)::name(), "cnUsable");
}

}  // namespace
