// The backup text of a persona folder: its public group text and its sealed key text between
// marker lines, under a heading that says how to restore it. A plain-key folder is sealed for
// the backup only (its SSH keys with it); its files stay as they are.
//
// A function of the folder; the key store calls it under its lock, so it never meets a
// half-written key file of another key operation.
#pragma once

#include <string>
#include <string_view>

#include "brova/base/error.h"
#include "pellan/enc_key_file.h"

namespace pellan {

struct Backup {
  std::string text;
  std::string short_did;  // names the saved file
};

// "no key on this device" when the folder has neither a readable enc_private.toml nor a
// loadable private.toml. The passphrase seals a plain key; a sealed one keeps its own.
brova::Result<Backup> BackupText(const std::string& dir, std::string_view pass,
                                 const Argon2Params& params = kSealParams);

}  // namespace pellan
