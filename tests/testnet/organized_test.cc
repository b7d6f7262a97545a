// The commit and adoption with every check as built in, on the test network's chain: the
// genesis node stands in the committer row of label 1, so its commitle passes the committer
// check and is adopted, while one of a key outside the row is not.
#include "service/organized.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "blockchain/model/hash_rules.h"
#include "brova/base/bn256_suite.h"
#include "brova/base/hex.h"
#include "service/service_test_util.h"
#include "testnet/test_network.h"

namespace {

using blockchain::Payload;
using service::Service;

// The genesis node's key pair: the first line of the founders' keys.
brova::Bn256KeyPair GenesisKeys() {
  std::istringstream in(testnet::ReadText(VIMO_FIXTURES "/testnet/founder_keys.txt"));
  std::string priv;
  in >> priv;
  const brova::Bytes scalar = *brova::HexDecode(priv);
  return brova::Bn256()->KeyPairOf(bn256::Scalar::FromBytes(scalar));
}

TEST(OrganizedOnTheTestNetwork, TheGenesisCommitleIsAdoptedAndAnOutsidersIsNot) {
  servicetest::Home home;
  servicetest::Keys keys;
  const brova::Bn256KeyPair genesis = GenesisKeys();
  keys.identity->ServiceIdentities.clear();
  keys.identity->ServiceIdentities.push_back(brova::network::NewServiceIdentity(
      "MorvekService", *brova::Bn256(), std::make_shared<brova::Bn256G2Point>(*genesis.Public),
      std::make_shared<brova::Bn256Scalar>(*genesis.Private)));
  brova::TestClock clock;
  std::shared_ptr<Service> s = servicetest::Build(keys, true, {}, &clock);
  ASSERT_TRUE(s);
  servicetest::LogLines log;

  auto p = std::make_shared<Payload>();
  p->Height = 1;
  p->Timestamp = 1'900'000'000'000'000'000;
  ASSERT_FALSE(s->seams.commitOrganized(*s, *p, s->NodeID(), s->tipHash()));
  EXPECT_FALSE(s->seams.verifyOrganizer(*s, *p));
  s->seams.orgReceive(*s, *p, "peer");
  ASSERT_NE(s->seams.orgHeld(*s, 1), nullptr) << log.All();

  // The same payload signed by a key outside the row never reaches the comparison.
  utils::BlsSign outsider(utils::NewBlsKeyPair());
  Payload q = *p;
  q.CommitterID = outsider.DID();
  const common::Hash digest = *blockchain::OrgDigest(&q);
  q.CommitterSig = *outsider.Sign(brova::ByteView(digest.data(), digest.size()));
  s->seams.orgReceive(*s, q, "peer");
  EXPECT_EQ(s->seams.orgLine(*s, 0),
            "_ORGG_ H:0 adopted 1 dd-grew 0 worse 0 incorrect 0 bad-ddsig 0 not-on-tip 0 "
            "not-a-committer 1 voided 0 equivocation 0");
}

}  // namespace
