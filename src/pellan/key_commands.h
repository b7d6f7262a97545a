// The `keypair` and `restore` commands: a machine's DID from the command line, a new plain
// key made once, or a backup brought back with a passphrase typed on the terminal. Both show
// the disclaimer first and go on only when the user types yes. Files go to the program
// home's key folder, whatever the working folder.
//
// Run on the main task, alone in their process; standard input is read through the one
// shared reader, so piped answers are taken line by line.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "brova/app/config.h"
#include "brova/base/error.h"
#include "pellan/enc_key_file.h"
#include "pellan/read_pass.h"
#include "pellan/stdin_lines.h"

namespace pellan {

// Shows the disclaimer on `out` and reads one line: true when it is "yes" in any letter case,
// white space around it trimmed.
bool Agreed(LineReader& in, std::ostream& out);

// The actions of the two commands over the program home, the shared reader, ReadPass and
// standard output.
brova::Error Keypair(const app::CliContext& ctx);
brova::Error Restore(const app::CliContext& ctx);

// The same over `home`, with the given input, prompt and output. They give an error only for
// input files or an existing key that cannot be read; keypair's file failures are fatal.
brova::Error KeypairIn(const std::string& home, LineReader& in, std::ostream& out);
brova::Error RestoreIn(const std::string& home, const std::vector<std::string>& args,
                       LineReader& in, const PassReader& read_pass, std::ostream& out,
                       const Argon2Params& params = kSealParams);

// Writes the private key file (mode 0600, crash-safely and never over another) and then the
// group file (0644), or ends the process with a fatal line.
void SaveFiles(const brova::app::KestrumConfig& conf, const std::string& file_conf,
               const std::string& file_group);

// Restores a backup pair into the root's key folder, or, when the root has a key already,
// adds it as a further persona (or selects the persona that has its DID) and makes that
// current. Gives the key folder used.
brova::Result<std::string> RestoreCLI(const std::string& root, std::string_view public_text,
                                      std::string_view enc, std::string_view pass,
                                      const Argon2Params& params = kSealParams);

}  // namespace pellan
