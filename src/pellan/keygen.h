// A device's key, made new or restored from a backup pair, always sealed with the user's
// passphrase: the plain private key never reaches the disk here. Also the opening and
// checking of a backup pair (public group text and sealed or older plain private text).
//
// A persona folder goes from no key to a sealed key once: both writers refuse a folder that
// holds private.toml or enc_private.toml. The files are written public.toml first and
// enc_private.toml last, the latter only where none is, under a lock on the key folder: a
// crash leaves either no sealed key (and keygen runs again) or one that its public.toml
// lists, and two runs at once never swap a device's key.
//
// Safe from any task; the key store calls these under its lock.
#pragma once

#include <string>
#include <string_view>

#include "brova/app/config.h"
#include "brova/base/error.h"
#include "pellan/enc_key_file.h"

namespace pellan {

// A new key configuration for 0.0.0.0 sealed into dir/key. "this device already has its key:
// keygen runs once only"; the passphrase rule; file system errors as they come.
brova::Result<brova::app::KestrumConfig> KeygenEnc(const std::string& dir, std::string_view pass,
                                                   const Argon2Params& params = kSealParams);

// A backup pair opened, checked and sealed again (fresh salt and nonces, its SSH keys
// carried over) into dir/key, with a public.toml made from the key. "this device already has
// its key"; "its SSH keys do not open: ..."; OpenBackup's errors.
brova::Result<brova::app::KestrumConfig> RestoreEnc(const std::string& dir,
                                                    std::string_view public_text,
                                                    std::string_view enc, std::string_view pass,
                                                    const Argon2Params& params = kSealParams);

// The configuration of a backup pair, checked against the DID the public text lists. A plain
// private text needs a passphrase that can seal it (12 bytes or more); a sealed one opens
// with its own.
brova::Result<brova::app::KestrumConfig> OpenBackup(std::string_view public_text,
                                                    std::string_view enc, std::string_view pass);

}  // namespace pellan
