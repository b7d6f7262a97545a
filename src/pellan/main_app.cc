/*
 * Builds the command-line application from a table of actions and prepares what the parser and the
 * log need around it. Main builds the record, appends the views, puts the arguments through
 * AnyOrder and runs the application; the before-hook then turns the debug option into a log level.
 * An action reports failure by returning an error, which Main turns into a fatal line; the key
 * check is the exception and ends the process with its own status.
 */
#include "pellan/main_app.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <utility>

#include "blockchain/model/network_data.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "pellan/bring_up.h"
#include "pellan/encrypt_key.h"
#include "pellan/key_check.h"
#include "pellan/key_commands.h"

namespace pellan {
namespace {

// The usage texts are static; BuildApplication copies each into a string that the record owns.
constexpr std::string_view kUsage =
    "run a node of Vimo, the peer-to-peer network whose blockchain pays its members for staying "
    "online";

constexpr std::string_view kKeypairUsage =
    "\n"
    "     Usage: $PWD/vimo keypair (Here and below, $PWD/ stands for Present Working Directory, in which you run your Vimo software)\n"
    "     Generate Public/Private KeyPair\n"
    "     You must execute this command before running the Vimo software\n"
    "     You only need to execute this command once\n"
    "     Repeating this command will not change your Public/Private KeyPair\n"
    "     If you really want to change your Public/Private KeyPair, you will have to manually delete your Public/Private KeyPair\n"
    "     Warning: If you delete your Public/Private KeyPair, all your digital assets in Vimo will be lost and cannot be recovered\n"
    "     You are strongly advised to make a safe backup copy for your Public/Private KeyPair\n";

constexpr std::string_view kRestoreUsage =
    "\n"
    "     Usage: $PWD/vimo restore vimo-did-backup.txt\n"
    "     Resume your DID on this device from a backup (from your own app account, or sent back by the friend who keeps it)\n"
    "     Asks for the backup's passphrase; a key already here is never replaced: the DID is added beside it\n"
    "     A backup of a key folder without enc_private.toml: copy its key folder here instead\n";

constexpr std::string_view kEncryptUsage =
    "\n"
    "     Usage: $PWD/vimo encrypt\n"
    "     Encrypt this device's plain key with a passphrase: the disk then keeps ciphertext only\n"
    "     Vimo asks for the passphrase at each start; forget it and the key is lost\n";

constexpr std::string_view kCheckkeyUsage =
    "\n"
    "     Usage: $PWD/vimo checkkey\n"
    "     Check that this device's private key computes its listed public key (Vimo starts only if it does)\n";

constexpr std::string_view kServerUsage =
    "\n"
    "     Usage: $PWD/vimo server [-dn NAME]\n"
    "     Start a full Vimo server\n"
    "     Use this command only if your participation machine has a dedicated IP address\n"
    "     -dn NAME: optional, the owner's choice — this server's domain name; once registered, every full server appends it to bootstrappers.csv\n"
    "\n"
    "     A new full server is set up from a phone: the Vimo app's setup line, pasted on a Linux VPS,\n"
    "     fetches this release from an earlier server by IP, checks it against the phone's SHA-256, writes the\n"
    "     phone's live IPs to bootstrappers.csv and starts it, owned by that phone.\n";

constexpr std::string_view kDomainUsage = "this full server's domain name (a bootstrapper)";

// The version text: the build tag, or "master" for a build without one. The test network's
// build says so, so that its tools can refuse any other binary.
std::string VersionOf(std::string_view tag) {
  std::string v = tag.empty() ? "master" : std::string(tag);
  // With the tag "v1" this gives "v1 (test network)"; on the main network the text stays "v1".
  if (blockchain::IsTestNetwork()) v += " (test network)";
  return v;
}

}  // namespace

app::Action NotBuilt(std::string what) {
  // The closure owns its copy of `what`, so the action can outlive the caller's string and be
  // called more than once.
  return [what = std::move(what)](const app::CliContext&) {
    return brova::Errorf("%s: not built yet in this program", what);
  };
}

MainActions DefaultMainActions() {
  MainActions a;
  a.run_node = RunNode;
  a.keypair = Keypair;
  a.restore = Restore;
  a.encrypt_key = EncryptKey;
  a.check_key = [](const app::CliContext&) {
    // The check reports through its line and the exit status only.
    const int status = CheckKey(std::cout);
    // A non-zero status leaves through std::exit, so the stack is not unwound and Main prints no
    // fatal line on top of the check's own. Status 0 falls through to a nil error, and the program
    // then returns 0 in the usual way.
    if (status != 0) {
      std::cout.flush();
      std::exit(status);
    }
    return brova::Error{};
  };
  a.run_full_node = RunFullNode;
  return a;
}

app::Application BuildApplication(const MainActions& actions, std::vector<app::Command> views) {
  app::Application a;
  a.name = "vimo";
  a.usage = std::string(kUsage);
  a.version = VersionOf(kGitTag);
  a.action = actions.run_node;
  // One option with a long and a short name; BeforeHook reads it by the long one. The default of 1
  // is below 5, so a start without the option shows no log lines.
  a.flags = {app::Flag::Int("debug, d", "", 1)};
  a.before = BeforeHook;

  // Fills the three fields that the commands share; `hidden` and `flags` are set by the caller on
  // the returned command before it is moved into the table.
  auto command = [](std::string name, std::string_view usage, app::Action action) {
    app::Command c;
    c.name = std::move(name);
    c.usage = std::string(usage);
    c.action = std::move(action);
    return c;
  };
  // The same action as the default one, so "vimo" and "vimo client" start the same node. It is
  // hidden and has no usage text.
  app::Command client = command("client", "", actions.run_node);
  client.hidden = true;
  a.commands.push_back(std::move(client));
  a.commands.push_back(command("keypair", kKeypairUsage, actions.keypair));
  a.commands.push_back(command("restore", kRestoreUsage, actions.restore));
  a.commands.push_back(command("encrypt", kEncryptUsage, actions.encrypt_key));
  a.commands.push_back(command("checkkey", kCheckkeyUsage, actions.check_key));
  app::Command server = command("server", kServerUsage, actions.run_full_node);
  // This option belongs to the "server" command and not to the application, which is why AnyOrder
  // moves it behind the command name.
  server.flags = {app::Flag::Text("dn", std::string(kDomainUsage), "")};
  a.commands.push_back(std::move(server));

  // `views` is taken by value, so its commands can be moved out. Main passes an empty list and
  // appends its views to the finished record itself.
  for (app::Command& v : views) a.commands.push_back(std::move(v));
  return a;
}

// Sorts the words into three lists in one pass and joins them, each list keeping its typed order.
// For example, "vimo server -dn a.org -d 5" becomes "vimo -d 5 server -dn a.org": the global
// option stands before the command and the command's own option after it. A list with no more than
// the program name comes back unchanged.
std::vector<std::string> AnyOrder(const std::vector<std::string>& args) {
  if (args.size() < 2) return args;
  std::vector<std::string> front, rest, back;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& token = args[i];
    std::string_view name(token);
    // Strips any number of leading dashes, so "-d" and "--d" give the same name. For a word of
    // dashes only, find_first_not_of returns npos, and the min keeps the cut within the word.
    name.remove_prefix(std::min(name.find_first_not_of('-'), name.size()));
    const size_t eq = name.find('=');
    const bool has_value = eq != std::string_view::npos;
    if (has_value) name = name.substr(0, eq);
    // The dash is tested on the token itself, because `name` has lost it: a plain word "d" is an
    // argument and stays in `rest`.
    if (token.empty() || token[0] != '-' || (name != "d" && name != "debug" && name != "dn")) {
      rest.push_back(token);
      continue;
    }
    std::vector<std::string>& to = name == "dn" ? back : front;
    to.push_back(token);
    // The next word is the value, whatever it looks like.
    if (!has_value && i + 1 < args.size()) to.push_back(args[++i]);
  }
  std::vector<std::string> out{args[0]};
  for (auto* part : {&front, &rest, &back}) out.insert(out.end(), part->begin(), part->end());
  return out;
}

int QuietBelow5(int64_t d) {
  if (d < 5) return -100;
  // The cap comes before the cast, so 3000000000 gives 2147483647 and not a wrapped negative
  // level. 4 gives -100, and 5 stays 5.
  return static_cast<int>(std::min<int64_t>(d, std::numeric_limits<int>::max()));
}

void BeforeHook(const app::CliContext& ctx) {
  brova::log::SetShowTime(true);
  brova::log::SetDebugVisible(QuietBelow5(ctx.Int("debug")));
  // No quiet-log hook is installed in this build.
}

brova::Error RefuseNarrowBuild(int native_int_bits) {
  // Main passes the width of intptr_t in bits: 32 gives the error, 64 gives nil.
  if (native_int_bits < 64) return brova::Error::New("Vimo cannot run when built in 32-bit mode");
  return {};
}

}  // namespace pellan
