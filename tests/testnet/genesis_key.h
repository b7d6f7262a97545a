// The genesis node's key for tests that build a service in the test-network tree: the first
// line of the founders' key fixture. A service on it stands in every row of the queue at tip 0.
#pragma once

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "brova/base/bn256_suite.h"
#include "brova/base/hex.h"
#include "service/service_test_util.h"

namespace testnet {

inline brova::Bn256KeyPair GenesisKey() {
  std::ifstream in(VIMO_FIXTURES "/testnet/founder_keys.txt");
  std::string scalar;
  in >> scalar;
  auto bytes = brova::HexDecode(scalar);
  EXPECT_TRUE(bytes.has_value()) << "the founders' key fixture";
  return brova::Bn256()->KeyPairOf(bn256::Scalar::FromBytes(bytes.value_or(brova::Bytes(32))));
}

// Makes the genesis key the service key of `keys`.
inline void UseGenesisKey(servicetest::Keys& keys) {
  const brova::Bn256KeyPair g = GenesisKey();
  keys.identity->ServiceIdentities.clear();
  keys.identity->ServiceIdentities.push_back(brova::network::NewServiceIdentity(
      "MorvekService", *brova::Bn256(), std::make_shared<brova::Bn256G2Point>(*g.Public),
      std::make_shared<brova::Bn256Scalar>(*g.Private)));
}

}  // namespace testnet
