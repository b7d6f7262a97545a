#include "pellan/ssh_creds.h"

#include <openssl/crypto.h>

#include "api/unicode_space.h"
#include "brova/base/format.h"
#include "brova/base/hex.h"
#include "brova/base/utf8.h"
#include "pellan/key_errors.h"

namespace pellan {
namespace {

using brova::ByteView;
using brova::Bytes;
using brova::Error;
using brova::Fail;
using brova::Result;

ByteView AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string_view AsText(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::string Joined(const std::vector<std::string_view>& fields) {
  std::string out;
  for (std::string_view f : fields) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

}  // namespace

std::vector<SshCred> SshCreds(const EncFile& f) {
  std::vector<SshCred> out;
  if (!f.SSHCipher.empty()) out.push_back(SshCred{f.SSHPublic, f.SSHNonce, f.SSHCipher});
  out.insert(out.end(), f.SSH.begin(), f.SSH.end());
  return out;
}

Error SshSeal(EncFile& f, const AesGcm& cipher, ByteView priv, std::string_view line) {
  f.SSH = SshCreds(f);
  f.SSHPublic.clear();
  f.SSHNonce.clear();
  f.SSHCipher.clear();
  Result<Bytes> nonce = SecureRandom(AesGcm::kNonceSize);
  if (!nonce) return nonce.error();
  Result<Bytes> sealed = cipher.Seal(*nonce, priv, AsBytes(line));
  if (!sealed) return sealed.error();
  f.SSH.push_back(SshCred{std::string(line), brova::HexEncode(*nonce), brova::HexEncode(*sealed)});
  return {};
}

Result<std::vector<SshPlain>> SshOpenAll(const EncFile& f, std::string_view pass) {
  const std::vector<SshCred> creds = SshCreds(f);
  if (creds.empty()) return std::vector<SshPlain>{};
  Result<AesGcm> cipher = EncGCM(f, pass);
  if (!cipher) return Fail(cipher.error());
  std::vector<SshPlain> out;
  for (const SshCred& c : creds) {
    Result<Bytes> nonce = brova::HexDecode(c.Nonce);
    Result<Bytes> sealed = brova::HexDecode(c.Cipher);
    if (!nonce || !sealed) {
      std::string text;
      if (!nonce) text = nonce.error().Message();
      if (!sealed) text += (text.empty() ? "" : "\n") + sealed.error().Message();
      return Fail(Error::Wrap(std::move(text), !nonce ? nonce.error() : sealed.error()));
    }
    if (nonce->size() != AesGcm::kNonceSize) {
      return Fail(Error::New("enc_private.toml: the nonce is not 12 bytes"));
    }
    Result<Bytes> opened = cipher->Open(*nonce, *sealed, AsBytes(c.Public));
    if (!opened) return Fail(ErrWrongPass());
    out.push_back(SshPlain{std::move(*opened), c.Public});
  }
  return out;
}

SshKeyList OpenSSH(const std::string& dir, std::string_view pass) {
  Result<EncFile> f = ReadEnc(dir);
  if (!f) return {};
  Result<std::vector<SshPlain>> keys = SshOpenAll(*f, pass);
  if (!keys) return {};
  SshKeyList out;
  for (SshPlain& k : *keys) {
    Result<SshSigner> signer = ParseSshPrivateKey(AsText(k.priv));
    OPENSSL_cleanse(k.priv.data(), k.priv.size());
    if (!signer) continue;
    out.signers.push_back(std::move(*signer));
    out.lines.push_back(std::move(k.line));
  }
  return out;
}

void WipeKeys(std::vector<SshPlain>& keys) {
  for (SshPlain& k : keys) OPENSSL_cleanse(k.priv.data(), k.priv.size());
}

bool SameSSHKey(std::string_view a, std::string_view b) {
  const std::vector<std::string_view> fa = api::Fields(a), fb = api::Fields(b);
  return fa.size() >= 2 && fb.size() >= 2 && fa[0] == fb[0] && fa[1] == fb[1];
}

std::string ShortOf(std::string_view did) {
  size_t pos = 0;
  for (int n = 0; n < 8 && pos < did.size(); ++n) pos += brova::utf8::Decode(did, pos).size;
  return std::string(did.substr(0, pos));
}

Result<SshPlain> NewSSHKey(std::string_view did, std::string_view kind) {
  if (kind.empty()) kind = "ed25519";
  const SshKind* k = FindSshKind(kind);
  if (k == nullptr) return Fail(brova::Errorf("unknown SSH key type %q", kind));
  Result<SshSigner> signer = k->make();
  if (!signer) return Fail(signer.error());
  const std::string comment = "vimo-" + ShortOf(did);
  Result<std::string> text = signer->OpenSSHPrivateText(comment);
  if (!text) return Fail(text.error());
  SshPlain out{Bytes(text->begin(), text->end()), signer->AuthorizedLine() + " " + comment};
  OPENSSL_cleanse(text->data(), text->size());
  return out;
}

Result<SshPlain> PastedSSHKey(std::string_view priv, std::string_view pub) {
  std::string kept = std::string(api::TrimSpace(priv)) + "\n";
  Result<SshSigner> signer = ParseSshPrivateKey(kept);
  if (!signer) {
    OPENSSL_cleanse(kept.data(), kept.size());
    if (signer.error().Is(ErrKeyHasPassphrase())) {
      return Fail(Error::New(
          "this private key has its own passphrase: remove it first (ssh-keygen -p), then paste "
          "it again"));
    }
    return Fail(Error::New(
        "this is not a private SSH key: paste the whole private key file (id_ed25519, id_ecdsa "
        "or id_rsa), from -----BEGIN to -----END"));
  }
  std::string line = signer->AuthorizedLine();
  pub = api::TrimSpace(pub);
  if (!pub.empty()) {
    Result<AuthorizedKey> given = ParseAuthorizedKey(pub);
    if (!given) return Fail(Error::New("the public key is not an SSH public key line (the .pub file)"));
    if (given->blob != signer->PublicBlob()) {
      return Fail(Error::New("the public key does not belong to this private key"));
    }
    if (!given->comment.empty()) line += " " + given->comment;
  }
  SshPlain out{Bytes(kept.begin(), kept.end()), std::move(line)};
  OPENSSL_cleanse(kept.data(), kept.size());
  return out;
}

Result<std::string> SshNote(std::string_view note) {
  std::string clean = Joined(api::Fields(note));
  if (brova::utf8::Count(clean) > kMaxNote) {
    return Fail(brova::Errorf("the note: at most %d characters", kMaxNote));
  }
  for (char c : clean) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127 || c == '\'' || c == '"' || c == '`' || c == '$' || c == '\\' || c == '#') {
      return Fail(Error::New("the note: no quotes, $, ` , \\ or # (a setup line carries it)"));
    }
  }
  return clean;
}

std::string WithNote(std::string_view line, std::string_view note) {
  const std::vector<std::string_view> f = api::Fields(line);
  if (f.size() < 2) return std::string(line);
  std::string out = std::string(f[0]) + " " + std::string(f[1]);
  if (!note.empty()) out.append(" ").append(note);
  return out;
}

}  // namespace pellan
