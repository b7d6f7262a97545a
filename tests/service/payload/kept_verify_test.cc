// A payload written back from kept records, signed by its organizer as the freeze would, passes
// the payload check every node makes (sections, registration group, replay references,
// organizer, transaction signatures) on a chain of registered colleagues.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "blockchain/model/hash_rules.h"
#include "service/organizer_test_util.h"
#include "service/payload/packing.h"
#include "service/round/verification.h"
#include "service/sync/node_fork_judgement.h"

namespace {

using blockchain::Block;
using blockchain::Payload;
using blockchain::TX;

brova::ByteView View(const common::Hash& h) { return brova::ByteView(h.data(), h.size()); }

class KeptVerify : public orgtest::OrgChain {
 protected:
  // The service's own fork judgement, which keeps popped records.
  std::shared_ptr<service::ForkJudgement> Fork() override { return nullptr; }
};

TEST_F(KeptVerify, WrittenBackPayloadPassesThePayloadCheck) {
  auto fork = std::dynamic_pointer_cast<service::NodeForkJudgement>(s->fork);
  ASSERT_TRUE(fork);
  // A block popped at 12 carried signed transfers between colleagues, in a block's order.
  auto popped = std::make_shared<Block>();
  popped->Header->Type = 1;
  popped->Header->Height = 12;
  popped->Header->Timestamp = 12'345;
  popped->Payload = std::make_shared<Payload>();
  for (int i = 0; i < 6; ++i) {
    const utils::BlsSign& from = *colleagues[i % 3];
    TX tx;
    tx.From = from.DID();
    tx.To = colleagues[3 + i % 3]->DID();
    tx.Balance = 1000 + i;
    tx.Signature = *from.Sign(View(blockchain::BlockHash(tx)));
    popped->Payload->TXs.push_back(tx);
  }
  std::sort(popped->Payload->TXs.begin(), popped->Payload->TXs.end(),
            [](const TX& a, const TX& b) {
              if (a.From != b.From) return a.From < b.From;
              return blockchain::BlockHash(a) < blockchain::BlockHash(b);
            });
  fork->kept().notePopped(popped);

  const uint32_t tip = s->GetLatestBlockHeight();
  std::optional<Payload> p = service::packOrganize(*s, s->Latest());
  ASSERT_TRUE(p);
  ASSERT_EQ(p->TXs.size(), 6u);
  ASSERT_EQ(p->Replay.size(), 6u);
  // Frozen and signed by a colleague of the committer row, as the organizer's freeze does.
  const utils::BlsSign* signer = nullptr;
  const blockchain::DIDList row = *blockchain::OrganizerRow(*s->chain, tip);
  for (const auto& k : colleagues) {
    if (std::ranges::find(row, k->DID()) != row.end()) signer = k.get();
  }
  ASSERT_NE(signer, nullptr) << "no colleague in the committer row";
  p->Height = tip;
  p->CommitterID = signer->DID();
  p->CommitterSig = *signer->Sign(View(*blockchain::OrgDigest(&*p)));
  p->Hash = *blockchain::PayloadHash(*p);
  EXPECT_EQ(service::verifyPayloadLocal(*s, *p).Message(), "");
  // A forged transfer among them is caught: the check is not vacuous.
  Payload forged = *p;
  forged.TXs[0].Balance += 1;
  forged.CommitterSig = *signer->Sign(View(*blockchain::OrgDigest(&forged)));
  EXPECT_NE(service::verifyPayloadLocal(*s, forged).Message(), "");
}

}  // namespace
