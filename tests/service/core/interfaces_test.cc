// The default objects of the features this program does not carry yet: a neutral answer for
// every question, a clear failure for every operation that answers an error, and the few
// answers that shape what a node without the feature does.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include "blockchain/ledger/wallet.h"
#include "blockchain/model/genesis.h"
#include "service/core/evidence.h"
#include "service/core/releases.h"
#include "service/core/remote_queries.h"
#include "service/core/social.h"
#include "service/core/topology.h"
#include "service/net/consensus_records.h"
#include "service/net/udp_manager.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "service/sync/no_fork_judgement.h"

namespace {

using servicetest::Home;
using servicetest::Keys;
using service::Service;

struct Defaults {
  service::NoForkJudgement fork;
  service::NoRemoteQueries remote;
  service::NoTopology topology;
  service::NoEvidence evidence;
  service::NoReleases releases;
  service::NoSocial social;
};

TEST(DefaultInterfaces, OperationsThatAnswerAnErrorSayTheyAreNotBuilt) {
  Defaults d;
  api::PayRequest pay;
  api::CoinPayRequest coin;
  api::TransferStatusRequest status;
  api::ReleaseRequest release;
  api::OwnRequest own;
  api::AdvertRequest advert;
  api::QRCRequest qrc;
  api::SocialRequest social;
  struct Case {
    std::string name;
    std::function<brova::Error()> call;
  };
  const auto error = [](const auto& result) { return result ? brova::Error() : result.error(); };
  for (const Case& c : std::vector<Case>{
           {"verifyPayloadAtOC", [&] { return d.remote.verifyPayloadAtOC({}, 3); }},
           {"wholeAtOC", [&] { return error(d.remote.wholeAtOC("f", "{}")); }},
           {"verifyFinalizedAtOC", [&] { return d.remote.verifyFinalizedAtOC({}); }},
           {"observedAddr", [&] { return error(d.topology.observedAddr()); }},
           {"ListPay", [&] { return error(d.evidence.ListPay(&pay)); }},
           {"CoinPay", [&] { return error(d.evidence.CoinPay(&coin)); }},
           {"TransferStatus", [&] { return error(d.evidence.TransferStatus(&status)); }},
           {"Release", [&] { return error(d.releases.Release(&release)); }},
           {"Own", [&] { return error(d.releases.Own(&own)); }},
           {"FingerAdvert", [&] { return error(d.social.FingerAdvert(&advert)); }},
           {"QRC", [&] { return error(d.social.QRC(&qrc)); }},
           {"Social", [&] { return error(d.social.Social(&social)); }},
       }) {
    const brova::Error err = c.call();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.name + ": not built in this program yet");
  }
  // A client's remote read fails, naming the call.
  auto call = d.remote.callRemote("GetPKById", "\"ab\"");
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().Message().rfind("GetPKById: a client reads the chain through its "
                                         "connectors", 0),
            0u);
  // Nothing may be reported as queued that never leaves, whatever the balance.
  auto queued = d.evidence.queueTX(1'000'000'000'000, blockchain::TX{});
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().Message(), "the coin transfer queue is not running here");
}

// A column-query op nobody serves is answered "unknown op", never an empty answer.
bool Unserved(const std::function<void(service::colqMsg&)>& serve) {
  service::colqMsg resp;
  serve(resp);
  return resp.err == "unknown op" && resp.ans.empty() && resp.out.empty();
}

