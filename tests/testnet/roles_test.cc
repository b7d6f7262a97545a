// The genesis signer: a service built on the test network's genesis key stands in every row of
// the queue at tip 0 and signs the payload that carries the genesis row as block 1.
#include "service/round/roles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/store/tip.h"
#include "brova/base/hex.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "service/net/consensus_records.h"
#include "service/net/envelope.h"
#include "service/relay/lap_relay.h"
#include "service/rows/node_signed.h"
#include "service/service_test_util.h"
#include "testnet/genesis_key.h"
#include "testing/log_capture.h"
#include "utils/short_form.h"

#ifndef VIMO_TEST_NETWORK
#error "the genesis signer's test is built in the test-network tree only"
#endif

namespace {

using blockchain::Payload;
using service::FinalizedPayload;
using service::Service;

using testnet::GenesisKey;

class GenesisSigner : public testing::Test {
 protected:
  // A service on the genesis node's key; without its private half the node is the genesis
  // node but signs nothing.
  void Make(bool withPrivate) {
    const brova::Bn256KeyPair kp = GenesisKey();
    keys_.identity->ServiceIdentities.clear();
    keys_.identity->ServiceIdentities.push_back(brova::network::NewServiceIdentity(
        "MorvekService", *brova::Bn256(), std::make_shared<brova::Bn256G2Point>(*kp.Public),
        withPrivate ? std::make_shared<brova::Bn256Scalar>(*kp.Private) : nullptr));
    // The test plays the queue's roles itself: no rounds of the service's own.
    s_ = servicetest::BuildQuiet(keys_, true);
    ASSERT_TRUE(s_);
    s_->t2StartNs = 1'735'689'620'000'000'000;
  }

  // The messages this node relayed: the best of each lap it holds.
  std::vector<service::UDPMessage> Sent() {
    std::lock_guard lock(s_->laps.mu);
    std::vector<service::UDPMessage> out;
    for (const auto& [key, lap] : s_->laps.laps) {
      if (lap.best) out.push_back(lap.best->m);
    }
    return out;
  }

  servicetest::Home home_;
  servicetest::Keys keys_{false};
  std::shared_ptr<Service> s_;
};

TEST_F(GenesisSigner, SignsTheGenesisRowAsBlockOne) {
  ASSERT_NO_FATAL_FAILURE(Make(/*withPrivate=*/true));
  const std::string self = s_->NodeID();
  ASSERT_EQ(self, blockchain::Genesis_NodeID());
  const blockchain::BlockPtr genesis = s_->Latest();
  ASSERT_EQ(genesis->Head().Height, 0u);
  const auto queue = blockchain::SnapshotWorkerQueue(*s_->chain).rows;
  ASSERT_EQ(queue.size(), 3u);
  for (const auto& row : queue) {
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0].PK, self);
  }

  testutil::Capture log(5);
  service::signAndSend(*s_, genesis);

  // One commit, by this node.
  const std::vector<std::string> before = log.At();
  EXPECT_EQ(std::count_if(before.begin(), before.end(),
                          [&](const std::string& l) {
                            return l.starts_with("_ORG_ H:0 committer " + utils::Short(self) + " ");
                          }),
            1);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Type, "SIGNED");
  EXPECT_EQ(sent[0].Height, 0u);
  auto r = brova::json::Decode<FinalizedPayload>(sent[0].Data.text());
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->Payload);
  const Payload& p = *r->Payload;
  EXPECT_EQ(p.Height, 0u);
  ASSERT_EQ(p.Nodes.size(), 1u);
  EXPECT_TRUE(service::isBuiltInGenesisRow(p.Nodes[0]));
  EXPECT_EQ(p.Attrs, std::vector<blockchain::Attr>{blockchain::Attr::UPDATE});
  EXPECT_EQ(p.CommitterID, self);
  // Committed on the genesis block, with this node's signature over the organizer digest.
  EXPECT_EQ(r->PrevHash, blockchain::BlockHash(*genesis));
  const common::Hash digest = *blockchain::OrgDigest(&p);
  EXPECT_FALSE(utils::VerifyStrofPublic(self, brova::ByteView(digest.data(), digest.size()),
                                        p.CommitterSig));
  EXPECT_EQ(p.Hash, *blockchain::PayloadHash(p));
  EXPECT_EQ(r->Timestamp, s_->t2StartNs.load());

  // A verifier rebuilds block 1's header and checks it with the genesis node's key.
  auto header = blockchain::ActiveHeader(1, p, self, r->Timestamp, blockchain::BlockHash(*genesis));
  ASSERT_TRUE(header.has_value());
  const common::Hash hh = blockchain::BlockHash(*header);
  EXPECT_FALSE(utils::VerifyStrofPublic(self, brova::ByteView(hh.data(), hh.size()), r->Signature));

  const std::vector<std::string> lines = log.At();
  const std::string pick = brova::Sprintf(
      "_PICK_ H:0 signer %s signed %x (committer %s, msgs 1) holding 0 committed",
      utils::Short(self), brova::Bytes(p.Hash.begin(), p.Hash.begin() + 4), utils::Short(self));
  const auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l); };
  ASSERT_NE(at("Genesis signer: signing genesis's own row at height 0"), lines.end());
  ASSERT_NE(at(pick), lines.end());
  EXPECT_LT(at("Genesis signer: signing genesis's own row at height 0"), at(pick));
  std::lock_guard lock(s_->mu);
  EXPECT_TRUE(s_->finalizedPool.contains(self));
}

TEST_F(GenesisSigner, AFailedCommitStopsTheSigner) {
  // The genesis node without its private key cannot sign its commit.
  ASSERT_NO_FATAL_FAILURE(Make(/*withPrivate=*/false));
  ASSERT_EQ(s_->NodeID(), blockchain::Genesis_NodeID());
  testutil::Capture log(5);
  service::signAndSend(*s_, s_->Latest());
  const std::vector<std::string> lines = log.At();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "genesis signer: this node has no signing key"),
            lines.end());
  for (const std::string& l : lines) EXPECT_FALSE(l.starts_with("_PICK_") || l.starts_with("Genesis signer"));
  EXPECT_TRUE(Sent().empty());
}

TEST(CommitStampTestNet, TheHeightSpacingIsATenth) {
  EXPECT_EQ(service::commitStamp(1'735'689'600'000'500'000), 1'735'689'606'001'000'000);
}

}  // namespace
