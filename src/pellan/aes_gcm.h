// AES-256 in GCM mode with 12-byte nonces and 16-byte tags, through OpenSSL's EVP interface:
// the cipher of the sealed key file and its SSH keys; and the random source of their salts
// and nonces.
//
// An AesGcm holds only its key (wiped when it goes); Seal and Open are const and make their
// own cipher context, so one object serves any number of tasks at once.
#pragma once

#include <array>
#include <cstdint>

#include "brova/base/error.h"
#include "brova/base/kinds.h"

namespace pellan {

class AesGcm {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;

  explicit AesGcm(const std::array<uint8_t, kKeySize>& key) : key_(key) {}
  AesGcm(const AesGcm& other) : key_(other.key_) {}
  AesGcm& operator=(const AesGcm& other) = default;
  ~AesGcm();

  // Ciphertext followed by the tag.
  brova::Result<brova::Bytes> Seal(brova::ByteView nonce, brova::ByteView plain,
                                   brova::ByteView additional) const;
  // The plain text; an error for a wrong key, changed data or a text shorter than the tag.
  brova::Result<brova::Bytes> Open(brova::ByteView nonce, brova::ByteView sealed,
                                   brova::ByteView additional) const;

 private:
  std::array<uint8_t, kKeySize> key_;
};

// n fresh bytes from the system's secure source (salts and nonces).
brova::Result<brova::Bytes> SecureRandom(size_t n);

}  // namespace pellan