TEST(DefaultInterfaces, QuestionsGetNeutralAnswers) {
  Defaults d;
  const blockchain::ClockBlock cb;
  const blockchain::Node row;
  const blockchain::BlockPtr block = blockchain::GetGenesisBlock();
  struct Case {
    std::string name;
    bool neutral;
  };
  for (const Case& c : std::vector<Case>{
           {"newTurn", d.topology.newTurn() == nullptr},
           {"rotationAt", d.topology.rotationAt(row) == 0},
           {"rotationDue", !d.topology.rotationDue(row)},
           {"centersOfMe", d.topology.centersOfMe().empty()},
           {"goOnline", d.topology.goOnline().empty()},
           {"syncFromColumn", !d.topology.syncFromColumn(9)},
           {"answerWhoami", !d.topology.answerWhoami(nullptr, {})},
           {"colqTargets", d.remote.colqTargets().empty()},
           {"occbRaw", d.remote.occbRaw(cb, {}, "c") == std::nullopt},
           {"serveOwn", Unserved([&](service::colqMsg& r) { d.remote.serveOwn(r, {}); })},
           {"serveRelFile",
            Unserved([&](service::colqMsg& r) { d.remote.serveRelFile(r, {}); })},
           {"serveCall", Unserved([&](service::colqMsg& r) { d.remote.serveCall(r, block, {}); })},
           {"aubiLine", d.evidence.aubiLine(4).empty()},
           {"ownRelSum", d.releases.ownRelSum() == common::Hash{}},
           {"liveOCHosts", d.releases.liveOCHosts().empty()},
           {"qrcPass", !d.social.qrcPass()},
           {"serveFinger", !d.social.serveFinger(nullptr, {})},
           {"handleQRC", !d.social.handleQRC(nullptr, {})},
           {"handleMail", !d.social.handleMail(nullptr, {})},
           {"refusedAwaiting", !d.fork.refusedAwaiting(9).ok},
           {"selfRevAwaiting", !d.fork.selfRevAwaiting(9).ok},
           {"replayChunkPayload", d.fork.replayChunkPayload(block) == std::nullopt},
           {"noteWinner", !d.fork.noteWinner(cb, block)},
           {"branchLostNow", !d.fork.branchLostNow("a", 3)},
           {"lifeFirstBlock", !d.fork.lifeFirstBlock(block)},
           {"lifeOf", d.fork.lifeOf(block) == 0},
           {"refusedBefore", !d.fork.refusedBefore(block)},
           {"alarmRefused", d.fork.alarmRefused(block) == nullptr},
       }) {
    EXPECT_TRUE(c.neutral) << c.name;
  }
  EXPECT_EQ(d.evidence.coinStrBal(-150'000'000), "-1.50000000");
}

TEST(DefaultInterfaces, ANodeWithoutForkJudgementGoesByForkChoiceAndSyncsAsAsked) {
  Home home;
  Keys keys;
  auto s = servicetest::BuildQuiet(keys, /*full=*/true);
  ASSERT_TRUE(s);
  service::NoForkJudgement fork;
  // No self-review checkpoint: the sync target stands; a split probe lets the target's branch
  // win at the target.
  const service::HeightFlag p = fork.syncReviewPoint(42);
  EXPECT_EQ(p.h, 42u);
  EXPECT_TRUE(p.ok);
  const service::SplitProbe probe = fork.probeSplit("n", 42);
  EXPECT_TRUE(probe.theirsWins);
  EXPECT_EQ(probe.splitHeight, 42u);
  EXPECT_FALSE(probe.err);
  // A split goes by the beauty order: a signed block beats a passive one.
  auto passive = servicetest::NextBlock(*s);
  auto active = blockchain::handletest::MakeBlock(*s->Latest(), {});
  EXPECT_TRUE(fork.splitJudge(passive, active));
  EXPECT_FALSE(fork.splitJudge(active, passive));
  EXPECT_TRUE(fork.siblingWins(passive, active));
  // Fork choice judges a synced block at an occupied height.
  const blockchain::BlockPtr rival = blockchain::GetGenesisBlock();
  EXPECT_EQ(fork.forkOpen(*s, rival, "peer").Message(),
            "block H=0 not admissible: split at H_1 not compared (first block offered H_0): "
            "not switched");
  EXPECT_EQ(s->GetLatestBlockHeight(), 0u);
  // A look-down is a plain sync from the node, which this one cannot reach.
  EXPECT_TRUE(fork.lookDown(*s, blockchain::handletest::DID(1), 3, "", {}));
  // The service judges its own splits: the own check comes before beauty, and the active
  // block records no hash of its payload.
  EXPECT_FALSE(s->SplitJudge(passive, active));
  EXPECT_TRUE(s->SplitJudge(active, passive));
}

TEST(DefaultInterfaces, TheConnectionServerClosesTheConnection) {
  using boost::asio::ip::tcp;
  service::NoReleases releases;
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket served = acceptor.accept();
  releases.serveRelHTTP(std::move(served));
  char byte;
  boost::system::error_code ec;
  boost::asio::read(client, boost::asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
}

TEST(DefaultInterfaces, AFullServerBuiltWithThemStartsItsOwnFeatures) {
  Home home;
  Keys keys;
  auto s = servicetest::Build(keys, /*full=*/true);
  ASSERT_TRUE(s);
  // A full server's wallet reads are the ledger's.
  const std::string did = blockchain::Genesis_NodeID();
  const blockchain::WalletBalance w = blockchain::WalletOf(*s->chain, did);
  EXPECT_EQ(service::walletOf(*s, did), (std::pair<int64_t, uint32_t>{w.balance, w.paid}));
  // The UDP step opened the manager, with the messaging layer as its handler, and the
  // start-up started its two session servers.
  ASSERT_NE(s->udpManager, nullptr);
  EXPECT_NE(s->messages, nullptr);
  EXPECT_NE(s->udpManager->localEndpoint().port(), 0);
  EXPECT_EQ(s->tcp.addresses().size(), 2u);
}

}  // namespace
