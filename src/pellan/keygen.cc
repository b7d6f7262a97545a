/*
 * Creates or restores a device key and writes it sealed. Both writers take the same path: refuse
 * early when a key is present, obtain the configuration in memory, make its sealed form and public
 * text, then pass both to one locked write step. A restore first opens the backup pair and checks
 * its two halves against each other. The code here writes files only in that last step, so an
 * earlier error leaves the key folder as it was.
 */
#include "pellan/keygen.h"

#include <openssl/crypto.h>

#include "api/identity.h"
#include "brova/app/toml_codec.h"
#include "brova/base/atomic_file.h"
#include "brova/base/format.h"
#include "pellan/key_check.h"
#include "pellan/key_folder.h"
#include "pellan/new_conf.h"
#include "pellan/ssh_creds.h"

namespace pellan {
namespace {

namespace app = brova::app;
using brova::Error;
using brova::Fail;
using brova::Result;

constexpr std::string_view kKeygenTwice = "this device already has its key: keygen runs once only";
constexpr std::string_view kRestoreOver = "this device already has its key";

// Writes the two files of a new key. The lock makes the key test and the writes one step
// for every writer of this folder; the sealed file, put in place last and never over another,
// commits the key.
Error WriteNewKey(const std::string& dir, std::string_view public_text, std::string_view sealed,
                  std::string_view taken) {
  if (Error err = MakeKeyDir(dir)) return err;
  Result<KeyFolderLock> lock = KeyFolderLock::Take(KeyDir(dir));
  if (!lock) return lock.error();
  // The callers test this too, but without the lock: another run may have finished while this one
  // was sealing, so this test is the one that decides.
  if (KeyExists(KeyDir(dir))) return Error::New(std::string(taken));
  // This write may replace a public.toml left by an interrupted run, while the sealed file below
  // must never replace one.
  if (Error err = brova::WriteFileAtomic(KeyFile(dir, kPublicFile), public_text, kPublicMode)) {
    return err;
  }
  return WriteFileNoReplace(KeyFile(dir, kEncFile), sealed, kSecretMode);
}

}  // namespace

Result<app::KestrumConfig> KeygenEnc(const std::string& dir, std::string_view pass,
                                     const Argon2Params& params) {
  if (KeyExists(KeyDir(dir))) return Fail(Error::New(std::string(kKeygenTwice)));
  Result<app::KestrumConfig> conf = NewConf("0.0.0.0", "");
  if (!conf) return Fail(conf.error());
  Result<std::string> public_text = api::PublicText(*conf);
  if (!public_text) return Fail(public_text.error());
  Result<std::string> sealed = SealConf(*conf, pass, params);
  if (!sealed) return Fail(sealed.error());
  if (Error err = WriteNewKey(dir, *public_text, *sealed, kKeygenTwice)) return Fail(err);
  return conf;
}

Result<app::KestrumConfig> OpenBackup(std::string_view public_text, std::string_view enc,
                                      std::string_view pass) {
  Result<app::KestrumConfig> conf;
  // A plain private text has no passphrase of its own, so `pass` is the new one that a restore
  // will seal with. Its length counts in bytes.
  if (PlainPrivateText(enc)) {
    if (pass.size() < kMinPassphrase) {
      return Fail(brova::Errorf(
          "this private.toml is not locked by a passphrase: choose one for it now (at least %d "
          "characters)",
          kMinPassphrase));
    }
    conf = app::DecodeToml<app::KestrumConfig>(enc);
    if (!conf) return Fail(brova::Errorf("the private.toml does not read: %v", conf.error()));
  } else {
    conf = OpenConf(enc, pass);
    if (!conf) return Fail(conf.error());
  }
  // Without this check, a public text and a private text from different keys would pass as one
  // pair.
  if (Error err = ListedOK(public_text, *conf)) return Fail(err);
  return conf;
}

Result<app::KestrumConfig> RestoreEnc(const std::string& dir, std::string_view public_text,
                                      std::string_view enc, std::string_view pass,
                                      const Argon2Params& params) {
  if (KeyExists(KeyDir(dir))) return Fail(Error::New(std::string(kRestoreOver)));
  Result<app::KestrumConfig> conf = OpenBackup(public_text, enc, pass);
  if (!conf) return Fail(conf.error());
  std::vector<SshPlain> keys;
  // When `enc` does not decode as a sealed file, as with a plain private text, the restore goes on
  // with no SSH keys. Once it decodes, keys that fail to open stop the restore instead of being
  // dropped.
  if (Result<EncFile> f = DecodeEnc(enc)) {
    Result<std::vector<SshPlain>> opened = SshOpenAll(*f, pass);
    if (!opened) return Fail(brova::Errorf("its SSH keys do not open: %w", opened.error()));
    keys = std::move(*opened);
  }
  Result<std::string> sealed = SealConfSSH(*conf, pass, keys, params);
  // Wiped before the result is tested, so a failed sealing clears the plain SSH keys too.
  WipeKeys(keys);
  if (!sealed) return Fail(sealed.error());
  Result<std::string> own_public = api::PublicText(*conf);
  if (!own_public) return Fail(own_public.error());
  if (Error err = WriteNewKey(dir, *own_public, *sealed, kRestoreOver)) return Fail(err);
  return conf;
}

}  // namespace pellan
