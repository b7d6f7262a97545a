// A server identity whose own key is `keys` (its DID names the node when no "MorvekService"
// key is added), for services built outside a framework server: tests, benchmarks, fuzzers.
#pragma once

#include <memory>

#include "brova/base/bn256_suite.h"
#include "brova/network/address.h"
#include "brova/network/server_identity.h"

namespace testutil {

inline std::shared_ptr<brova::network::ServerIdentity> OwnIdentity(const brova::Bn256KeyPair& keys) {
  auto identity = std::make_shared<brova::network::ServerIdentity>(brova::network::NewServerIdentity(
      std::make_shared<brova::Bn256G2Point>(*keys.Public),
      brova::network::Address("tcp://127.0.0.1:7770")));
  identity->SetPrivate(std::make_shared<brova::Bn256Scalar>(*keys.Private));
  return identity;
}

}  // namespace testutil
