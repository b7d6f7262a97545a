/*
 * Builds one pasteable text from a key folder: heading, public part and sealed private part, each
 * part after its marker line. A sealed key file that can be read goes in as it stands; otherwise
 * the plain key is loaded and sealed in memory. Both branches fill the same three strings, which
 * the common tail joins.
 */
#include "pellan/backup_text.h"


#include "api/backup_split.h"
#include "api/did_text.h"
#include "api/identity.h"
#include "brova/app/config.h"
#include "brova/app/file_io.h"
#include "pellan/key_folder.h"
#include "pellan/plain_key.h"
#include "utils/short_form.h"

namespace pellan {
namespace {

using brova::Fail;
using brova::Result;

std::string_view WithoutFinalLineFeeds(std::string_view s) {
  while (s.ends_with('\n')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<Backup> BackupText(const std::string& dir, std::string_view pass, const Argon2Params& params) {
  std::string did, public_text, private_text;
  // Any read failure, not just a missing file, leads to the plain-key branch.
  Result<brova::Bytes> enc = brova::app::ReadFile(KeyFile(dir, kEncFile));
  if (!enc) {
    Result<brova::app::KestrumConfig> conf = brova::app::LoadKestrum(KeyFile(dir, kPrivateFile));
    if (!conf) return Fail(brova::Error::New("no key on this device"));
    std::vector<SshPlain> keys;
    for (PlainSSHKey& k : PlainSSHRead(dir)) {
      keys.push_back(SshPlain{brova::Bytes(k.Priv.begin(), k.Priv.end()), std::move(k.Line)});
      std::fill(k.Priv.begin(), k.Priv.end(), '\0');
    }
    Result<std::string> sealed = SealConfSSH(*conf, pass, keys, params);
    // Runs before the result is checked, so the copied keys are overwritten on failure too.
    for (SshPlain& k : keys) std::fill(k.priv.begin(), k.priv.end(), 0);
    if (!sealed) return Fail(sealed.error());
    Result<std::string> pub = api::PublicText(*conf);
    if (!pub) return Fail(pub.error());
    did = api::DIDOf(conf->Services);
    public_text = std::move(*pub);
    private_text = std::move(*sealed);
  } else {
    private_text.assign(enc->begin(), enc->end());
    // Decoding checks the file and yields its DID, which stands there in the clear: pass is not
    // used in this branch. The backup carries the file's own bytes, not a new encoding.
    Result<EncFile> f = DecodeEnc(private_text);
    if (!f) return Fail(f.error());
    Result<brova::Bytes> pub = brova::app::ReadFile(KeyFile(dir, kPublicFile));
    if (!pub) return Fail(pub.error());
    did = f->Public;
    public_text.assign(pub->begin(), pub->end());
  }
  const std::string short_did = utils::Short(api::LowerDID(did));
  std::string text = "# Vimo DID backup, DID " + short_did +
                     ". Restore: Vimo, I already have a DID, paste all of this text (or pick this "
                     "file).\n";
  text += std::string(api::kBackupMarks[0].public_mark) + "\n";
  // Text ending in two line feeds, or in none, ends in exactly one here, so the next marker starts
  // its own line.
  text += std::string(WithoutFinalLineFeeds(public_text)) + "\n";
  text += std::string(api::kBackupMarks[0].private_mark) + "\n";
  text += std::string(WithoutFinalLineFeeds(private_text)) + "\n";
  return Backup{std::move(text), short_did};
}

}  // namespace pellan
