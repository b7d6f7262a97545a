// The readers of pasted SSH keys: private key files (OpenSSH format, PKCS#1, SEC1 and PKCS#8
// PEM) and authorised-keys lines.
//
// The first input byte picks the reader. A private key that reads writes, in the OpenSSH
// format, a text that reads as a key with the same public blob; its authorised-keys line
// reads back to that blob. Signing with it works.
#include <cstdint>
#include <string>
#include <string_view>

#include "harness.h"
#include "pellan/ssh_creds.h"
#include "pellan/ssh_key.h"

namespace {

using vimo_fuzz::Wrong;

void PrivateKey(std::string_view text) {
  brova::Result<pellan::SshSigner> key = pellan::ParseSshPrivateKey(text);
  if (!key) return;
  brova::Result<std::string> written = key->OpenSSHPrivateText("fuzz");
  if (!written) Wrong("a key that reads does not write", text);
  brova::Result<pellan::SshSigner> back = pellan::ParseSshPrivateKey(*written);
  if (!back || back->PublicBlob() != key->PublicBlob()) Wrong("a written key reads otherwise", *written);
  brova::Result<pellan::AuthorizedKey> line = pellan::ParseAuthorizedKey(key->AuthorizedLine());
  if (!line || line->blob != key->PublicBlob()) Wrong("a key's line reads otherwise", key->AuthorizedLine());
  if (!key->Sign(brova::Bytes{1, 2, 3})) Wrong("a key that reads does not sign", text);
}

void PublicLine(std::string_view text) {
  brova::Result<pellan::AuthorizedKey> key = pellan::ParseAuthorizedKey(text);
  if (!key) return;
  if (key->blob.empty() || key->type.empty()) Wrong("an empty key read", text);
}

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  for (const char* kind : {"ed25519", "ecdsa-p256", "ecdsa-p521"}) {
    pellan::SshPlain k = pellan::NewSSHKey("abcdef0123", kind).value();
    w.Write(std::string("private_") + kind,
            std::string(1, '\0') + std::string(k.priv.begin(), k.priv.end()));
    w.Write(std::string("line_") + kind, std::string(1, '\1') + "# comment\n\n" + k.line + "\n");
  }
  w.Write("pem_header", std::string(1, '\0') +
                            "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n"
                            "AAAA\n-----END RSA PRIVATE KEY-----\n");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) == 0) {
    PrivateKey(text);
  } else {
    PublicLine(text);
  }
  return 0;
}
