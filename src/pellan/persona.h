// Personas: several DIDs on one device. The first lives in the device's root folder (the
// program home as found at start), every further one in root/persona/<name>; root/CURRENT
// names the one in use. Making a persona current writes CURRENT and points the process's
// home and data folder at the persona's folder through the process-wide environment table
// (utils/process_env.h), so that what the process starts afterwards works there.
//
// The folders are the store: nothing is kept in memory. No lock of its own: callers run one
// call at a time (bring-up before the key store exists, the key store under its lock, the
// restore command alone in its process); the environment table has its own lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "brova/app/config.h"
#include "brova/base/error.h"
#include "pellan/enc_key_file.h"

namespace pellan {

inline constexpr std::string_view kPersonaFolder = "persona";
inline constexpr std::string_view kCurrentFile = "CURRENT";
// How many names the search for a new persona's folder tries: the DID's short form, then
// "-2" up to "-1000".
inline constexpr int kMaxPersonaNames = 1000;

// root/persona/<name>; the root itself for the empty name (the root persona).
std::string PersonaDir(std::string_view root, std::string_view name);

// The DID that folder/key/public.toml lists for the "MorvekService", lower-cased; "" when
// the folder's key folder holds no private.toml or enc_private.toml, or the file does not
// read or lists none. The private key files are not opened.
std::string HerePublic(const std::string& folder);
// Short of HerePublic, "" when there is none.
std::string HereShort(const std::string& folder);

// The "MorvekService" public key of a configuration, lower-cased; "" when it has none.
std::string DidOf(const brova::app::KestrumConfig& conf);

// The stored personas: the root first (name "") when it lists a DID, then every folder
// under root/persona, in byte order of the names, that is a folder as lstat sees it (a link
// is not), has a persona name and lists a DID.
struct StoredPersonas {
  std::vector<std::string> names;
  std::vector<std::string> dids;  // lower case, same order
};
StoredPersonas Stored(const std::string& root);
// The short forms of the stored DIDs, in stored order.
std::vector<std::string> Personas(const std::string& root);

// The name CURRENT holds (white space trimmed) when it is a persona name whose folder lists a
// DID; "" (the root persona) otherwise, also when CURRENT is missing or unreadable.
std::string CurrentPersona(const std::string& root);

// Makes a persona current: writes CURRENT crash-safely (mode 0600), then sets ZORVANE_ROOT to
// the root and ZORVANE_HOME and ZORVANE_DATA_PATH to the persona's folder, which it gives.
// "not a DID" for a name that is no persona name, "no such DID on this device" for a folder
// that lists none (the root is taken without that check); nothing is changed then, nor
// when CURRENT cannot be written (the file system's error).
brova::Result<std::string> UsePersona(const std::string& root, std::string_view name);

// UsePersona of the first stored persona whose DID has that short form; "no such DID on this
// device" when none has.
brova::Result<std::string> UseShort(const std::string& root, std::string_view short_did);

// A free name for a new persona: the short form, else it followed by "-2", "-3" ... while a
// folder of that name exists. A folder whose status cannot be learned for another reason
// than its absence ends the search with that error; "no free persona name for <short>"
// after kMaxPersonaNames names.
brova::Result<std::string> NewPersonaName(const std::string& root, std::string_view short_did);

// Adds a backup pair as a persona and makes it current. A DID already stored selects the
// first persona that has it (nothing of the backup is written); otherwise the pair is
// restored (RestoreEnc) into a new persona folder. Gives the persona's folder and the opened
// configuration.
struct Imported {
  std::string folder;
  brova::app::KestrumConfig conf;
};
brova::Result<Imported> ImportPersona(const std::string& root, std::string_view public_text,
                                      std::string_view enc, std::string_view pass,
                                      const Argon2Params& params = kSealParams);

// Adds a backup pair as the persona of the next start, while a node runs: a DID already
// stored selects the last persona that has it, otherwise the pair is restored into a new
// persona folder; CURRENT then names it. The environment is left alone. Gives the DID's
// short form.
brova::Result<std::string> ImportForNext(const std::string& root, std::string_view public_text,
                                         std::string_view enc, std::string_view pass,
                                         const Argon2Params& params = kSealParams);

}  // namespace pellan
