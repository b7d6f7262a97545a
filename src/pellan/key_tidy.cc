/*
 * Rewrites key files without the unused pair, one file at a time. TidyKey computes the DID from
 * the opened configuration and passes it to the three Tidy functions; each builds its new text in
 * memory, parses or opens that text again and compares the DID before Logged writes it through
 * TidyWrite. A failed check simply returns, so the caller's unlock or start goes on.
 */
#include "pellan/key_tidy.h"

#include <unistd.h>

#include "api/did_text.h"
#include "api/identity.h"
#include "brova/app/file_io.h"
#include "brova/app/toml_codec.h"
#include "brova/log/log.h"
#include "pellan/key_check.h"
#include "pellan/key_folder.h"
#include "pellan/ssh_creds.h"

namespace pellan {
namespace {

namespace app = brova::app;
using brova::Result;

void Logged(const std::string& dir, std::string_view name, std::string_view data, uint32_t mode) {
  if (TidyWrite(KeyFile(dir, name), data, mode)) {
    brova::log::Lvl5("_KEYTIDY_ the unused node key pair removed from " + std::string(name));
  }
}

// A file without the node service entry counts as not listing the DID.
bool ListsDID(const ListedEntry& listed, std::string_view did) {
  auto it = listed.Services.find(std::string(api::kNodeService));
  return it != listed.Services.end() && api::SameDID(it->second.Public, did);
}

// public.toml without an entry-level Public. Only a file of this key's DID is rewritten: a
// group file of another DID is not this key's to replace.
void TidyPublic(const std::string& dir, const app::KestrumConfig& conf, std::string_view did) {
  Result<brova::Bytes> old = app::ReadFile(KeyFile(dir, kPublicFile));
  if (!old) return;
  const ListedEntry listed = ListedPublic(AsText(*old));
  // An empty entry-level Public means the file is already tidy, which is what makes repeated runs
  // harmless.
  if (!listed.found || listed.Public.empty() || !ListsDID(listed, did)) return;
  Result<std::string> text = api::PublicText(conf);
  // The new text is held to the same test as the old one, so a rewrite cannot change whose file
  // this is.
  if (!text || !ListsDID(ListedPublic(*text), did)) return;
  Logged(dir, kPublicFile, *text, kPublicMode);
}

void TidySealed(const std::string& dir, const app::KestrumConfig& conf, std::string_view did,
                std::string_view pass, const Argon2Params& params) {
  std::vector<SshPlain> keys;
  if (Result<EncFile> f = ReadEnc(dir)) {
    // The SSH keys share the sealed file, so they are opened here and sealed again with the new
    // configuration.
    Result<std::vector<SshPlain>> opened = SshOpenAll(*f, pass);
    if (!opened) return;
    keys = std::move(*opened);
    // A key that did not come back would be dropped by the new file.
    if (keys.size() != SshCreds(*f).size()) {
      WipeKeys(keys);
      return;
    }
  }
  Result<std::string> sealed = SealConfSSH(conf, pass, keys, params);
  WipeKeys(keys);
  if (!sealed) return;
  // Opening the result with the same passphrase shows that the owner can still get in after the
  // replacement.
  Result<app::KestrumConfig> reopened = OpenConf(*sealed, pass);
  if (!reopened || !SameDID(*reopened, did)) return;
  Logged(dir, kEncFile, *sealed, kSecretMode);
}

void TidyPlain(const std::string& dir, const app::KestrumConfig& conf, std::string_view did) {
  Result<std::string> text = api::KeyText(conf);
  if (!text) return;
  // Decodes the text just made, so the comparison covers what will be on disk rather than conf in
  // memory.
  Result<app::KestrumConfig> decoded = app::DecodeToml<app::KestrumConfig>(*text);
  if (!decoded || !SameDID(*decoded, did)) return;
  Logged(dir, kPrivateFile, *text, kSecretMode);
}

}  // namespace

bool SameDID(const app::KestrumConfig& conf, std::string_view did) {
  Result<std::string> computed = ComputedDID(conf);
  return computed && *computed == did;
}

bool TidyWrite(const std::string& path, std::string_view data, uint32_t mode) {
  // A fixed name, so two runs on one path would share it; callers must keep them apart, as the key
  // store does with its lock.
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());  // whatever an interrupted run left there
  if (ReplaceThrough(tmp, path, data, mode)) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

void TidyKey(const std::string& dir, const app::KestrumConfig& conf, std::string_view pass,
             const Argon2Params& params) {
  Result<std::string> did = ComputedDID(conf);
  if (!did) return;
  // Comes before the test below, because public.toml can hold an old entry even when conf has no
  // pair.
  TidyPublic(dir, conf, *did);
  // Either half alone is enough to cause a rewrite.
  if (conf.Private.empty() && conf.Public.empty()) return;
  if (!pass.empty()) {
    TidySealed(dir, conf, *did, pass, params);
  } else {
    TidyPlain(dir, conf, *did);
  }
}

}  // namespace pellan
