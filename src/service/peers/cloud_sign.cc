/*
 * Each signature is made and checked over one digest that binds a purpose to a message. Signing
 * and verifying both go through cloudDigest and then through a hook of the service core, so the
 * two sides must build the same text to the byte. The hex check and the stamp check reduce bad
 * input to a plain false.
 */
#include "service/peers/cloud_sign.h"

#include <openssl/evp.h>

#include <charconv>
#include <string>

#include "brova/base/hex.h"
#include "service/core/service_core.h"

namespace service {

std::array<uint8_t, 32> cloudDigest(std::string_view purpose, std::string_view message) {
  // Purpose "wait" with message "a 5" is hashed as "vimo-cloud wait\na 5". The line break keeps
  // the two parts apart as long as a purpose holds none itself.
  std::string text = "vimo-cloud ";
  text += purpose;
  text += '\n';
  text += message;
  std::array<uint8_t, 32> out{};
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

brova::Result<brova::Bytes> CloudSign(ServiceCore& s, std::string_view purpose,
                                      std::string_view message) {
  if (!s.sanctionSign) {
    return brova::Fail(brova::Error::New("Vimo is not running yet: open your key first"));
  }
  const auto digest = cloudDigest(purpose, message);
  return s.sanctionSign(digest);
}

brova::Error CloudVerify(ServiceCore& s, std::string_view did, std::string_view purpose,
                         std::string_view message, brova::ByteView sig) {
  if (!s.sanctionVerify) return brova::Error::New("Vimo is not running yet");
  const auto digest = cloudDigest(purpose, message);
  return s.sanctionVerify(did, digest, sig);
}

bool cloudSigOK(ServiceCore& s, std::string_view did, std::string_view purpose,
                std::string_view message, std::string_view sigHex) {
  brova::Result<brova::Bytes> sig = brova::HexDecode(sigHex);
  // A brova::Error is true when it holds a failure, hence the negation. Undecodable hex ends the
  // test before *sig is read, and a node without a verifier also answers false.
  return sig && !CloudVerify(s, did, purpose, message, *sig);
}

bool cloudTS(const brova::Clock& clock, std::string_view ts) {
  int64_t t = 0;
  const char* end = ts.data() + ts.size();
  const auto [at, err] = std::from_chars(ts.data(), end, t);
  // The number must fill the whole field: "1700000000x" stops short of the end, and a value beyond
  // 64 bits sets err.
  if (err != std::errc() || at != end || ts.empty()) return false;
  const int64_t now = clock.UnixNano() / 1'000'000'000;
  return t >= now - kCloudStampWindow && t <= now + kCloudStampWindow;
}

}  // namespace service
