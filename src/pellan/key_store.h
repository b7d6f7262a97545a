// The key store the node's start and the local web UI share: the current persona folder,
// the device's root, whether the node has its key yet, the opened SSH keys, and the slot
// through which the first successful key operation (Keygen, Restore, Unlock) hands the
// opened configuration to the waiting start. Also the terminal unlock, which drives a store
// of its own when the web UI is off.
//
// Thread safety: every operation but SplitPlain holds the one lock mu_ for its whole run,
// Argon2id derivations, file writes and the hand-over included, so key operations run
// strictly one at a time; SplitPlain touches no state. The hand-over never waits.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "brova/app/config.h"
#include "pellan/enc_key_file.h"
#include "pellan/opened_slot.h"
#include "pellan/read_pass.h"
#include "pellan/touch_keys.h"

namespace pellan {

struct KeyStoreOptions {
  // The cost of the sealings the store makes (tests use a cheap one).
  Argon2Params params = kSealParams;
  // The store of a full server's web page, which sits behind a reverse proxy: whoever reaches
  // the page must not take a backup, add SSH keys or pick the next identity there.
  bool server_page = false;
};

class KeyStore final : public TouchKeys {
 public:
  // `root` empty: `dir` serves as the root.
  KeyStore(std::string dir, std::string root, bool running, SshKeyList ssh,
           KeyStoreOptions options = {});

  // The store of the start: running when dir/key/private.toml exists (its SSH keys then from
  // ssh_keys.json), else waiting for a key operation.
  static std::shared_ptr<KeyStore> ForFolder(std::string dir, std::string root,
                                             KeyStoreOptions options = {});
  // The store of a full server's web page: running, without SSH keys; BackupText,
  // ImportNext, SetSSH and NoteSSH are refused with "not offered on a server's web page".
  static std::shared_ptr<KeyStore> ForServerPage(std::string dir, std::string root,
                                                 KeyStoreOptions options = {});

  // Where the first successful key operation puts its configuration.
  OpenedSlot& Opened() { return opened_; }

  brova::Result<Backup> BackupText(std::string_view pass) override;
  brova::Result<std::string> ImportNext(std::string_view public_text, std::string_view enc,
                                        std::string_view pass) override;
  std::string KeyDir() override;
  brova::Error Keygen(std::string_view pass) override;
  brova::Result<std::string> NoteSSH(std::string_view pass, int64_t index,
                                     std::string_view note) override;
  PersonaList Personas() override;
  brova::Error Restore(std::string_view public_text, std::string_view enc,
                       std::string_view pass) override;
  SshKeyList SSH() override;
  brova::Result<std::string> SetSSH(std::string_view pass, std::string_view priv,
                                    std::string_view pub, std::string_view note) override;
  std::optional<PlainPair> SplitPlain(std::string_view text) override;
  std::string State() override;
  brova::Error Unlock(std::string_view pass) override;
  brova::Error UsePersona(std::string_view short_did) override;

 private:
  using KeyOp = std::function<brova::Result<brova::app::KestrumConfig>()>;

  // The start hand-over: refuses when running, else runs op and hands its configuration on.
  // Requires mu_ held.
  brova::Error OpenLocked(const KeyOp& op);
  // root_, or dir_ when there is none. Requires mu_ held.
  std::string RootDirLocked() const;
  // Unlock's search over the device's personas. Requires mu_ held.
  brova::Result<brova::app::KestrumConfig> UnlockLocked(std::string_view pass);
  brova::Result<std::string> SetSSHSealedLocked(std::string_view pass, std::string_view priv,
                                                std::string_view pub, std::string_view note);
  brova::Result<std::string> NoteSSHSealedLocked(std::string_view pass, int64_t index,
                                                 std::string_view note);

  const KeyStoreOptions options_;
  std::mutex mu_;
  SshKeyList ssh_;    // guarded by mu_
  std::string dir_;   // guarded by mu_
  std::string root_;  // guarded by mu_
  bool running_;      // guarded by mu_
  OpenedSlot opened_;
};

// Opens the store's sealed key from the terminal: up to three passphrases, each error of
// Unlock printed on a line of its own; gives the configuration the store handed over. "the
// key is encrypted: start Vimo in a terminal, to type its passphrase" when no passphrase can
// be read, "three wrong passphrases" after three failures.
brova::Result<brova::app::KestrumConfig> TermUnlock(KeyStore& store, const PassReader& read_pass,
                                                    std::ostream& out);
// The same with a store of its own for the persona folder, ReadPass and standard output.
brova::Result<brova::app::KestrumConfig> TermUnlock(const std::string& dir,
                                                    const std::string& root);

}  // namespace pellan
