// The rejoin from the own column against scripted sync servers on loopback: a connector that
// is busy, one that answers as another node, one that serves the chain, in whatever order
// the random draw gives, and a node with no connector to ask. The peers listen on the session
// port 28633.
// ctest-resource-lock: vimo_ports
#include "service/sync/column_rejoin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/handle_test_util.h"
#include "blockchain/model/block_time.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "service/base/timing.h"
#include "service/net/session_test_util.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "service/sync/guarded_sync.h"
#include "service/sync/sync_peer.h"
#include "utils/short_form.h"

namespace {

using blockchain::BlockPtr;
using blockchain::Node;
using namespace std::chrono_literals;

const std::string kBusy = R"({"type":"busy"})";
constexpr uint64_t kA = 7400, kB = 7401, kC = 7402, kStranger = 7403, kSender = 7408;

BlockPtr PassiveOn(const blockchain::Block& prev) {
  auto b = std::make_shared<blockchain::Block>();
  const int64_t stamp = blockchain::TsAddMs(prev.Head().Timestamp,
                                            service::timing::Ms(service::timing::kHeightSpacing));
  *b->Header = blockchain::PassiveHeader(prev.Head().Height + 1, stamp,
                                         blockchain::BlockHash(prev), blockchain::Genesis_NodeID());
  return b;
}

Node Row(const std::string& did, const std::string& address,
         std::vector<std::string> column = {}) {
  Node r = blockchain::handletest::Row(did, 1, std::move(column));
  r.Address = address;
  return r;
}

std::string Ip(uint64_t key) { return "127.0.74." + std::to_string(key - kA + 1); }

class ColumnRejoin : public testing::Test {
 protected:
  void SetUp() override {
    service::Service::Options o = servicetest::Options(keys_, /*full=*/true);
    o.rounds = false;
    o.syncRead = brova::Duration(200ms);
    s_ = servicetest::Build(std::move(o));
    ASSERT_TRUE(s_);
  }
  // Registers A, B and C at their addresses and this node with `column` (keys; 0 is itself).
  void Register(const std::vector<uint64_t>& column) {
    std::vector<std::string> entries;
    for (uint64_t k : column) {
      entries.push_back((k == 0 ? s_->NodeID() : sesstest::Key(k)->DID()) + "|1");
    }
    Node own = Row(s_->NodeID(), "127.0.0.1:17939", entries);
    std::vector<std::pair<Node, blockchain::Attr>> rows;
    for (uint64_t k : {kA, kB, kC, kSender}) {
      rows.emplace_back(Row(sesstest::Key(k)->DID(), Ip(k) + ":17939"),
                        blockchain::Attr::REGISTRATION);
    }
    rows.emplace_back(own, blockchain::Attr::REGISTRATION);
    ASSERT_TRUE(blockchain::Append_Block(
        *s_->chain, blockchain::handletest::MakeBlock(*s_->Latest(), std::move(rows))));
    chain_ = {s_->Latest()};
    while (chain_.size() < 16) chain_.push_back(PassiveOn(*chain_.back()));
  }

  servicetest::Home home_;
  servicetest::Keys keys_;
  servicetest::LogLines log_;
  std::shared_ptr<service::Service> s_;
  std::vector<BlockPtr> chain_;
};

TEST_F(ColumnRejoin, AConnectorShortOfTheTargetIsPassedForTheNextThatServes) {
  Register({kA, kB});
  synctest::SyncPeer a(Ip(kA), kA, {kBusy});
  synctest::SyncPeer b(Ip(kB), kB);
  b.Serve(chain_);
  const std::string sa = utils::Short(sesstest::Key(kA)->DID());
  const std::string sb = utils::Short(sesstest::Key(kB)->DID());
  // The order is the draw's: each round asks one height more until A came first once.
  bool aFirst = false;
  for (uint32_t target = 2; target < chain_.size() && !aFirst; ++target) {
    SCOPED_TRACE(target);
    log_.Clear();
    ASSERT_TRUE(service::syncFromColumn(*s_, target));
    EXPECT_EQ(s_->tipH(), target);
    const size_t synced = log_.IndexOf(
        brova::Sprintf("_REJOIN_ H:%d synced from connector %s", target, sb));
    ASSERT_NE(synced, std::string::npos) << log_.All();
    const size_t shortA = log_.IndexOf(brova::Sprintf(
        "_REJOIN_ connector %s short of H_%d: sync server is itself syncing", sa, target));
    if (shortA == std::string::npos) continue;
    aFirst = true;
    EXPECT_LT(shortA, synced);
    EXPECT_TRUE(s_->stall.err().starts_with(sa + ": sync server is itself syncing"))
        << s_->stall.err();
  }
  EXPECT_TRUE(aFirst) << "the draw never put A first";
  EXPECT_FALSE(log_.Has("none of"));
}

TEST_F(ColumnRejoin, NoConnectorServingEndsWithTheSendersTurn) {
  // C's address is held by another node: its dial fails without a line.
  Register({kA, kC});
  synctest::SyncPeer a(Ip(kA), kA, {kBusy});
  synctest::SyncPeer stranger(Ip(kC), kStranger);
  stranger.Serve(chain_);
  EXPECT_FALSE(service::syncFromColumn(*s_, 5));
  EXPECT_EQ(s_->tipH(), 1u);
  EXPECT_TRUE(log_.Has("_REJOIN_ H:5 none of 2 connectors served — the CB's sender"))
      << log_.All();
  EXPECT_EQ(log_.With("short of").size(), 1u) << log_.All();
  EXPECT_EQ(stranger.getblocks(), 0);

  // The guarded sync in rejoin mode asks the column first, then the clock block's sender.
  log_.Clear();
  synctest::SyncPeer sender(Ip(kSender), kSender);
  sender.Serve(chain_);
  service::guardedSyncW(*s_, sender.did(), 5, Ip(kSender) + ":17939", /*gap=*/true,
                        /*rejoin=*/true, std::nullopt, false);
  EXPECT_EQ(s_->tipH(), 5u);
  const size_t none = log_.IndexOf("_REJOIN_ H:5 none of 2 connectors served");
  const size_t done = log_.IndexOf("_SYNC_ done success from H_1 to H_5");
  ASSERT_NE(none, std::string::npos) << log_.All();
  ASSERT_NE(done, std::string::npos) << log_.All();
  EXPECT_LT(none, done);
  EXPECT_GT(sender.getblocks(), 0);
}

TEST_F(ColumnRejoin, ANodeWithNoCandidateAnswersFalseWithoutALine) {
  EXPECT_FALSE(service::syncFromColumn(*s_, 3));
  // Its column names only itself and a node without a row.
  Register({0, kStranger});
  EXPECT_FALSE(service::syncFromColumn(*s_, 3));
  EXPECT_FALSE(s_->topology->syncFromColumn(3));
  EXPECT_FALSE(log_.Has("_REJOIN_")) << log_.All();
}

}  // namespace
