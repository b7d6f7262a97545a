#include "pellan/plain_key.h"

#include <sys/stat.h>

#include "api/did_text.h"
#include "api/identity.h"
#include "brova/app/config.h"
#include "brova/app/file_io.h"
#include "brova/base/json.h"
#include "brova/base/json_writer.h"
#include "pellan/key_folder.h"

namespace pellan {
namespace {

using brova::Error;
using brova::Fail;
using brova::Result;

}  // namespace

bool PlainKey(const std::string& dir) {
  if (ReadEnc(dir)) return false;
  struct stat st;
  return ::stat(KeyFile(dir, kPrivateFile).c_str(), &st) == 0;
}

std::vector<PlainSSHKey> PlainSSHRead(const std::string& dir) {
  Result<brova::Bytes> data = brova::app::ReadFile(KeyFile(dir, kSSHFile));
  if (!data) return {};
  Result<std::vector<PlainSSHKey>> keys = brova::json::Decode<std::vector<PlainSSHKey>>(AsText(*data));
  if (!keys) return {};
  return std::move(*keys);
}

std::string EncodePlainSSH(const std::vector<PlainSSHKey>& keys) {
  if (keys.empty()) return "[]";
  brova::json::Writer w;
  w.Raw("[\n");
  for (size_t i = 0; i < keys.size(); ++i) {
    w.Raw(" {\n  \"priv\": ");
    w.String(keys[i].Priv);
    w.Raw(",\n  \"line\": ");
    w.String(keys[i].Line);
    w.Raw(i + 1 < keys.size() ? "\n },\n" : "\n }\n");
  }
  w.Raw("]");
  return w.Take();
}

Error PlainSSHWrite(const std::string& dir, const std::vector<PlainSSHKey>& keys) {
  const std::string path = KeyFile(dir, kSSHFile);
  std::string text = EncodePlainSSH(keys);
  Error err = ReplaceThrough(path + ".tmp", path, text, kSecretMode);
  std::fill(text.begin(), text.end(), '\0');
  return err;
}

SshKeyList PlainSSH(const std::string& dir) {
  SshKeyList out;
  for (PlainSSHKey& k : PlainSSHRead(dir)) {
    Result<SshSigner> signer = ParseSshPrivateKey(k.Priv);
    std::fill(k.Priv.begin(), k.Priv.end(), '\0');
    if (!signer) continue;
    out.signers.push_back(std::move(*signer));
    out.lines.push_back(std::move(k.Line));
  }
  return out;
}

Result<SshChange> SetSSHPlain(const std::string& dir, std::string_view priv, std::string_view pub,
                              std::string_view note) {
  Result<brova::app::KestrumConfig> conf = brova::app::LoadKestrum(KeyFile(dir, kPrivateFile));
  if (!conf) return Fail(Error::New("no key on this device"));
  Result<SshPlain> key = priv.empty() ? NewSSHKey(api::LowerDID(api::DIDOf(conf->Services)), pub)
                                      : PastedSSHKey(priv, pub);
  if (!key) return Fail(key.error());
  std::string line = note.empty() ? key->line : WithNote(key->line, note);
  std::vector<PlainSSHKey> keys = PlainSSHRead(dir);
  for (const PlainSSHKey& k : keys) {
    if (SameSSHKey(k.Line, line)) return Fail(Error::New("this SSH key is already kept here"));
  }
  keys.push_back(PlainSSHKey{std::string(AsText(key->priv)), line});
  Error err = PlainSSHWrite(dir, keys);
  for (PlainSSHKey& k : keys) std::fill(k.Priv.begin(), k.Priv.end(), '\0');
  if (err) return Fail(err);
  return SshChange{std::move(line), PlainSSH(dir)};
}

Result<SshChange> NoteSSHPlain(const std::string& dir, int64_t i, std::string_view note) {
  std::vector<PlainSSHKey> keys = PlainSSHRead(dir);
  if (i < 0 || static_cast<uint64_t>(i) >= keys.size()) return Fail(Error::New("no such SSH key here"));
  std::string& line = keys[static_cast<size_t>(i)].Line;
  line = WithNote(line, note);
  std::string changed = line;
  Error err = PlainSSHWrite(dir, keys);
  for (PlainSSHKey& k : keys) std::fill(k.Priv.begin(), k.Priv.end(), '\0');
  if (err) return Fail(err);
  return SshChange{std::move(changed), PlainSSH(dir)};
}

}  // namespace pellan
