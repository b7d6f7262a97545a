// Going online over real sessions on loopback: the connectors of a registered column played
// by session servers that answer "whoami" (or stay silent once), closed ports, and a node
// without a row whose answer runs a pass that holds a seed session.
// ctest-resource-lock: vimo_ports
#include "service/peers/go_online.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/records.h"
#include "brova/base/format.h"
#include "service/net/net_test_util.h"
#include "service/net/session.h"
#include "service/net/session_test_util.h"
#include "service/peers/col_sessions.h"
#include "service/peers/seed_lists.h"
#include "service/row_test_util.h"
#include "service/service_test_util.h"
#include "service/whoami_peer.h"

namespace {

using blockchain::Attr;
using blockchain::Node;
using namespace std::chrono_literals;

std::shared_ptr<const utils::BlsSign> KeyOf(uint64_t n) { return sesstest::Key(6000 + n); }

using rowtest::Signed;

class GoOnline : public testing::Test {
 protected:
  void SetUp() override {
    s_ = rowtest::Quiet(keys_, /*full=*/true);
    ASSERT_TRUE(s_);
  }
  static std::string Addr(uint8_t net, size_t i) {
    return brova::Sprintf("127.58.%d.%d:17939", net, i + 1);
  }
  static std::string Listen(uint8_t net, size_t i) {
    return brova::Sprintf("127.58.%d.%d:28633", net, i + 1);
  }
  // Registers full servers with these keys at Addr(net, i), then this node with a column of
  // them and the extra entries.
  void Register(uint8_t net, const std::vector<std::shared_ptr<const utils::BlsSign>>& peers,
                std::vector<std::string> extra = {}) {
    std::vector<std::pair<Node, Attr>> rows;
    std::vector<std::string> column;
    for (size_t i = 0; i < peers.size(); ++i) {
      rows.push_back({Signed(*peers[i], true, Addr(net, i), {}), Attr::REGISTRATION});
      column.push_back(peers[i]->DID() + "|1");
    }
    for (std::string& e : extra) column.push_back(std::move(e));
    rows.push_back({Signed(me_, true, "127.0.0.1:17939", column), Attr::REGISTRATION});
    rowtest::Write(*s_, std::move(rows));
  }
  service::SessionPtr Held(const std::string& did) {
    std::lock_guard lock(s_->colSessMu);
    auto it = s_->colSess.find(did);
    return it == s_->colSess.end() ? nullptr : it->second;
  }

  servicetest::Home home_;
  servicetest::Keys keys_;
  utils::BlsSign me_{keys_.service};
  servicetest::LogLines logs_;
  std::shared_ptr<service::Service> s_;
};

TEST_F(GoOnline, ANodeWithoutARowAnswersNoneAndRunsOnePass) {
  const auto seed = KeyOf(1);
  whoamitest::Connector hello("127.58.9.2:21488", seed);
  ASSERT_FALSE(service::appendSeeds(service::doormatSeedsPath(true), {"127.58.9.2"}));
  EXPECT_EQ(s_->topology->goOnline(), "0/0");
  EXPECT_TRUE(nettest::Eventually([&] {
    return logs_.Has("maintainSeedSessions: holding a session to seed 127.58.9.2 (" +
                     seed->DID() + ")");
  })) << logs_.All();
  s_->Stop();
}

TEST_F(GoOnline, AColumnOfThisNodeAndUnknownEntriesAsksNoneAndRunsNoPass) {
  ASSERT_FALSE(service::appendSeeds(service::doormatSeedsPath(true), {"127.58.9.3"}));
  // An entry whose DID has no row: no dial address.
  Register(2, {}, {me_.DID() + "|1", KeyOf(2)->DID() + "|1"});
  EXPECT_EQ(s_->topology->goOnline(), "0/0");
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(logs_.Has("maintainSeedSessions")) << logs_.All();
}

TEST_F(GoOnline, CountsTheConnectorsThatAnswerAlsoThroughTheClientAPI) {
  std::vector<std::shared_ptr<const utils::BlsSign>> peers;
  for (uint64_t i = 0; i < 5; ++i) peers.push_back(KeyOf(10 + i));
  Register(3, peers);
  whoamitest::Connector up1(Listen(3, 1), peers[1]);
  whoamitest::Connector up3(Listen(3, 3), peers[3]);
  EXPECT_EQ(s_->topology->goOnline(), "2/5");
  // Each silent one was probed twice, each that answered once.
  EXPECT_EQ(up1.whoamis(), 1u);

  api::MyDataRequest req;
  req.Type = "online";
  auto reply = servicetest::Ask<api::MyDataReply>(*s_, req);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->Data, "2/5");
}

TEST_F(GoOnline, AConnectorThatAnswersOnlyTheSecondProbeCountsAndLosesItsHeldSession) {
  const auto a = KeyOf(20);
  Register(4, {a});
  whoamitest::Connector late(Listen(4, 0), a, whoamitest::Answer::kAfterFirst);
  auto held = service::getOrDialColSession(*s_, a->DID(), Addr(4, 0));
  ASSERT_TRUE(held) << held.error().Message();
  ASSERT_EQ(Held(a->DID()), *held);

  EXPECT_EQ(s_->topology->goOnline(), "1/1");
  EXPECT_EQ(late.whoamis(), 2u);
  EXPECT_FALSE(Held(a->DID()));
  EXPECT_TRUE((*held)->Closed());
  // The next pass's ping dials it anew.
  service::pingColSession(*s_, a->DID(), Addr(4, 0));
  service::SessionPtr again = Held(a->DID());
  ASSERT_TRUE(again);
  EXPECT_NE(again, *held);
  s_->Stop();
}

}  // namespace
