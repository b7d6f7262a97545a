// Node keys for session tests and benchmarks: a BLS key pair made from a small number (the
// same in every process), the handshake's sign and verify made from it as the node service
// makes them, and a session server's options with them.
#pragma once

#include <cstdint>
#include <memory>

#include "bn256/g2.h"
#include "bn256/scalar.h"
#include "brova/base/bn256_suite.h"
#include "service/net/session.h"
#include "utils/bls.h"

namespace sesstest {

inline std::shared_ptr<const utils::BlsSign> Key(uint64_t n) {
  const bn256::Scalar s = bn256::Scalar::FromUint64(0x5e55000 + n);
  return std::make_shared<const utils::BlsSign>(brova::Bn256KeyPair{
      std::make_shared<brova::Bn256Scalar>(s),
      std::make_shared<brova::Bn256G2Point>(bn256::G2::Generator().Mul(s))});
}

inline service::net::SessionKeys KeysOf(std::shared_ptr<const utils::BlsSign> key) {
  return service::net::SessionKeys{
      [key](brova::ByteView m) { return key->Sign(m); },
      [](std::string_view did, brova::ByteView m, brova::ByteView sig) {
        return utils::VerifyStrofPublic(did, m, sig);
      }};
}

inline service::net::SessionServer::Options ServerOptions(
    const std::shared_ptr<const utils::BlsSign>& key) {
  service::net::SessionServer::Options o;
  o.localID = key->DID();
  o.keys = KeysOf(key);
  return o;
}

}  // namespace sesstest
