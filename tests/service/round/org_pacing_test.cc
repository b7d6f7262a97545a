// Organizer pacing: the plan as a pure function (its cases in one table), and one paced send
// run of a real service, with its real organizer signature and hello, to plain UDP sockets on
// loopback, moved by a test clock.
#include "service/round/org_pacing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "service/base/timing.h"
#include "service/net/chunking.h"
#include "service/net/envelope.h"
#include "service/net/net_test_util.h"
#include "service/peers/mesh_map.h"
#include "service/service_test_util.h"

namespace {

using nettest::Peer;
using nettest::Rows;
using service::OrgPaceItem;
using service::Service;

OrgPaceItem Sig(std::string pk) { return {true, std::move(pk)}; }
OrgPaceItem Hello(std::string pk) { return {false, std::move(pk)}; }

TEST(OrgPacePlan, Cases) {
  const std::string me = "me";
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> queue;
    std::vector<OrgPaceItem> plan;
  };
  const std::vector<Case> cases = {
      {"four organizers with this node, five committers",
       {{"x"}, {"c1", "c2", "c3", "c4", "c5"}, {"o1", me, "o2", "o3"}},
       {Sig("o1"), Hello("c1"), Sig("o2"), Hello("c2"), Sig("o3"), Hello("c3"), Hello("c4"),
        Hello("c5")}},
      {"a node twice in WQ[2] gets one signature; one in both rows gets one of each",
       {{"x"}, {"o1", "c1"}, {"o1", "o1", me}},
       {Sig("o1"), Hello("o1"), Hello("c1")}},
      {"empty IDs and this node are left out of both lists",
       {{}, {"", me, "c1"}, {"", "o1", me}},
       {Sig("o1"), Hello("c1")}},
      {"more organizers than committers end the plan with signatures",
       {{}, {"c1"}, {me, "o1", "o2", "o3"}},
       {Sig("o1"), Hello("c1"), Sig("o2"), Sig("o3")}},
      {"a queue of two rows has hellos only", {{}, {"c1", "c2"}}, {Hello("c1"), Hello("c2")}},
      {"a queue of one row plans nothing", {{"o1"}}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service::orgPacePlan(Rows(c.queue), me), c.plan) << c.name;
  }
}

TEST(OrgPacePlan, OffsetsSpreadTheSends) {
  using std::chrono::milliseconds;
  const std::vector<int64_t> ms = {0, 500, 1500, 2500, 3500, 4500, 5500, 6500};
  for (size_t i = 0; i < ms.size(); ++i) {
    EXPECT_EQ(service::paceOffset(i), milliseconds(ms[i]) / service::timing::Divisor()) << i;
  }
}

class OrgPacing : public testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < kOrgs; ++i) ids_.push_back(blockchain::hometest::DidOf('a', i));
    for (size_t i = 0; i < kCommitters; ++i) ids_.push_back(blockchain::hometest::DidOf('c', i));
    for (size_t i = 0; i < ids_.size(); ++i) sinks_[ids_[i]] = std::make_unique<Peer>();
  }

  // A full server in WQ[2] with three other organizers and five committers; without its
  // private key (`keyed` false) it signs nothing, so it can build neither of its two
  // envelopes. The mesh map names each sink's node as a full server at the sink's address.
  std::shared_ptr<Service> Start(bool keyed = true) {
    keys_ = std::make_unique<servicetest::Keys>(/*withServiceKey=*/keyed);
    if (!keyed) keys_->identity->SetPrivate(nullptr);
    // The test drives the queue's roles itself: no rounds of the service's own.
    auto s = servicetest::BuildQuiet(*keys_, true, &clock_);
    if (!s) return nullptr;
    // The signature carries the tip's block: a passive one fits one datagram, whose send
    // does not wait for the test clock between chunks.
    if (!blockchain::Append_Block(*s->chain, servicetest::NextBlock(*s))) return nullptr;
    for (const auto& [id, sink] : sinks_) {
      service::MeshEntry e;
      e.IsFull = true;
      e.Addr = sink->target();
      s->mesh.Store(id, std::move(e));
    }
    std::vector<std::string> orgs(ids_.begin(), ids_.begin() + kOrgs);
    orgs.insert(orgs.begin() + 1, s->NodeID());
    std::unique_lock lock(s->chain->chainLock);
    s->chain->WorkerQueue =
        Rows({{}, std::vector<std::string>(ids_.begin() + kOrgs, ids_.end()), orgs});
    return s;
  }

  // The type of the one message the node's sink got within `wait`, reassembled from its
  // chunks (the signature carries the block); "" for none.
  std::string Got(const std::string& id, std::chrono::milliseconds wait) {
    service::net::ChunkAssembler chunks(brova::SystemClock());
    while (auto d = sinks_.at(id)->recv(wait)) {
      std::optional<brova::Bytes> whole = *d;
      if (service::net::isChunk(*d)) whole = chunks.add(*d, "sink");
      if (!whole) continue;
      auto m = service::net::decodeEnvelope(*whole);
      return m ? m->Type : "?";
    }
    return "";
  }

  static constexpr size_t kOrgs = 3, kCommitters = 5;
  servicetest::Home home_;
  std::unique_ptr<servicetest::Keys> keys_;
  brova::TestClock clock_;
  std::vector<std::string> ids_;  // the organizers, then the committers
  std::map<std::string, std::unique_ptr<Peer>> sinks_;
};

