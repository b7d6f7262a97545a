/*
 * Keeps one persona folder's key state and moves it from waiting to running. Keygen, Restore and
 * Unlock each take mu_ and pass their work to OpenLocked, which on success sets running_ and sends
 * the configuration to opened_, where TermUnlock receives it. UnlockLocked and UsePersona may
 * first point dir_ at another persona. SSH changes to a sealed file are made in memory,
 * trial-opened, written and read back before ssh_ is updated. mu_ is not recursive, so code that
 * holds it must call the Locked helpers or free functions, not the public methods.
 */
#include "pellan/key_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <utility>

#include "api/did_text.h"
#include "api/unicode_space.h"
#include "brova/app/file_io.h"
#include "pellan/key_errors.h"
#include "pellan/key_folder.h"
#include "pellan/key_tidy.h"
#include "pellan/keygen.h"
#include "pellan/persona.h"
#include "pellan/plain_key.h"
#include "utils/data_paths.h"

namespace pellan {
namespace {

namespace app = brova::app;
using brova::Error;
using brova::Fail;
using brova::Result;

constexpr std::string_view kAlreadyRunning = "already running";
constexpr std::string_view kNoKey = "no key on this device";
constexpr std::string_view kNotOnServer = "not offered on a server's web page";

bool HasFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// An empty path stays empty, because RootDirLocked takes an empty root_ to mean none. Cleaning the
// others lets UnlockLocked compare folders as plain text.
std::string Clean(std::string path) { return path.empty() ? path : utils::CleanPath(path); }

}  // namespace

KeyStore::KeyStore(std::string dir, std::string root, bool running, SshKeyList ssh,
                   KeyStoreOptions options)
    : options_(options),
      ssh_(std::move(ssh)),
      dir_(Clean(std::move(dir))),
      root_(Clean(std::move(root))),
      running_(running) {}

std::shared_ptr<KeyStore> KeyStore::ForFolder(std::string dir, std::string root,
                                              KeyStoreOptions options) {
  // Both reads of dir must come before it is moved into the store. A plain key needs no
  // passphrase, so its SSH keys can be loaded at once.
  const bool plain = HasFile(KeyFile(dir, kPrivateFile));
  SshKeyList ssh = plain ? PlainSSH(dir) : SshKeyList{};
  return std::make_shared<KeyStore>(std::move(dir), std::move(root), plain, std::move(ssh),
                                    options);
}

std::shared_ptr<KeyStore> KeyStore::ForServerPage(std::string dir, std::string root,
                                                  KeyStoreOptions options) {
  options.server_page = true;
  // Running is set without looking at the folder, so Keygen, Restore, Unlock and UsePersona all
  // answer "already running".
  return std::make_shared<KeyStore>(std::move(dir), std::move(root), true, SshKeyList{}, options);
}

std::string KeyStore::RootDirLocked() const { return root_.empty() ? dir_ : root_; }

// A failed op leaves running_ false and the slot empty, so the caller can try again, for instance
// with another passphrase. Nothing sets running_ back to false, so a store hands over at most one
// configuration.
Error KeyStore::OpenLocked(const KeyOp& op) {
  if (running_) return Error::New(std::string(kAlreadyRunning));
  Result<app::KestrumConfig> conf = op();
  if (!conf) return conf.error();
  running_ = true;
  // Only the first success gets here: the slot always has room.
  opened_.Send(std::move(*conf));
  return {};
}

Result<Backup> KeyStore::BackupText(std::string_view pass) {
  // options_ is const, so it can be read before the lock is taken.
  if (options_.server_page) return Fail(Error::New(std::string(kNotOnServer)));
  std::lock_guard lock(mu_);
  return pellan::BackupText(dir_, pass, options_.params);
}

Result<std::string> KeyStore::ImportNext(std::string_view public_text, std::string_view enc,
                                         std::string_view pass) {
  if (options_.server_page) return Fail(Error::New(std::string(kNotOnServer)));
  std::lock_guard lock(mu_);
  return ImportForNext(RootDirLocked(), public_text, enc, pass, options_.params);
}

std::string KeyStore::KeyDir() {
  std::lock_guard lock(mu_);
  // The pellan:: qualifier is needed: inside the class the plain name finds the member, which
  // would lock mu_ a second time.
  return pellan::KeyDir(dir_);
}

Error KeyStore::Keygen(std::string_view pass) {
  std::lock_guard lock(mu_);
  return OpenLocked([&] { return KeygenEnc(dir_, pass, options_.params); });
}

TouchKeys::PersonaList KeyStore::Personas() {
  std::lock_guard lock(mu_);
  return PersonaList{pellan::Personas(RootDirLocked()), HereShort(dir_)};
}

Error KeyStore::Restore(std::string_view public_text, std::string_view enc, std::string_view pass) {
  std::lock_guard lock(mu_);
  return OpenLocked([&]() -> Result<app::KestrumConfig> {
    Result<app::KestrumConfig> conf;
    // A folder that already has a key is not overwritten: the incoming one is imported under the
    // root as a persona, and dir_ moves to the folder it got. Otherwise the key is restored into
    // dir_ itself.
    if (KeyExists(pellan::KeyDir(dir_))) {
      Result<Imported> imported =
          ImportPersona(RootDirLocked(), public_text, enc, pass, options_.params);
      if (!imported) return Fail(imported.error());
      dir_ = Clean(std::move(imported->folder));
      conf = std::move(imported->conf);
    } else {
      conf = RestoreEnc(dir_, public_text, enc, pass, options_.params);
      if (!conf) return Fail(conf.error());
    }
    // Must follow the branches above, since dir_ may have changed.
    ssh_ = OpenSSH(dir_, pass);
    return conf;
  });
}

// Returns the cached list without reading the file, so every operation that changes keys or folder
// while opening must refresh ssh_.
SshKeyList KeyStore::SSH() {
  if (options_.server_page) return {};
  std::lock_guard lock(mu_);
  return ssh_;
}

std::optional<PlainPair> KeyStore::SplitPlain(std::string_view text) { return SplitPlainPair(text); }

std::string KeyStore::State() {
  std::lock_guard lock(mu_);
  // Tested first, because a running store normally has a key file too; "locked" means a key that
  // is present but not yet opened.
  if (running_) return "running";
  if (KeyExists(pellan::KeyDir(dir_))) return "locked";
  return "none";
}

// Tries the passphrase on the current folder, then on the other recorded personas. The persona is
// chosen by the DID that the opened key computes, not by the folder it was found in: with recorded
// DIDs A and B, a key found in A's folder that computes B selects names[1].
Result<app::KestrumConfig> KeyStore::UnlockLocked(std::string_view pass) {
  std::string root = RootDirLocked();
  const StoredPersonas stored = Stored(root);
  std::vector<std::string> folders{dir_};
  for (const std::string& name : stored.names) {
    std::string folder = Clean(PersonaDir(root, name));
    // dir_ is already first in the list; trying it twice would repeat a costly key derivation.
    if (folder != dir_) folders.push_back(std::move(folder));
  }
  bool some_opened = false;
  for (const std::string& folder : folders) {
    Result<app::KestrumConfig> conf = UnlockEnc(folder, pass);
    if (!conf) continue;
    some_opened = true;
    Result<std::string> did = ComputedDID(*conf);
    // The key opened but cannot be matched to a record; the search goes on, and some_opened later
    // selects the fitting error.
    if (!did) continue;
    size_t at = 0;
    while (at < stored.dids.size() && stored.dids[at] != *did) ++at;
    if (at == stored.dids.size()) continue;
    Result<std::string> chosen = pellan::UsePersona(root, stored.names[at]);
    if (!chosen) return Fail(chosen.error());
    // Fixes the root before dir_ changes. With root_ still empty, RootDirLocked would from then on
    // return the persona's own folder.
    root_ = root;
    dir_ = Clean(std::move(*chosen));
    // Runs before OpenSSH, so the SSH keys are read from the file as the tidy-up leaves it. It
    // returns nothing, so a failed tidy-up does not fail the unlock.
    TidyKey(dir_, *conf, pass, options_.params);
    ssh_ = OpenSSH(dir_, pass);
    return conf;
  }
  if (some_opened) {
    return Fail(Error::New("the decrypted key generates none of the DIDs recorded on this device"));
  }
  if (stored.names.size() > 1) {
    return Fail(Error::New("this passphrase opens none of the DIDs on this device"));
  }
  return Fail(ErrWrongPass());
}

Error KeyStore::Unlock(std::string_view pass) {
  std::lock_guard lock(mu_);
  return OpenLocked([&] { return UnlockLocked(pass); });
}

Error KeyStore::UsePersona(std::string_view short_did) {
  std::lock_guard lock(mu_);
  // Once a key is open, dir_ must keep naming the folder it came from, so switching is possible
  // only before.
  if (running_) return Error::New(std::string(kAlreadyRunning));
  const std::string root = RootDirLocked();
  Result<std::string> folder = UseShort(root, short_did);
  if (!folder) return folder.error();
  root_ = root;
  dir_ = Clean(std::move(*folder));
  return {};
}

Result<std::string> KeyStore::SetSSH(std::string_view pass, std::string_view priv,
                                     std::string_view pub, std::string_view note) {
  if (options_.server_page) return Fail(Error::New(std::string(kNotOnServer)));
  Result<std::string> clean_note = SshNote(note);
  if (!clean_note) return Fail(clean_note.error());
  std::lock_guard lock(mu_);
  const std::string_view trimmed_priv = api::TrimSpace(priv);
  const std::string_view trimmed_pub = api::TrimSpace(pub);
  // A plain key file needs no passphrase, so pass goes unused on this branch.
  if (PlainKey(dir_)) {
    Result<SshChange> change = SetSSHPlain(dir_, trimmed_priv, trimmed_pub, *clean_note);
    if (!change) return Fail(change.error());
    ssh_ = std::move(change->keys);
    return std::move(change->line);
  }
  return SetSSHSealedLocked(pass, trimmed_priv, trimmed_pub, *clean_note);
}

// Requires mu_ held. Adds one SSH key to the sealed file, under the passphrase that opens the main
// key.
Result<std::string> KeyStore::SetSSHSealedLocked(std::string_view pass, std::string_view priv,
                                                 std::string_view pub, std::string_view note) {
  Result<EncFile> f = ReadEnc(dir_);
  if (!f) return Fail(Error::New(std::string(kNoKey)));
  const std::string path = KeyFile(dir_, kEncFile);
  Result<brova::Bytes> data = app::ReadFile(path);
  if (!data) return Fail(data.error());
  // Proves the passphrase before anything is sealed; a mistyped one would otherwise seal the SSH
  // key apart from the rest of the file.
  if (!OpenConf(AsText(*data), pass)) return Fail(ErrWrongPass());

  // An empty priv asks for a new key, anything else is taken as a pasted one.
  Result<SshPlain> key = priv.empty() ? NewSSHKey(f->Public, pub) : PastedSSHKey(priv, pub);
  if (!key) return Fail(key.error());
  const std::string line = note.empty() ? key->line : WithNote(key->line, note);
  for (const SshCred& c : SshCreds(*f)) {
    if (SameSSHKey(c.Public, line)) {
      std::fill(key->priv.begin(), key->priv.end(), 0);
      return Fail(Error::New("this SSH key is already kept here"));
    }
  }
  Result<AesGcm> cipher = EncGCM(*f, pass);
  if (!cipher) return Fail(cipher.error());
  Error sealed = SshSeal(*f, *cipher, key->priv, line);
  std::fill(key->priv.begin(), key->priv.end(), 0);
  if (sealed) return Fail(sealed);
  Result<std::string> text = EncodeEnc(*f);
  if (!text) return Fail(text.error());
  // Trial opening in memory: text that this passphrase cannot open never replaces the stored file.
  if (Result<app::KestrumConfig> check = OpenConf(*text, pass); !check) return Fail(check.error());
  // The result is not checked here, because the read-back below shows whether the new line arrived
  // as the last entry.
  TidyWrite(path, *text, kSecretMode);

  SshKeyList back = OpenSSH(dir_, pass);
  if (back.lines.empty() || back.lines.back() != line) {
    return Fail(Error::New("the SSH key did not store: try again"));
  }
  ssh_ = std::move(back);
  return line;
}

Result<std::string> KeyStore::NoteSSH(std::string_view pass, int64_t index, std::string_view note) {
  if (options_.server_page) return Fail(Error::New(std::string(kNotOnServer)));
  Result<std::string> clean_note = SshNote(note);
  if (!clean_note) return Fail(clean_note.error());
  std::lock_guard lock(mu_);
  if (PlainKey(dir_)) {
    Result<SshChange> change = NoteSSHPlain(dir_, index, *clean_note);
    if (!change) return Fail(change.error());
    ssh_ = std::move(change->keys);
    return std::move(change->line);
  }
  return NoteSSHSealedLocked(pass, index, *clean_note);
}

// Requires mu_ held. Changing a note means sealing that key again, so its private part must be
// opened first; from there on, each exit wipes the opened keys.
Result<std::string> KeyStore::NoteSSHSealedLocked(std::string_view pass, int64_t index,
                                                  std::string_view note) {
  Result<EncFile> f = ReadEnc(dir_);
  if (!f) return Fail(Error::New(std::string(kNoKey)));
  Result<std::vector<SshPlain>> opened = SshOpenAll(*f, pass);
  if (!opened) return Fail(ErrWrongPass());
  const std::vector<SshCred> creds = SshCreds(*f);
  // With two keys, 0 and 1 pass, while 2 and -1 are refused.
  if (index < 0 || static_cast<uint64_t>(index) >= creds.size()) {
    WipeKeys(*opened);
    return Fail(Error::New("no such SSH key here"));
  }
  const size_t i = static_cast<size_t>(index);
  Result<AesGcm> cipher = EncGCM(*f, pass);
  if (!cipher) {
    WipeKeys(*opened);
    return Fail(cipher.error());
  }
  const std::string line = WithNote(creds[i].Public, note);
  // The whole list in the SSH array; entry i sealed anew under its new line.
  f->SSHPublic.clear();
  f->SSHNonce.clear();
  f->SSHCipher.clear();
  f->SSH.clear();
  // Works from creds, a copy taken before the lists were cleared. Other entries go back still
  // sealed; entry i is sealed in its own turn, so the order, and with it the callers' indexes, is
  // kept.
  for (size_t j = 0; j < creds.size(); ++j) {
    if (j != i) {
      f->SSH.push_back(creds[j]);
      continue;
    }
    if (Error err = SshSeal(*f, *cipher, (*opened)[i].priv, line)) {
      WipeKeys(*opened);
      return Fail(err);
    }
  }
  WipeKeys(*opened);
  Result<std::string> text = EncodeEnc(*f);
  if (!text) return Fail(text.error());
  if (Result<app::KestrumConfig> check = OpenConf(*text, pass); !check) return Fail(check.error());
  TidyWrite(KeyFile(dir_, kEncFile), *text, kSecretMode);

  SshKeyList back = OpenSSH(dir_, pass);
  // A changed note must neither add nor drop a key, and the new line must stand at its old index.
  if (back.lines.size() != creds.size() || back.lines[i] != line) {
    return Fail(Error::New("the note did not store: try again"));
  }
  ssh_ = std::move(back);
  return line;
}

Result<app::KestrumConfig> TermUnlock(KeyStore& store, const PassReader& read_pass,
                                      std::ostream& out) {
  // Any error from Unlock uses up an attempt, not only a wrong passphrase.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::optional<std::string> pass = read_pass("Passphrase for your DID: ");
    if (!pass) {
      return Fail(Error::New("the key is encrypted: start Vimo in a terminal, to type its passphrase"));
    }
    Error err = store.Unlock(*pass);
    // Wiped before the result is looked at, so success and failure both clear it.
    std::fill(pass->begin(), pass->end(), '\0');
    // Unlock has already sent the configuration on this same thread, so Receive finds it waiting.
    if (!err) return store.Opened().Receive();
    out << err.Message() << "\n" << std::flush;
  }
  return Fail(Error::New("three wrong passphrases"));
}

Result<app::KestrumConfig> TermUnlock(const std::string& dir, const std::string& root) {
  KeyStore store(dir, root, false, SshKeyList{});
  return TermUnlock(store, ReadPass, std::cout);
}

}  // namespace pellan
