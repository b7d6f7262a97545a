// The key tidy-up: older key files carry a node key pair of the framework's own (a top-level
// Public and Private) that this system never uses, since the framework identity comes from
// the DID. The tidy-up writes such files anew without it, but only when the new file
// provably still carries the same DID; any failed step leaves the files as they were and is
// reported to nobody. Once done it finds nothing to do, so it runs at every start.
//
// Functions of the folder, with no state: bring-up runs the tidy-up before any task uses the
// key files, the key store under its lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "brova/app/config.h"
#include "pellan/enc_key_file.h"

namespace pellan {

// Rewrites dir/key/public.toml without an entry-level Public, and the private key file
// (enc_private.toml with a passphrase, private.toml without) without the node key pair,
// when the configuration has one. Each rewritten file is logged at level 5 with
// "_KEYTIDY_ the unused node key pair removed from <file name>".
void TidyKey(const std::string& dir, const brova::app::KestrumConfig& conf, std::string_view pass,
             const Argon2Params& params = kSealParams);

// The configuration's private key computes exactly `did` (lower case).
bool SameDID(const brova::app::KestrumConfig& conf, std::string_view did);

// Replaces `path` by `data` through path + ".tmp": a leftover temporary is removed first,
// the mode is set exactly, the data flushed and moved into place. True when it was replaced;
// on any failure the old file stays and the temporary is removed.
bool TidyWrite(const std::string& path, std::string_view data, uint32_t mode);

}  // namespace pellan
