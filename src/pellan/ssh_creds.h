// The SSH keys kept beside the node's key: sealed into enc_private.toml under the file's AES
// key, each with a nonce of its own and its public line as additional data, so the lines
// can be listed without the passphrase. Also how keys are made (six kinds) or taken from a
// pasted private key file, and the notes on public lines.
//
// No shared state: records passed in belong to the caller, which holds the key store's lock
// while it changes and writes them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "brova/base/error.h"
#include "pellan/aes_gcm.h"
#include "pellan/enc_key_file.h"
#include "pellan/ssh_key.h"

namespace pellan {

// The older single key first (when SSHCipher is set), then the SSH array in order: the order
// the web UI's indices count in.
std::vector<SshCred> SshCreds(const EncFile& f);

// Appends one sealed key to f (in memory): the older single key moves to the front of the
// array and the older fields are emptied.
brova::Error SshSeal(EncFile& f, const AesGcm& cipher, brova::ByteView priv, std::string_view line);

// Every sealed key opened, in SshCreds order; ErrWrongPass() as soon as one does not open. A
// file without SSH keys gives none without deriving a key.
brova::Result<std::vector<SshPlain>> SshOpenAll(const EncFile& f, std::string_view pass);

// The signers and lines of dir/key/enc_private.toml's SSH keys; both empty when the file
// does not read or the passphrase opens nothing. Keys that do not read are left out with
// their lines.
struct SshKeyList {
  std::vector<SshSigner> signers;
  std::vector<std::string> lines;
};
SshKeyList OpenSSH(const std::string& dir, std::string_view pass);

// Overwrites the opened private keys in memory once they are no longer needed.
void WipeKeys(std::vector<SshPlain>& keys);

// Both lines have a type and a base64 field and these are equal, whatever the notes.
bool SameSSHKey(std::string_view a, std::string_view b);

// A new key of that kind ("" is "ed25519"): the private key text (OpenSSH format, comment
// "vimo-" and ShortOf(did)) and its public line with the same note. "unknown SSH key type %q".
brova::Result<SshPlain> NewSSHKey(std::string_view did, std::string_view kind);

// A pasted private key file (trimmed, one final line feed) and its public line; `pub`, when
// given, must be that key's authorised-keys line, whose comment is kept.
brova::Result<SshPlain> PastedSSHKey(std::string_view priv, std::string_view pub);

// The first 8 characters of a DID; the whole DID when it is shorter.
std::string ShortOf(std::string_view did);

// A note as typed, cleaned: runs of white space made single spaces, at most 80 characters,
// none of ' " ` $ \ # and no control characters (notes end up in setup command lines).
brova::Result<std::string> SshNote(std::string_view note);
inline constexpr size_t kMaxNote = 80;

// The line's type and base64 with `note` in place of any old one (none when it is empty).
std::string WithNote(std::string_view line, std::string_view note);

}  // namespace pellan
