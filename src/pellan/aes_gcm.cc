/*
 * Encrypts and decrypts byte strings through OpenSSL's EVP calls and draws random bytes. Seal and
 * Open run the same sequence of key and nonce, additional data, text, then tag, and must agree on
 * the layout: ciphertext first, tag last. The nonce is not part of that output, so a caller keeps
 * it beside the sealed bytes and must not use it twice under one key.
 */
#include "pellan/aes_gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace pellan {
namespace {

using brova::Bytes;
using brova::Error;
using brova::Fail;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

int Len(size_t n) { return static_cast<int>(n); }

}  // namespace

AesGcm::~AesGcm() { OPENSSL_cleanse(key_.data(), key_.size()); }

brova::Result<Bytes> AesGcm::Seal(brova::ByteView nonce, brova::ByteView plain,
                                  brova::ByteView additional) const {
  if (nonce.size() != kNonceSize) return Fail(Error::New("AES-GCM: the nonce is not 12 bytes"));
  Ctx ctx(EVP_CIPHER_CTX_new());
  Bytes out(plain.size() + kTagSize);
  int n = 0, tail = 0;
  // A null output buffer marks the additional data as authenticated but not encrypted. The text's
  // update then sets n afresh, so n is the right offset for the final call.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce.data()) != 1 ||
      (!additional.empty() &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &n, additional.data(), Len(additional.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), Len(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + plain.size()) != 1) {
    return Fail(Error::New("AES-GCM: sealing failed"));
  }
  return out;
}

brova::Result<Bytes> AesGcm::Open(brova::ByteView nonce, brova::ByteView sealed,
                                  brova::ByteView additional) const {
  if (nonce.size() != kNonceSize) return Fail(Error::New("AES-GCM: the nonce is not 12 bytes"));
  if (sealed.size() < kTagSize) return Fail(Error::New("AES-GCM: message authentication failed"));
  // A sealed text of 116 bytes splits into 100 of ciphertext and 16 of tag; exactly 16 bytes is a
  // valid empty text.
  const size_t body = sealed.size() - kTagSize;
  Ctx ctx(EVP_CIPHER_CTX_new());
  Bytes out(body);
  uint8_t tag[kTagSize];
  std::copy(sealed.begin() + static_cast<ptrdiff_t>(body), sealed.end(), tag);
  int n = 0, tail = 0;
  // The tag has to be set before the final call, which does the comparison.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce.data()) == 1 &&
      (additional.empty() ||
       EVP_DecryptUpdate(ctx.get(), nullptr, &n, additional.data(), Len(additional.size())) == 1) &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed.data(), Len(body)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &tail) == 1;
  if (!ok) {
    // The update has already written decrypted bytes here, before the tag was compared.
    OPENSSL_cleanse(out.data(), out.size());
    return Fail(Error::New("AES-GCM: message authentication failed"));
  }
  return out;
}

brova::Result<Bytes> SecureRandom(size_t n) {
  Bytes out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    return Fail(Error::New("the secure random source failed"));
  }
  return out;
}

}  // namespace pellan
