// The periodic own-column update on a real service, started by the test: each skip reason
// once, and a due rotation that replaces the oldest connector by the drawn one, sends the
// signed row as UPDATE_STAGED to the organizer (a loopback UDP socket) and starts the
// cooldown.
#include "service/rows/self_update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "blockchain/rules/worker_queue.h"
#include "brova/base/json.h"
#include "row_test_util.h"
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

class SelfUpdateTest : public testing::Test {
 protected:
  void SetUp() override {
    service::Seams seams = rowtest::Quiet();
    seams.mappingOf = [this](Service&, const std::string& id) {
      service::MeshEntry e;
      if (id == org_.id()) e.IsFull = true, e.Addr = sink_.target();
      return e;
    };
    seams.nodeUpdateAllow = [](Service&, const Node*, const Node&, uint32_t) {
      service::Admission a;
      a.allowed = true;
      return a;
    };
    seams.rotationDue = [this](Service&, const Node&) { return due_.load(); };
    seams.drawConnector = [this](Service&, const std::string&, const service::DIDs&,
                                 uint32_t) -> brova::Result<Node> {
      Node n;
      n.ID = drawn_.id();
      n.Address = "127.0.0.139:17939";
      return n;
    };
    seams.roundTripOK = [this](Service&, const std::string&, std::string_view) {
      return answers_.load();
    };
    s_ = servicetest::Build(keys_, true, std::move(seams));
    ASSERT_TRUE(s_);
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
  rowtest::Key org_, drawn_;
  std::atomic<bool> due_{false}, answers_{false};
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

  const uint32_t limit = service::fullColumnLimit(*s_, s_->tipH() + 1);
  std::vector<rowtest::Key> cs(limit);
  std::vector<std::string> column;
  for (uint32_t i = 0; i < limit; ++i) column.push_back(cs[i].id() + (i == 1 ? "|2" : "|5"));
  rowtest::Write(*s_, {{Own(column), Attr::UPDATE}});
  const uint32_t tip = s_->tipH();
  service::UpdateNodeViaUDP(*s_);  // nothing due
  due_ = true;
  service::UpdateNodeViaUDP(*s_);
  EXPECT_EQ(skipped("the draw at H_" + std::to_string(tip) + ", " + Short(drawn_.id()) +
                    " @ 127.0.0.139:17939, does not answer now — this slot passes"),
            1u)
      << logs.All();
  EXPECT_TRUE(servicetest::ReceiveEnvelopes(sink_, std::chrono::milliseconds(300)).empty());

  answers_ = true;
  service::UpdateNodeViaUDP(*s_);
  EXPECT_TRUE(logs.Has("[ROTATE] rotation (24–72 h): " + Short(drawn_.id()) + " (drawn at H_" +
                       std::to_string(tip) + ") replaces " + Short(cs[1].id()) + " (the oldest)"));
  std::vector<Node> sent;
  for (const service::UDPMessage& m : servicetest::ReceiveEnvelopes(sink_)) {
    auto u = brova::json::Decode<service::UpdateMsg>(m.Data.text());
    if (m.Type == "UPDATE_STAGED" && u && u->Node) sent.push_back(*u->Node);
  }
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::string> want;
  for (uint32_t i = 0; i < limit; ++i) {
    if (i != 1) want.push_back(cs[i].id());
  }
  want.push_back(drawn_.id());
  EXPECT_EQ(*sent[0].Connectors, want);
  EXPECT_FALSE(service::nodeSigned(sent[0]));
  EXPECT_TRUE(logs.Has("sendStaged: UpdateNodeViaUDP staged result sent to 1 dd-ers (itself false)"));
  // The cooldown holds the next pass back.
  EXPECT_TRUE(service::selfSubmitCooldownActive(*s_));
  service::UpdateNodeViaUDP(*s_);
  EXPECT_EQ(skipped("sent one within the last round"), 1u);
}

}  // namespace
