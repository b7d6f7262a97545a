// The `encrypt` command: the program home's plain key (private.toml, with the SSH keys of
// ssh_keys.json) sealed under a new passphrase into enc_private.toml, checked to open to the
// same DID and the same SSH keys, and only then the plain files overwritten with zeros and
// removed. Copies that a journaling or copy-on-write file system keeps elsewhere on the
// device are out of reach (the README says so).
//
// Runs on the main task before any node task exists; the functions keep no state.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "app/command_line.h"
#include "brova/base/error.h"
#include "pellan/enc_key_file.h"
#include "pellan/read_pass.h"

namespace pellan {

// The action of `encrypt` over the program home: prompts on the terminal, reports on
// standard output, always no error.
brova::Error EncryptKey(const app::CliContext& ctx);
// The same over `home`, with the given prompt and output.
void EncryptIn(const std::string& home, const PassReader& read_pass, std::ostream& out,
               const Argon2Params& params = kSealParams);

// Seals dir's plain key and its SSH keys, writes enc_private.toml where none is, wipes
// private.toml and ssh_keys.json, then tidies the key files. "enc_private.toml is already
// here; move one of the two away first", "the sealed copy did not open to the same DID",
// "encrypted, but the plain key is still here: <cause naming the file>", and the errors of
// the key check, the load, the sealing and the write as they come.
brova::Error EncryptWith(const std::string& dir, std::string_view pass,
                         const Argon2Params& params = kSealParams);

// Overwrites the file with zeros in place (every hard link to it sees them), flushes it and
// removes it. The file stays when the write or the flush fails.
brova::Error WipeFile(const std::string& path);

}  // namespace pellan
