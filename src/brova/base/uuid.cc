/*
 * Builds 16-byte UUIDs from a hash of a namespace and name or from random bytes, and converts them
 * to and from a 36-character text. The name-based kinds give the same ID for the same input.
 * Making an ID aborts the process when OpenSSL reports failure, while bad text comes back from
 * Parse as an error.
 */
#include "brova/base/uuid.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>

namespace brova {
namespace {

// Hash of ns || name, cut to 16 bytes, stamped with the version and the RFC 4122 variant.
UUID NameBased(const EVP_MD* md, int version, const UUID& ns, std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, ns.bytes().data(), ns.bytes().size()) == 1 &&
                  EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest, &len) == 1;
  EVP_MD_CTX_free(ctx);
  // Only an OpenSSL built without the hash fails here; IDs would be wrong, so stop.
  if (!ok || len < UUID::kSize) std::abort();
  std::array<uint8_t, UUID::kSize> b;
  std::copy_n(digest, UUID::kSize, b.begin());
  // The high four bits of byte 6 carry the version: for version 5, 0xAB becomes 0x5B. Byte 8 keeps
  // its low six bits under the top bits 10, so 0xFF becomes 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | (version << 4));
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return UUID(b);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsHyphenPosition(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

UUID UUID::NewV3(const UUID& ns, std::string_view name) { return NameBased(EVP_md5(), 3, ns, name); }

UUID UUID::NewV5(const UUID& ns, std::string_view name) { return NameBased(EVP_sha1(), 5, ns, name); }

UUID UUID::NewV4() {
  std::array<uint8_t, kSize> b;
  // Without randomness there is no safe random ID to hand out.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) std::abort();
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return UUID(b);
}

Result<UUID> UUID::Parse(std::string_view text) {
  if (text.size() != 36) return Fail(Error::New("uuid: invalid length"));
  std::array<uint8_t, kSize> b{};
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (IsHyphenPosition(i)) {
      if (text[i] != '-') return Fail(Error::New("uuid: invalid format"));
      continue;
    }
    const int hi = HexValue(text[i]);
    const int lo = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    if (hi < 0 || lo < 0) return Fail(Error::New("uuid: invalid format"));
    b[n++] = static_cast<uint8_t>(hi << 4 | lo);
    // Steps over the second digit of the pair. Each group has an even number of digits, so a pair
    // never straddles a hyphen, and the 32 digits fill b exactly.
    ++i;
  }
  return UUID(b);
}

bool UUID::IsNil() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
}

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < kSize; ++i) {
    // i counts bytes, not characters: four bytes make eight digits, so the hyphen before byte 4
    // lands at text index 8, where Parse expects it.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes_[i] >> 4];
    out += kHex[bytes_[i] & 0x0f];
  }
  return out;
}

}  // namespace brova
