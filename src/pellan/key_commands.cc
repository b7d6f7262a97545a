/*
 * Makes or restores a DID key from the command line. KeypairIn stops at an existing plain key,
 * otherwise asks for consent, generates a configuration and hands it to SaveFiles. RestoreIn
 * collects the public and private texts from one or two files, asks for consent and a passphrase,
 * and lets RestoreCLI choose where the key goes. A refusal by the user is printed and returned as
 * no error, so callers can't tell it from success by the result alone.
 */
#include "pellan/key_commands.h"

#include <iostream>

#include "api/backup_split.h"
#include "api/identity.h"
#include "api/unicode_space.h"
#include "app/disclaimer.h"
#include "brova/app/file_io.h"
#include "brova/base/atomic_file.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "pellan/key_folder.h"
#include "pellan/keygen.h"
#include "pellan/new_conf.h"
#include "pellan/persona.h"
#include "utils/data_paths.h"

namespace pellan {
namespace {

namespace bapp = brova::app;
using brova::Error;
using brova::Fail;
using brova::Result;

std::string AsString(const brova::Bytes& b) { return std::string(b.begin(), b.end()); }

// Accepts the whole word only: " YES " is trimmed to three characters and passes, while "y" or an
// empty line declines. Setting bit 0x20 lowers a letter, as 'Y' (0x59) becomes 'y' (0x79).
bool IsYes(std::string_view answer) {
  answer = api::TrimSpace(answer);
  if (answer.size() != 3) return false;
  constexpr std::string_view kYes = "yes";
  for (size_t i = 0; i < 3; ++i) {
    const char c = answer[i];
    if ((c | 0x20) != kYes[i]) return false;  // ASCII letters in either case
  }
  return true;
}

}  // namespace

bool Agreed(LineReader& in, std::ostream& out) {
  out << "\nDisclaimer\n\n";
  for (std::string_view paragraph : app::Disclaimer()) out << paragraph << "\n\n";
  out << "Type yes to agree: " << std::flush;
  return IsYes(in.ReadLine());
}

void SaveFiles(const bapp::KestrumConfig& conf, const std::string& file_conf,
               const std::string& file_group) {
  // Both texts are built before either file is written, so a failed encoding leaves nothing half
  // saved. The fatal line shows "<nil>" for the text that did succeed.
  Result<std::string> key_text = api::KeyText(conf);
  Result<std::string> group_text = api::PublicText(conf);
  if (!key_text || !group_text) {
    brova::log::Fatal("Unable to write the key files:",
                      key_text ? std::string("<nil>") : key_text.error().Message(),
                      group_text ? std::string("<nil>") : group_text.error().Message());
  }
  // Crash-safe, and never over a key another run put there meanwhile.
  if (Error err = WriteFileNoReplace(file_conf, *key_text, kSecretMode)) {
    brova::log::Fatal("Unable to write the config to file:", err.Message());
  }
  brova::log::Lvl5("Success! You can now use Vimo with the config file", file_conf);
  // Written second on purpose: when the private write is refused because a key is already there,
  // the process ends before that key's group file can be touched.
  if (Error err = brova::WriteFileAtomic(file_group, *group_text, kPublicMode)) {
    brova::log::Fatal("Could not write your group file snippet:", err.Message());
  }
  brova::log::Lvl5("Saved a group definition snippet for your server at", file_group);
}

Error KeypairIn(const std::string& home, LineReader& in, std::ostream& out) {
  const std::string existing = KeyFile(home, kPrivateFile);
  if (PathExists(existing)) {
    // The existing key is loaded just to show its DID. A file that doesn't load is returned as an
    // error and left in place, never taken as room for a new key.
    Result<bapp::KestrumConfig> conf = bapp::LoadKestrum(existing);
    if (!conf) {
      brova::log::Lvlf5("LoadKestrum error: %v", conf.error().Message());
      return conf.error();
    }
    out << brova::Sprintf("\nYou already have keypair: DID=%s, Private=NOT_SHOWN\n",
                          api::DIDOf(conf->Services));
    out << brova::Sprintf(
        "\nIf you really want a new keypair, delete your currect keypair manually in directory "
        "%s/%s\n",
        home, "key");
    return {};
  }
  // Consent comes before generation, so declining leaves neither a key nor a folder behind.
  if (!Agreed(in, out)) {
    out << "\nNot agreed: no key pair made.\n";
    return {};
  }
  Result<bapp::KestrumConfig> conf = NewConf("0.0.0.0", "");
  if (!conf) return conf.error();
  const std::string folder = KeyDir(home);
  if (!PathExists(folder)) {
    brova::log::Lvl5("Creating inexistant directory configuration", folder);
    // Owner-only, as every key folder of the program.
    if (Error err = MakeKeyDir(home)) {
      brova::log::Fatalf("Could not create directory configuration %s %+v", folder, err.Message());
    }
  }
  SaveFiles(*conf, KeyFile(home, kPrivateFile), KeyFile(home, kPublicFile));
  brova::log::Lvl5("All configurations saved.");
  return {};
}

Result<std::string> RestoreCLI(const std::string& root, std::string_view public_text,
                               std::string_view enc, std::string_view pass,
                               const Argon2Params& params) {
  // KeyExists is true for a plain or a sealed key, so either one sends the backup to ImportPersona
  // and the root's own key stays. The returned path is then the key folder inside the persona's
  // folder, not the root's.
  if (KeyExists(KeyDir(root))) {
    Result<Imported> imported = ImportPersona(root, public_text, enc, pass, params);
    if (!imported) return Fail(imported.error());
    return KeyDir(imported->folder);
  }
  // Only the success of the restore matters here; the opened configuration is dropped and the
  // folder is what the caller prints.
  Result<bapp::KestrumConfig> conf = RestoreEnc(root, public_text, enc, pass, params);
  if (!conf) return Fail(conf.error());
  return KeyDir(root);
}

Error RestoreIn(const std::string& home, const std::vector<std::string>& args, LineReader& in,
                const PassReader& read_pass, std::ostream& out, const Argon2Params& params) {
  std::string public_text, private_text;
  // One argument is a combined backup that SplitBackup cuts in two; with two arguments the public
  // file comes first and the private one second. Any other count prints the usage.
  if (args.size() == 1) {
    Result<brova::Bytes> text = bapp::ReadFile(args[0]);
    if (!text) return text.error();
    std::optional<api::BackupParts> parts = api::SplitBackup(AsString(*text));
    if (!parts) {
      out << "Not an Vimo DID backup: " << args[0] << "\n";
      return {};
    }
    public_text = std::move(parts->public_text);
    private_text = std::move(parts->private_text);
  } else if (args.size() == 2) {
    Result<brova::Bytes> pub = bapp::ReadFile(args[0]);
    Result<brova::Bytes> priv = bapp::ReadFile(args[1]);
    // Both files are read before either result is tested, so that two failures can be told in one
    // message, a line for each. The wrapped cause is the public file's error.
    if (!pub && !priv) {
      return Error::Wrap(pub.error().Message() + "\n" + priv.error().Message(), pub.error());
    }
    if (!pub) return pub.error();
    if (!priv) return priv.error();
    public_text = AsString(*pub);
    private_text = AsString(*priv);
  } else {
    out << "Usage: $PWD/vimo restore vimo-did-backup.txt\n";
    return {};
  }
  // Asked after the files are read, so a wrong path or an unusable backup shows up before the user
  // has to agree or type anything.
  if (!Agreed(in, out)) {
    out << "\nNot agreed: no key restored.\n";
    return {};
  }
  std::optional<std::string> pass = read_pass("Passphrase: ");
  if (!pass) {
    out << "Not restored: run it in a terminal, to type the passphrase\n";
    return {};
  }
  Result<std::string> key_dir = RestoreCLI(home, public_text, private_text, *pass, params);
  // Zeroed before the result is looked at, which covers the failed and the successful path alike.
  std::fill(pass->begin(), pass->end(), '\0');
  // A wrong passphrase or a bad backup ends here as a printed line and no error, unlike the
  // unreadable input files above.
  if (!key_dir) {
    out << "\nNot restored: " << key_dir.error().Message() << "\n";
    return {};
  }
  out << brova::Sprintf(
      "\nRestored: your DID's key is in %s, encrypted. Start Vimo: it asks for this "
      "passphrase.\n",
      *key_dir);
  out << "Run it on one device only: if the same DID runs on two, the second stops with a "
         "notice.\n";
  return {};
}

Error Keypair(const app::CliContext&) {
  // The error is held until standard output is flushed, so the printed lines are out before the
  // caller acts on it.
  Error err = KeypairIn(utils::RequireHome(utils::GetPWD()), Stdin(), std::cout);
  std::cout.flush();
  return err;
}

Error Restore(const app::CliContext& ctx) {
  // No cost is passed, so the restore runs with the default kSealParams.
  Error err = RestoreIn(utils::RequireHome(utils::GetPWD()), ctx.Args(), Stdin(), ReadPass,
                        std::cout);
  std::cout.flush();
  return err;
}

}  // namespace pellan
