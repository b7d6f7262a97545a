// SSH keys as the key store keeps them: the six kinds it makes, the OpenSSH private-key
// format it writes ("openssh-key-v1", unencrypted), the private key files it takes from a
// paste (that format, and PKCS#1, SEC1 and PKCS#8 PEM), authorised-keys lines, and the
// signer the server console logs in with.
//
// An SshSigner is immutable once made and shares its OpenSSL key, which OpenSSL lets any
// number of tasks use at once; the free functions keep no state.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "brova/base/error.h"
#include "brova/base/kinds.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace pellan {

class SshSigner {
 public:
  enum class Algo { kEd25519, kEcdsaP256, kEcdsaP384, kEcdsaP521, kRsa };

  // The key type name of the public blob: "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa" ...
  std::string_view Type() const;
  Algo algo() const { return algo_; }
  // The public key's wire form.
  const brova::Bytes& PublicBlob() const { return blob_; }
  // Type, one space, the base64 of the blob: an authorised-keys line without note.
  std::string AuthorizedLine() const;

  // An SSH signature (string format name, string signature) over `data`: Ed25519, ECDSA with
  // the curve's hash, or for RSA "rsa-sha2-256" (the default) or "rsa-sha2-512".
  brova::Result<brova::Bytes> Sign(brova::ByteView data, std::string_view rsa_algorithm = {}) const;

  // The key in the OpenSSH private-key format, unencrypted, with that comment, as PEM.
  brova::Result<std::string> OpenSSHPrivateText(std::string_view comment) const;

  // A signer over a loaded private key of one of the supported kinds.
  static brova::Result<SshSigner> FromKey(std::shared_ptr<EVP_PKEY> key);

 private:
  SshSigner(std::shared_ptr<EVP_PKEY> key, Algo algo, brova::Bytes blob)
      : key_(std::move(key)), algo_(algo), blob_(std::move(blob)) {}

  std::shared_ptr<EVP_PKEY> key_;
  Algo algo_;
  brova::Bytes blob_;
};

// The kinds of new keys, by name: "ed25519", "ecdsa-p256", "ecdsa-p384", "ecdsa-p521",
// "rsa-3072", "rsa-4096". Each draws from the system's secure source.
struct SshKind {
  std::string_view name;
  brova::Result<SshSigner> (*make)();
};
std::span<const SshKind> SshKinds();
// The generator of a kind; null for a name not in the table.
const SshKind* FindSshKind(std::string_view name);

// A private key file. ErrKeyHasPassphrase() (compared by identity) when it is sealed with a
// passphrase of its own; another error when it is no private key this store can use.
brova::Result<SshSigner> ParseSshPrivateKey(std::string_view text);
const brova::Error& ErrKeyHasPassphrase();

// One authorised-keys line ("type base64 [comment]"); blank and '#' lines before it are
// skipped. Only keys of the supported types read.
struct AuthorizedKey {
  std::string type;
  brova::Bytes blob;
  std::string comment;
};
brova::Result<AuthorizedKey> ParseAuthorizedKey(std::string_view text);

}  // namespace pellan
