// The plain key variant of a persona folder: key/private.toml without a passphrase (the
// `keypair` command's keys and older installs), with its SSH keys kept just as plain in
// key/ssh_keys.json. The key store turns here whenever its current folder holds this variant.
//
// Functions of the folder, with no state of their own: the key store calls SetSSHPlain and
// NoteSSHPlain under its lock and takes the key list they give.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brova/base/error.h"
#include "brova/base/fields.h"
#include "pellan/ssh_creds.h"

namespace pellan {

struct PlainSSHKey {
  std::string Priv;  // the private key text, unencrypted PEM
  std::string Line;  // the public line with its note

  BROVA_RECORD(PlainSSHKey, "pellan.PlainSSHKey", BROVA_FIELD(Priv, "priv"),
               BROVA_FIELD(Line, "line"));
};

// enc_private.toml does not read and private.toml exists.
bool PlainKey(const std::string& dir);

// The entries of dir/key/ssh_keys.json; none when it is missing or is no JSON list of them.
std::vector<PlainSSHKey> PlainSSHRead(const std::string& dir);
// The file's text: one blank of indentation per level, "priv" before "line", no final line
// feed, texts escaped as the project's JSON writes them.
std::string EncodePlainSSH(const std::vector<PlainSSHKey>& keys);
// Writes the list through ssh_keys.json.tmp (mode 0600) moved over ssh_keys.json.
brova::Error PlainSSHWrite(const std::string& dir, const std::vector<PlainSSHKey>& keys);

// Signers and lines of the entries whose key reads, in file order.
SshKeyList PlainSSH(const std::string& dir);

// The new or changed public line, and the folder's key list after the change.
struct SshChange {
  std::string line;
  SshKeyList keys;
};
// Adds a pasted key (priv given; pub, when given, its public line) or a new key of the kind
// `pub` names, with the cleaned note. "no key on this device", "this SSH key is already kept
// here", and the key-making messages.
brova::Result<SshChange> SetSSHPlain(const std::string& dir, std::string_view priv,
                                     std::string_view pub, std::string_view note);
// Sets the note of entry i (counted over the file, unreadable entries included). "no such
// SSH key here".
brova::Result<SshChange> NoteSSHPlain(const std::string& dir, int64_t i, std::string_view note);

}  // namespace pellan
