// The periodic own-column update on a real service, started by the test: each skip reason
// once, and a due rotation that replaces the oldest connector by the oracle's draw (a full
// server registered on the chain, answering on a session server on loopback once it is up),
// sends the signed row as UPDATE_STAGED to the organizer (a loopback UDP socket) and starts
// the cooldown. The drawn server listens on the session port 28633, which a full server of
// another test holds on every address.
// ctest-resource-lock: vimo_ports
#include "service/rows/self_update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "blockchain/model/genesis.h"
#include "blockchain/rules/centres.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/json.h"
#include "service/row_test_util.h"
#include "service/net/session.h"
#include "service/net/session_test_util.h"
#include "service/peers/columns.h"
#include "service/rows/node_signed.h"
#include "service/rows/register_msgs.h"
#include "service/service_test_util.h"
#include "service/sink_routes.h"
#include "utils/short_form.h"

namespace {

using blockchain::Attr;
using blockchain::Node;
using service::Service;
using utils::Short;

// Whether the own column's rotation is due, as the test says.
class RotationDue : public service::NoTopology {
 public:
  bool rotationDue(const Node&) override { return due.load(); }
  std::atomic<bool> due{false};
};

class SelfUpdateTest : public testing::Test {
 protected:
  void SetUp() override {
    service::Service::Options o = servicetest::Options(keys_, true);
    o.rounds = false;
    o.topology = rotation_;
    s_ = servicetest::Build(std::move(o));
    ASSERT_TRUE(s_);
    // The organizer is a full server at the sink.
    service::MeshEntry e;
    e.IsFull = true;
    e.Addr = sink_.target();
    s_->mesh.Store(org_.id(), std::move(e));
    // The full server the oracle will draw, registered early enough for draws to see it.
    Node drawn;
    drawn.ID = drawn_->DID();
    drawn.IsFull = true;
    drawn.Address = "127.0.0.139:17939";
    drawn.Connectors.emplace();
    drawn.Hash = service::hashData(drawn);
    drawn.Signature = *drawn_->Sign(brova::ByteView(drawn.Hash.data(), drawn.Hash.size()));
    rowtest::Write(*s_, {{drawn, Attr::REGISTRATION}});
    std::unique_lock lock(s_->chain->chainLock);
    s_->chain->WorkerQueue = {{}, {}, blockchain::Pairs({org_.id()})};
  }
  Node Own(std::vector<std::string> column) {
    utils::BlsSign me(keys_.service);
    Node n;
    n.ID = me.DID();
    n.IsFull = true;
    n.Address = "127.0.0.1:17939";
    n.Connectors = std::move(column);
    n.Hash = service::hashData(n);
    n.Signature = *me.Sign(brova::ByteView(n.Hash.data(), n.Hash.size()));
    return n;
  }

