// BLS signatures and encryption to a DID on the BN256 pairing groups.
//
// A DID is the 128-byte encoding of a public key X = x·G2 written as 256 hexadecimal
// characters. A signature is the 64-byte G1 point x·H(m), H the hash onto G1; it verifies
// when e(H(m), X) = e(sig, G2). Every check is one product of pairings compared with one
// (a single final exponentiation).
//
// Decoding what arrives from outside (a DID, a signature, an aggregate input, an encryption's
// ephemeral point) refuses the point at infinity as well as points off the curve and, in G2,
// outside the subgroup: the neutral element would let anyone "sign" or learn the shared key.
//
// Thread safety: the package operations share nothing but the process-wide DID cache
// (did_cache.h), which has its own lock; BlsSign is read-only after it is built. All may be
// called from any number of threads at once.
//
// DIDs are read through that cache: a DID seen recently is not decoded, checked or prepared
// again. The G2 generator's pairing lines are computed once per process.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bn256/g1.h"
#include "bn256/g2.h"
#include "brova/base/bn256_suite.h"
#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "utils/did_cache.h"

namespace utils {

using brova::Bytes;
using brova::ByteView;
using brova::Error;
using brova::Result;

inline constexpr size_t kDidLength = 256;
inline constexpr size_t kSignatureLength = 64;
inline constexpr size_t kEphemeralLength = 128;  // R at the head of an encrypted message
inline constexpr size_t kTagLength = 16;

// The DID reading rule: the first 256 characters (either letter case) as hexadecimal of a
// G2 point; characters after them are not read.
Result<bn256::G2> ReadDID(std::string_view did);

// The DID as every DID entering as data is kept: its first 256 characters in lower case,
// after checking that they read as a public key.
Result<std::string> CanonicalDID(std::string_view did);

// The DID of a public key (lower case).
std::string DidOf(const bn256::G2& public_key);

// A signature decoded from its 64 bytes, refusing the point at infinity.
Result<bn256::G1> ReadSignature(ByteView signature);

// A fresh key pair from the secure generator.
brova::Bn256KeyPair NewBlsKeyPair();

// The node's signer: read-only after it is built, safe from any number of tasks. Nothing
// else in the process holds the private key. Its own key is prepared for pairing once.
class BlsSign {
 public:
  explicit BlsSign(brova::Bn256KeyPair kp);

  // The node's 64-byte signature of the message.
  Result<Bytes> Sign(ByteView message) const;
  // No error when `signature` is the node's own over `message`.
  Error Verify(ByteView message, ByteView signature) const;
  // No error when `signature` is the DID's over `message`.
  Error VerifyStrofPublic(std::string_view did, ByteView message, ByteView signature) const;
  // Opens a message sealed by EncryptTo to this node's DID.
  Result<Bytes> Decrypt(ByteView encrypted) const;

  const std::shared_ptr<const brova::Bn256Suite>& suite() const { return suite_; }
  const brova::Bn256KeyPair& kp() const { return kp_; }
  // The node's DID, lower case.
  const std::string& DID() const { return did_; }

 private:
  std::shared_ptr<const brova::Bn256Suite> suite_;
  brova::Bn256KeyPair kp_;
  std::string did_;
  std::shared_ptr<const PreparedKey> own_;
};

// No error when `signature` is the DID's over `message`.
Error VerifyStrofPublic(std::string_view did, ByteView message, ByteView signature);

// R(128) ‖ AES-256-GCM ciphertext ‖ tag(16), keyed by HKDF-SHA256 of r·X.
Result<Bytes> EncryptTo(std::string_view did, ByteView message);

// The sum of the signatures; an empty list gives an empty result.
Result<Bytes> AggregateSigs(std::span<const Bytes> signatures);

// No error when `signature` is the aggregate of each dids[i]'s signature over messages[i].
// The messages must be distinct; a DID may repeat. Empty lists pass with an empty signature.
// Hundreds of messages are hashed on a few threads of the call's own, joined before it returns.
Error VerifyAggregate(std::span<const std::string> dids, std::span<const Bytes> messages,
                      ByteView signature);

// One signature of a batch: the DID's signature over the message. The views must outlive the
// check.
struct SigCheck {
  std::string_view did;
  ByteView message;
  ByteView signature;
};

// The first check of a batch that fails, with the error VerifyStrofPublic gives for it.
struct BatchFault {
  size_t index = 0;
  Error err;
};

// Checks every signature of the batch with one product of pairings: each check i is weighed
// by a fresh random 128-bit coefficient r_i, and e(-Σ r_i·sig_i, G2) · Π_DID e(Σ r_i·H(m_i), X)
// must be one (a DID costs one pairing however often it signs). A forged signature passes
// only with probability about 2^-128, and the coefficients are secret to this call, so no
// set of signatures can be built to cancel out. When the product fails (or a DID or a
// signature does not decode), each check is made alone, in order, and the first failure is
// given: exactly the one a check-by-check loop would name. No fault for an empty batch.
std::optional<BatchFault> VerifyBatch(std::span<const SigCheck> checks);

// The pairings computed by this process's signature checks so far (benchmarks count them).
uint64_t PairingsDone();

}  // namespace utils