// The plan's order of destinations, as ids_ indexes them.
std::vector<std::pair<bool, size_t>> Order() {
  return {{true, 0}, {false, 3}, {true, 1}, {false, 4}, {true, 2}, {false, 5}, {false, 6}, {false, 7}};
}

TEST_F(OrgPacing, SendsEachItemAtItsOffset) {
  servicetest::LogLines log;
  auto s = Start();
  ASSERT_TRUE(s);
  const uint32_t h = s->GetLatestBlockHeight();
  service::orgDisseminate(*s, h);
  EXPECT_EQ(log.With("_ORGPACE_"),
            std::vector<std::string>{brova::Sprintf(
                "_ORGPACE_ H:%d org-sig 3 + org-hello 5 destinations, last at %.1f s", h,
                6.5 / service::timing::Divisor())});
  brova::Duration moved{0};
  const auto order = Order();
  for (size_t i = 0; i < order.size(); ++i) {
    const auto [sig, at] = order[i];
    // Not before its time...
    if (i > 0) {
      EXPECT_EQ(Got(ids_[at], std::chrono::milliseconds(50)), "") << i;
    }
    clock_.Advance(service::paceOffset(i) - moved);
    moved = service::paceOffset(i);
    // ...and at it.
    EXPECT_EQ(Got(ids_[at], std::chrono::milliseconds(3000)), sig ? "DDSIG" : "DDHELLO") << i;
  }
  for (const std::string& id : ids_) EXPECT_EQ(Got(id, std::chrono::milliseconds(20)), "");
}

TEST_F(OrgPacing, NothingWithoutAnEnvelopeOrOutsideWQ2) {
  servicetest::LogLines log;
  auto s = Start(/*keyed=*/false);
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->sign);
  service::orgDisseminate(*s, s->GetLatestBlockHeight());
  {
    std::unique_lock lock(s->chain->chainLock);
    s->chain->WorkerQueue[2].clear();
  }
  service::orgDisseminate(*s, s->GetLatestBlockHeight());
  EXPECT_FALSE(log.Has("_ORGPACE_"));
  clock_.Advance(std::chrono::seconds(10));
  for (const std::string& id : ids_) EXPECT_EQ(Got(id, std::chrono::milliseconds(20)), "");
}

TEST_F(OrgPacing, APlanOfOneItemEndsAtZero) {
  servicetest::LogLines log;
  auto s = Start();
  ASSERT_TRUE(s);
  {
    std::unique_lock lock(s->chain->chainLock);
    s->chain->WorkerQueue = Rows({{}, {}, {s->NodeID(), ids_[0]}});
  }
  const uint32_t h = s->GetLatestBlockHeight();
  service::orgDisseminate(*s, h);
  EXPECT_TRUE(log.Has(brova::Sprintf(
      "_ORGPACE_ H:%d org-sig 1 + org-hello 0 destinations, last at 0.0 s", h)));
  EXPECT_EQ(Got(ids_[0], std::chrono::milliseconds(3000)), "DDSIG");
}

}  // namespace