  servicetest::Home home_;
  servicetest::Keys keys_;
  nettest::Peer sink_;
  rowtest::Key org_;
  const std::shared_ptr<const utils::BlsSign> drawn_ = sesstest::Key(139);
  std::shared_ptr<RotationDue> rotation_ = std::make_shared<RotationDue>();
  std::shared_ptr<Service> s_;
};

TEST_F(SelfUpdateTest, SkipsThenRotatesTheOldestConnector) {
  servicetest::LogLines logs;
  const auto skipped = [&](const std::string& reason) {
    return logs.With("[COLUPD] own column update not sent: " + reason).size();
  };
  service::UpdateNodeViaUDP(*s_);
  service::UpdateNodeViaUDP(*s_);
  EXPECT_EQ(skipped("own row missing in PKDB"), 1u) << logs.All();

  rowtest::Write(*s_, {{Own({rowtest::Key{}.id() + "|1"}), Attr::REGISTRATION}});
  service::UpdateNodeViaUDP(*s_);
  EXPECT_EQ(skipped("short row: the quick fill travels on REGISTRATION, not UPDATE"), 1u);

  // A full column; the genesis server is one of its connectors, so the draw's one free full
  // server is the test's.
  while (s_->tipH() < 12) rowtest::Write(*s_, {});
  const uint32_t limit = service::fullColumnLimit(*s_, s_->tipH() + 1);
  std::vector<std::string> ids;
  ids.push_back(blockchain::Genesis_NodeID());
  for (uint32_t i = 1; i < limit; ++i) ids.push_back(rowtest::Key{}.id());
  std::vector<std::string> column;
  for (uint32_t i = 0; i < limit; ++i) column.push_back(ids[i] + (i == 1 ? "|2" : "|5"));
  rowtest::Write(*s_, {{Own(column), Attr::UPDATE}});
  uint32_t tip = s_->tipH();
  {
    const std::set<std::string> taken(ids.begin(), ids.end());
    const auto pickAt = [&](uint32_t h) {
      return blockchain::ConnectorPick(*s_->chain, s_->NodeID(), h, taken);
    };
    // The star cell a height draws from holds the free server only at some heights (the
    // node's key is the run's own): empty blocks until one does.
    for (int i = 0; i < 64; ++i) {
      auto pick = pickAt(tip);
      if (pick && *pick && (*pick)->ID == drawn_->DID()) break;
      rowtest::Write(*s_, {});
      tip = s_->tipH();
    }
    auto pick = pickAt(tip);
    ASSERT_TRUE(pick && *pick) << (pick ? "no row" : pick.error().Message());
    ASSERT_EQ((*pick)->ID, drawn_->DID());
  }
  service::UpdateNodeViaUDP(*s_);  // nothing due
  rotation_->due = true;
  // Nothing answers at the drawn server's address yet.
  service::UpdateNodeViaUDP(*s_);
  EXPECT_EQ(skipped("the draw at H_" + std::to_string(tip) + ", " + Short(drawn_->DID()) +
                    " @ 127.0.0.139:17939, does not answer now — this slot passes"),
            1u)
      << logs.All();
  EXPECT_TRUE(servicetest::ReceiveEnvelopes(sink_, std::chrono::milliseconds(300)).empty());

  // The drawn server answers as itself on its session port.
  auto server = service::net::SessionServer::Listen(
      "127.0.0.139:28633", sesstest::ServerOptions(drawn_), [](const service::SessionPtr& sess) {
        while (sess->Recv(std::chrono::seconds(10))) {
        }
      });
  ASSERT_TRUE(server) << server.error().Message();
  service::UpdateNodeViaUDP(*s_);
  EXPECT_TRUE(logs.Has("[ROTATE] rotation (24–72 h): " + Short(drawn_->DID()) + " (drawn at H_" +
                       std::to_string(tip) + ") replaces " + Short(ids[1]) + " (the oldest)"))
      << logs.All();
  std::vector<Node> sent;
  for (const service::UDPMessage& m : servicetest::ReceiveEnvelopes(sink_)) {
    auto u = brova::json::Decode<service::UpdateMsg>(m.Data.text());
    if (m.Type == "UPDATE_STAGED" && u && u->Node) sent.push_back(*u->Node);
  }
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::string> want;
  for (uint32_t i = 0; i < limit; ++i) {
    if (i != 1) want.push_back(ids[i]);
  }
  want.push_back(drawn_->DID());
  EXPECT_EQ(*sent[0].Connectors, want);
  EXPECT_FALSE(service::nodeSigned(sent[0]));
  EXPECT_TRUE(logs.Has("sendStaged: UpdateNodeViaUDP staged result sent to 1 dd-ers (itself false)"));
  // The cooldown holds the next pass back.
  EXPECT_TRUE(service::selfSubmitCooldownActive(*s_));
  service::UpdateNodeViaUDP(*s_);
  EXPECT_EQ(skipped("sent one within the last round"), 1u);
  server.value()->Stop();
}

}  // namespace
