/*
 * Keeps several DIDs on one device: the root folder holds one persona under the empty name, and
 * the others are folders under root/persona. The CURRENT file names the persona for the next
 * start, and three environment variables point the running process at its folder. Stored scans the
 * disk anew at each call, and the lookups and imports work from that list. An import opens the
 * backup first, reuses the folder that already holds its DID, and otherwise restores into a new
 * one.
 */
#include "pellan/persona.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "api/did_text.h"
#include "api/identity.h"
#include "api/unicode_space.h"
#include "brova/app/file_io.h"
#include "brova/base/atomic_file.h"
#include "pellan/key_check.h"
#include "pellan/key_folder.h"
#include "pellan/keygen.h"
#include "pellan/persona_name.h"
#include "utils/data_paths.h"
#include "utils/process_env.h"
#include "utils/short_form.h"

namespace pellan {
namespace {

namespace app = brova::app;
using brova::Error;
using brova::Fail;
using brova::Result;

constexpr uint32_t kCurrentMode = 0600;

// The array must be a named local: JoinPath is given the parts as a view here, and the result is a
// new string.
std::string Join(std::string_view a, std::string_view b) {
  const std::array<std::string_view, 2> parts{a, b};
  return utils::JoinPath(parts);
}

// The names under root/persona that are folders as lstat sees them, in byte order.
std::vector<std::string> PersonaFolders(const std::string& root) {
  const std::string parent = Join(root, kPersonaFolder);
  DIR* dir = ::opendir(parent.c_str());
  // A missing persona folder, as on a device with the root persona only, gives an empty list and
  // no error.
  if (dir == nullptr) return {};
  std::vector<std::string> names;
  while (struct dirent* ent = ::readdir(dir)) {
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // Without NOFOLLOW, a link to a folder would count as a persona. An entry that cannot be
    // examined is skipped.
    if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());  // char_traits compares as unsigned bytes
  return names;
}

Error WriteCurrent(const std::string& root, std::string_view name) {
  // Through a temporary and a rename: a torn CURRENT would silently start the root persona.
  return brova::WriteFileAtomic(Join(root, kCurrentFile), std::string(name) + "\n", kCurrentMode);
}

}  // namespace

std::string PersonaDir(std::string_view root, std::string_view name) {
  if (name.empty()) return std::string(root);
  const std::array<std::string_view, 3> parts{root, kPersonaFolder, name};
  return utils::JoinPath(parts);
}

std::string HerePublic(const std::string& folder) {
  // A public.toml alone, as an interrupted restore can leave it, does not count as a persona. An
  // unreadable file or one without the node service also gives "", so callers need only one test.
  if (!KeyExists(KeyDir(folder))) return "";
  Result<brova::Bytes> text = app::ReadFile(KeyFile(folder, kPublicFile));
  if (!text) return "";
  const ListedEntry listed = ListedPublic(AsText(*text));
  auto it = listed.Services.find(std::string(api::kNodeService));
  if (it == listed.Services.end()) return "";
  return api::LowerDID(it->second.Public);
}

std::string HereShort(const std::string& folder) {
  const std::string did = HerePublic(folder);
  return did.empty() ? "" : utils::Short(did);
}

std::string DidOf(const app::KestrumConfig& conf) { return api::LowerDID(api::DIDOf(conf.Services)); }

// Fills two lists in step: dids[i] belongs to names[i]. The root comes first under the empty name,
// then the folders in byte order; folders with another kind of name or without a usable key are
// left out.
StoredPersonas Stored(const std::string& root) {
  StoredPersonas out;
  if (std::string did = HerePublic(root); !did.empty()) {
    out.names.emplace_back();
    out.dids.push_back(std::move(did));
  }
  for (std::string& name : PersonaFolders(root)) {
    if (!IsPersonaName(name)) continue;
    std::string did = HerePublic(PersonaDir(root, name));
    if (did.empty()) continue;
    out.names.push_back(std::move(name));
    out.dids.push_back(std::move(did));
  }
  return out;
}

std::vector<std::string> Personas(const std::string& root) {
  std::vector<std::string> out;
  for (const std::string& did : Stored(root).dids) out.push_back(utils::Short(did));
  return out;
}

std::string CurrentPersona(const std::string& root) {
  Result<brova::Bytes> text = app::ReadFile(Join(root, kCurrentFile));
  if (!text) return "";
  const std::string name(api::TrimSpace(AsText(*text)));
  // Falls back to "", the root persona, when CURRENT is missing, malformed or names a folder whose
  // key is gone.
  if (!IsPersonaName(name) || HerePublic(PersonaDir(root, name)).empty()) return "";
  return name;
}

// Switches this process and the next start to a persona and returns its folder. The empty name
// means the root, which is accepted without looking for a key there.
Result<std::string> UsePersona(const std::string& root, std::string_view name) {
  std::string folder = root;
  if (!name.empty()) {
    if (!IsPersonaName(name)) return Fail(Error::New("not a DID"));
    folder = PersonaDir(root, name);
    if (HerePublic(folder).empty()) return Fail(Error::New("no such DID on this device"));
  }
  // CURRENT is written first: if that fails, the environment still points at the persona in use.
  // For the root, the file holds just a newline, which CurrentPersona reads back as "".
  if (Error err = WriteCurrent(root, name)) return Fail(err);
  utils::Env().SetAll({{utils::kRootVar, root}, {utils::kHomeVar, folder}, {utils::kDataPathVar, folder}});
  return folder;
}

Result<std::string> UseShort(const std::string& root, std::string_view short_did) {
  const StoredPersonas stored = Stored(root);
  for (size_t i = 0; i < stored.dids.size(); ++i) {
    // The first match wins, so the root comes before a folder with the same short form.
    if (utils::Short(stored.dids[i]) == short_did) return UsePersona(root, stored.names[i]);
  }
  return Fail(Error::New("no such DID on this device"));
}

Result<std::string> NewPersonaName(const std::string& root, std::string_view short_did) {
  // The first try is the short form itself, the second adds "-2", the third "-3". A folder without
  // a usable key still takes its name, so a restore after an interrupted one can land in the "-2"
  // folder.
  for (int n = 1; n <= kMaxPersonaNames; ++n) {
    std::string name(short_did);
    if (n > 1) name.append("-").append(std::to_string(n));
    const std::string folder = PersonaDir(root, name);
    struct stat st;
    // lstat: a link of that name is taken too, so a restore never writes through one.
    if (::lstat(folder.c_str(), &st) == 0) continue;
    // Only ENOENT proves the name free; another error ends the search, since the next names would
    // tell no more.
    if (errno != ENOENT) return Fail(brova::PathError("lstat", folder, errno));
    return name;
  }
  return Fail(brova::Errorf("no free persona name for %s", short_did));
}

Result<Imported> ImportPersona(const std::string& root, std::string_view public_text,
                               std::string_view enc, std::string_view pass,
                               const Argon2Params& params) {
  // Opened before anything is written, because the DID decides between an existing folder and a
  // new one. A wrong passphrase therefore stops here, with no folder made.
  Result<app::KestrumConfig> conf = OpenBackup(public_text, enc, pass);
  if (!conf) return Fail(conf.error());
  const std::string did = DidOf(*conf);
  const StoredPersonas stored = Stored(root);
  for (size_t i = 0; i < stored.dids.size(); ++i) {
    // Compares whole DIDs, since two different ones may share a short form.
    if (stored.dids[i] != did) continue;
    // The stored key files stay as they are: the backup is not written over them, and its
    // passphrase does not replace theirs.
    Result<std::string> folder = UsePersona(root, stored.names[i]);
    if (!folder) return Fail(folder.error());
    return Imported{std::move(*folder), std::move(*conf)};
  }
  Result<std::string> name = NewPersonaName(root, utils::Short(did));
  if (!name) return Fail(name.error());
  Result<app::KestrumConfig> restored =
      RestoreEnc(PersonaDir(root, *name), public_text, enc, pass, params);
  if (!restored) return Fail(restored.error());
  // Runs only after the restore has succeeded, so CURRENT never names a folder whose key was not
  // written.
  Result<std::string> folder = UsePersona(root, *name);
  if (!folder) return Fail(folder.error());
  return Imported{std::move(*folder), std::move(*restored)};
}

// Does the same lookup and restore as ImportPersona but leaves the environment alone: the running
// node keeps its persona, and the imported one takes over at the next start. It returns the short
// DID, not a folder.
Result<std::string> ImportForNext(const std::string& root, std::string_view public_text,
                                  std::string_view enc, std::string_view pass,
                                  const Argon2Params& params) {
  Result<app::KestrumConfig> conf = OpenBackup(public_text, enc, pass);
  if (!conf) return Fail(conf.error());
  const std::string did = DidOf(*conf);
  const std::string short_did = utils::Short(did);
  const StoredPersonas stored = Stored(root);
  // An optional, because the empty string is a real name here: it means that the root already
  // holds this DID.
  std::optional<std::string> name;
  for (size_t i = 0; i < stored.dids.size(); ++i) {
    if (stored.dids[i] == did) name = stored.names[i];
  }
  if (!name) {
    Result<std::string> fresh = NewPersonaName(root, short_did);
    if (!fresh) return Fail(fresh.error());
    Result<app::KestrumConfig> restored =
        RestoreEnc(PersonaDir(root, *fresh), public_text, enc, pass, params);
    if (!restored) return Fail(restored.error());
    name = std::move(*fresh);
  }
  if (Error err = WriteCurrent(root, *name)) return Fail(err);
  return short_did;
}

}  // namespace pellan
