// The commit and adoption with every check as built in, on the test network's chain: the
// genesis node stands in the committer row of label 1, so its commitle passes the committer
// check and is adopted, while one of a key outside the row is not.
#include "service/round/organized.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "blockchain/model/hash_rules.h"
#include "brova/base/bn256_suite.h"
#include "brova/base/hex.h"
#include "service/service_test_util.h"
#include "testnet/genesis_key.h"
#include "testnet/test_network.h"

namespace {

using blockchain::Payload;
using service::Service;

TEST(OrganizedOnTheTestNetwork, TheGenesisCommitleIsAdoptedAndAnOutsidersIsNot) {
  servicetest::Home home;
  servicetest::Keys keys;
  testnet::UseGenesisKey(keys);
  brova::TestClock clock;
  // No rounds: their own commitles would compete with the test's.
  std::shared_ptr<Service> s = servicetest::BuildQuiet(keys, true, &clock);
  ASSERT_TRUE(s);
  servicetest::LogLines log;

  auto p = std::make_shared<Payload>();
  p->Height = 1;
  p->Timestamp = 1'900'000'000'000'000'000;
  ASSERT_FALSE(service::commitOrganized(*s, *p, s->NodeID(), s->tipHash()));
  EXPECT_FALSE(service::verifyOrganizer(*s, *p));
  service::orgReceive(*s, *p, "peer");
  ASSERT_NE(service::orgHeld(*s, 1), nullptr) << log.All();

  // The same payload signed by a key outside the row never reaches the comparison.
  utils::BlsSign outsider(utils::NewBlsKeyPair());
  Payload q = *p;
  q.CommitterID = outsider.DID();
  const common::Hash digest = *blockchain::OrgDigest(&q);
  q.CommitterSig = *outsider.Sign(brova::ByteView(digest.data(), digest.size()));
  service::orgReceive(*s, q, "peer");
  EXPECT_EQ(service::orgLine(*s, 0),
            "_ORGG_ H:0 adopted 1 dd-grew 0 worse 0 incorrect 0 bad-ddsig 0 not-on-tip 0 "
            "not-a-committer 1 voided 0 equivocation 0");
}

}  // namespace
