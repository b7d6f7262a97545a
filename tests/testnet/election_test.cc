// The genesis server's own election in one process, on the test network whose genesis key is
// a fixture: its candidate blocks, its own clock block from its registry row (a founder's, so
// carrying the release sum), the election and the confirmation with the real worker queue,
// two heights on: an active block it signed, then a floor block.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "blockchain/model/hash_rules.h"
#include "blockchain/model/network_data.h"
#include "blockchain/store/tip.h"
#include "service/core/releases.h"
#include "service/round/election.h"
#include "service/round/verification.h"
#include "service/net/consensus_records.h"
#include "service/service_test_util.h"
#include "testnet/genesis_key.h"
#include "utils/short_form.h"

#ifndef VIMO_TEST_NETWORK
#error "the genesis server's election test is built in the test-network tree only"
#endif

namespace {

using blockchain::BlockPtr;
using service::Service;

brova::ByteView View(const common::Hash& h) { return brova::ByteView(h.data(), h.size()); }

using testnet::GenesisKey;

// The release files this node vouches for, summed.
class ReleaseSum : public service::NoReleases {
 public:
  explicit ReleaseSum(const common::Hash& sum) : sum_(sum) {}
  common::Hash ownRelSum() override { return sum_; }

 private:
  const common::Hash sum_;
};

TEST(GenesisElection, WritesItsSignedBlockThenAFloorBlock) {
  servicetest::Home home;
  servicetest::Keys keys(false);
  const brova::Bn256KeyPair g = GenesisKey();
  keys.identity->ServiceIdentities.push_back(brova::network::NewServiceIdentity(
      "MorvekService", *brova::Bn256(), std::make_shared<brova::Bn256G2Point>(*g.Public),
      std::make_shared<brova::Bn256Scalar>(*g.Private)));
  const utils::BlsSign genesis(g);
  common::Hash relSum{};
  relSum[0] = 7;
  brova::TestClock clock;
  service::Service::Options o = servicetest::Options(keys, true, &clock);
  o.releases = std::make_shared<ReleaseSum>(relSum);
  // The test plays the queue's roles itself: no rounds of the service's own.
  o.rounds = false;
  const std::shared_ptr<Service> s = servicetest::Build(std::move(o));
  ASSERT_TRUE(s);
  ASSERT_EQ(s->NodeID(), genesis.DID());
  const BlockPtr tip = s->Latest();
  const common::Hash prev = blockchain::BlockHash(*tip);
  const blockchain::WorkerQueueSnapshot q = blockchain::SnapshotWorkerQueue(*s->chain);
  ASSERT_FALSE(q.rows.empty() || q.rows[0].empty());
  ASSERT_EQ(q.rows[0][0].PK, genesis.DID());

  // An empty pool: the floor block by the genesis node.
  const BlockPtr floor = service::buildBlockFromBest(*s, tip);
  EXPECT_EQ(*floor->Header, blockchain::PassiveHeader(1, 6, prev, genesis.DID()));

  // Its own signed record in the pool: the active block, wrapped in a clock block from its row.
  service::FinalizedPayload r;
  r.Payload = std::make_shared<blockchain::Payload>();
  r.Payload->Hash = *blockchain::PayloadHash(*r.Payload);
  r.PrevHash = prev;
  r.FinalizerNodeID = genesis.DID();
  r.Timestamp = clock.UnixNano();
  r.Signature = *genesis.Sign(
      View(blockchain::BlockHash(*blockchain::ActiveHeader(1, *r.Payload, genesis.DID(), r.Timestamp, prev))));
  {
    std::lock_guard lock(s->mu);
    s->finalizedPool.emplace(r.FinalizerNodeID, std::make_shared<service::FinalizedPayload>(r));
  }
  const BlockPtr active = service::buildBlockFromBest(*s, tip);
  ASSERT_TRUE(active->IsActive());
  servicetest::LogLines logs;
  service::sendClockMessage(*s, floor);
  service::sendClockMessage(*s, active);
  // Both went out as the round's own clock blocks.
  std::vector<std::shared_ptr<blockchain::ClockBlock>> sent;
  {
    std::lock_guard lock(s->cbMu);
    sent = s->CBs;
  }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]->NewBlock, floor);
  EXPECT_EQ(sent[1]->NewBlock, active);
  EXPECT_TRUE(logs.Has("|| header: no proof"));
  const blockchain::ClockBlock& cb = *sent[1];
  EXPECT_EQ(cb.Header->Address, std::string(blockchain::GenesisAddress()));
  EXPECT_EQ(cb.Header->RelSum, relSum);  // a founder vouches for its release files
  EXPECT_FALSE(utils::VerifyStrofPublic(genesis.DID(), View(*blockchain::BlockHash(cb)), cb.Signature));

  // The signed block wins over the floor block and is written; the queue moves on.
  const BlockPtr elected = service::selectMostBeautiful(*s, tip);
  ASSERT_EQ(elected, active);
  service::ConfirmBlock(*s, elected);
  ASSERT_EQ(s->GetLatestBlockHeight(), 1u) << service::stuckWhy(*s);
  EXPECT_EQ(blockchain::SnapshotWorkerQueue(*s->chain).height, 1u);
  {
    std::shared_lock lock(s->chain->chainLock);
    EXPECT_EQ(s->chain->Retired.Height, 1u);
  }

  // No clock block on the new tip, and our block 1 is active: a floor block, one (scaled)
  // height spacing on, in ns.
  {
    std::lock_guard lock(s->cbMu);
    s->CBs.clear();
  }
  {
    std::lock_guard lock(s->mu);
    s->finalizedPool.clear();
  }
  const BlockPtr one = s->Latest();
  const BlockPtr next = service::selectMostBeautiful(*s, one);
  ASSERT_TRUE(next);
  EXPECT_TRUE(logs.Has("runMajority_Floor: no CB on our latest, H_2 — writing floor block by " +
                       utils::Short(genesis.DID())));
  EXPECT_EQ(*next->Header, blockchain::PassiveHeader(2, r.Timestamp + 6'000'000'000,
                                                     blockchain::BlockHash(*one), genesis.DID()));
  service::ConfirmBlock(*s, next);
  EXPECT_EQ(s->GetLatestBlockHeight(), 2u) << service::stuckWhy(*s);
}

}  // namespace
