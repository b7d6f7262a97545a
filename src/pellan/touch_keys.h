// The interface through which the local web UI reaches the key store: thirteen operations,
// in this slot order, and nothing else; the web UI never touches a key file itself. The web
// UI keeps the store it was started with and calls it from concurrent request handlers; it
// treats the node as running only while State gives "running".
//
// Implementations are safe for concurrent calls from any task (KeyStore: one lock over all).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brova/base/error.h"
#include "pellan/backup_text.h"
#include "pellan/key_check.h"
#include "pellan/ssh_creds.h"

namespace pellan {

class TouchKeys {
 public:
  virtual ~TouchKeys() = default;

  struct PersonaList {
    std::vector<std::string> shorts;  // the stored personas' short DIDs, in stored order
    std::string current;              // the short DID of the current persona, "" for none
  };

  // 0: the current persona's backup text and its short DID.
  virtual brova::Result<Backup> BackupText(std::string_view pass) = 0;
  // 1: a further identity imported for the next start; its short DID.
  virtual brova::Result<std::string> ImportNext(std::string_view public_text,
                                                std::string_view enc, std::string_view pass) = 0;
  // 2: the current persona's key folder.
  virtual std::string KeyDir() = 0;
  // 3: makes this device's key and starts the node.
  virtual brova::Error Keygen(std::string_view pass) = 0;
  // 4: the note of sealed SSH key `index`; gives the new public line.
  virtual brova::Result<std::string> NoteSSH(std::string_view pass, int64_t index,
                                             std::string_view note) = 0;
  // 5: the stored personas and the current one.
  virtual PersonaList Personas() = 0;
  // 6: restores a backup pair and starts the node.
  virtual brova::Error Restore(std::string_view public_text, std::string_view enc,
                               std::string_view pass) = 0;
  // 7: the opened SSH keys of the current persona and their public lines.
  virtual SshKeyList SSH() = 0;
  // 8: makes (private key text empty: `pub` names the kind) or takes an SSH key and keeps it;
  // gives its public line.
  virtual brova::Result<std::string> SetSSH(std::string_view pass, std::string_view priv,
                                            std::string_view pub, std::string_view note) = 0;
  // 9: the two plain key files of one pasted text; none when it holds no pair.
  virtual std::optional<PlainPair> SplitPlain(std::string_view text) = 0;
  // 10: "running", "locked" or "none".
  virtual std::string State() = 0;
  // 11: opens a sealed key of this device with the passphrase and starts the node.
  virtual brova::Error Unlock(std::string_view pass) = 0;
  // 12: makes another stored persona current before the node runs.
  virtual brova::Error UsePersona(std::string_view short_did) = 0;
};

}  // namespace pellan
