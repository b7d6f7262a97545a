/*
 * Builds the table that ties each command word to its help text, flags and action. The parser
 * looks a typed word up in this table, reads the options the entry declares, and calls the action
 * with the resulting context; the help output prints the same entries in the same order. Flag
 * defaults are set here but interpreted by the actions, so a default and the action that reads it
 * must change together. The table is made on first use and then shared.
 */
#include "app/cmds.h"

#include <initializer_list>
#include <string_view>

#include "app/chain_views.h"
#include "app/finger_view.h"
#include "app/name_views.h"
#include "app/node_views.h"
#include "app/pay_view.h"
#include "app/registry_views.h"
#include "app/social_views.h"
#include "app/wallet_view.h"
#include "app/watch_views.h"

namespace app {
namespace {

// A usage text: a line break, then each line indented by five spaces.
std::string Usage(std::initializer_list<std::string_view> lines) {
  // The leading line break matters to the help output: it prints such a usage directly below the
  // command's names, while a usage without one goes on the same line as the names.
  std::string u = "\n";
  for (std::string_view l : lines) {
    u += "     ";
    u += l;
    u += '\n';
  }
  return u;
}

// Fills the three parts every entry has. Aliases, flags and the two switches keep their initial
// values, so an entry that needs them is held in a local variable, completed, and then moved into
// the table.
Command Cmd(std::string name, std::string usage, Action action) {
  Command c;
  c.name = std::move(name);
  c.usage = std::move(usage);
  c.action = std::move(action);
  return c;
}

// The order of the entries is the order in help and also the order of lookup: the first entry
// whose name or alias equals the word wins. A new name or alias must therefore not repeat an
// earlier one, or one of the two commands can't be reached by it.
std::vector<Command> Build() {
  std::vector<Command> t;

  Command block = Cmd(
      "block",
      Usage({"Usage: $PWD/vimo block", "Print the latest block",
             "(Here and below, $PWD/ = Present Working Directory, in which you are running your "
             "Vimo)",
             "Or, $PWD/vimo b -index n (n is a number)",
             "Print the block of index, i.e., block height, n", "Or, $PWD/vimo b -index -N (N > 1)",
             "List the latest N blocks (down to the genesis H_0 when N > latest), one line each: "
             "height, type, the PK, TX, NM (name) and DD (DD-sig) counts, timestamp, producer, "
             "previous and own hash",
             "Or, $PWD/vimo b -index 0", "Print the genesis block H_0", "Or, $PWD/vimo b -type 0",
             "List every Type 0 (passive) block, latest first"}),
      showBlock);
  block.aliases = {"b"};
  // Both defaults are -1, which showBlock takes as "the latest block" for index and "no type asked
  // for" for type. A default of 0 would mean the genesis block for the one and the walk over
  // passive blocks for the other.
  block.flags = {
      Flag::Int("index", "e.g., $PWD/vimo b -index 123\n     Print the block of index 123\n", -1),
      Flag::Int("type", "e.g., $PWD/vimo b -type 0\n     List every Type 0 (passive) block\n", -1)};
  t.push_back(std::move(block));

  Command wq = Cmd(
      "workerqueue",
      Usage({"Usage: $PWD/vimo wq",
             "Print the WorkerQueue row (center + tavors) for the current latest height",
             "Or, $PWD/vimo wq -index=i (i a non-negative number)",
             "Print the WorkerQueue row for height i",
             "Or, $PWD/vimo wq -index=-j (j a number > 1)",
             "Print the WorkerQueue row for each height from latest down to latest-(j-1)"}),
      listWorkerQueue);
  wq.aliases = {"wq"};
  // The default -1 makes listWorkerQueue print one row, that of the latest height. A negative
  // value may also be given as a word of its own, "-index -4", because an integer flag takes the
  // next word even if it starts with a minus.
  wq.flags = {Flag::Int(
      "index", "e.g., $PWD/vimo wq -index=123\n     Print the WorkerQueue row of height 123\n",
      -1)};
  t.push_back(std::move(wq));

  // Words are compared with case, so "WQ" and the alias "wq" above stay two different commands.
  t.push_back(Cmd("WQ",
                  Usage({"Usage: $PWD/vimo WQ",
                         "Print the LIVE in-memory WorkerQueue (all cached slots, short hash + "
                         "height per member)",
                         "For comparing WQ state across multiple running nodes — not a "
                         "per-height recompute (see ./vimo wq for that)"}),
                  listLiveWorkerQueue));
  t.push_back(Cmd("whoami", Usage({"Usage: $PWD/vimo whoami", "Print my Public-Key"}), whoami));

  Command myip_cmd = Cmd("myip",
                         Usage({"Usage: $PWD/vimo myip [-l]",
                                "Print my public IP address (-l: what each connector sees)"}),
                         [](const CliContext& c) {
                           // The view prints its own failures; the command always succeeds.
                           [[maybe_unused]] brova::Error printed = myip(c);
                           // Returning an empty error keeps a printed failure from being reported
                           // a second time through the command's result.
                           return brova::Error();
                         });
  // Both names set the same value, so the action may ask for either. A boolean flag doesn't take
  // the next word as its value; "-l=false" is the way to give one.
  myip_cmd.flags = {Flag::Bool("long, l", "each connector's view of this node")};
  t.push_back(std::move(myip_cmd));

  Command finger = Cmd(
      "finger",
      Usage({"Usage: $PWD/vimo finger abcd_wxyz",
             "Fetch the advert (advert.html) that node abcd_wxyz placed next to its binary, via "
             "its",
             "Online Connectors, and save it here (an older node may still give a .txt, printed, "
             "or a picture)",
             "Also shows who it is, whether it is online, and how many blocks it generated in "
             "the last 1000 epochs",
             "$PWD/vimo finger abcd_wxyz -n [N]: also list those blocks, over the last N epochs "
             "(bare -n: 1000)",
             "abcd_wxyz: its key as short as you like: a prefix (8239), prefix_suffix (82_c9) or "
             "in full;",
             "if it names several nodes they are listed and you type more"}),
      bg(fingerAdvert));
  // With flag parsing skipped below, this entry serves the help text only: the parser stores no
  // value for n, and the action has to find it in its arguments.
  finger.flags = {Flag::Int(
      "n", "also list the blocks it generated in the last N epochs (./vimo finger abcd_wxyz -n 200)",
      0)};
  // The words reach the action as typed. The parser would refuse a bare "-n" at the end for want
  // of a value, while this command allows it. As a result "finger -h" is also passed on as an
  // argument; "help finger" prints the usage.
  finger.skip_flag_parsing = true;
  t.push_back(std::move(finger));

  t.push_back(Cmd("replay",
                  Usage({"Usage: $PWD/vimo replay <height>",
                         "Signers, organizers and dd-ers at tip <height>, each on/off by its dd "
                         "signature (height at most latest-3)"}),
                  replay));
  // Without flags of its own, the command gets the words after the key unchanged. In "pay 8239 -1"
  // the -1 is an argument, not an unknown option, and it is up to the action to judge it.
  t.push_back(Cmd("pay",
                  Usage({"Usage: $PWD/vimo pay <key> <amount>",
                         "Pay <amount> coins (e.g. 1.5) from this node to node <key>, its key as "
                         "short as you like"}),
                  coinPay));
  // The parser knows only the word "name"; show, mine, register, offer and buy arrive as the first
  // argument and are told apart by the action.
  t.push_back(Cmd(
      "name",
      Usage({"Usage: $PWD/vimo name show <name> | mine | register <name> | offer <name> <buyer "
             "key> <price> | buy <offer code>",
             "A name in any language: at most 32 characters, no spaces, not yet registered; "
             "registering costs 100 coins, paid to the block's signer and committer",
             "Sell one: offer it to a buyer at a price, give the buyer the code; the buyer's buy "
             "moves coins and name in one block"}),
      nameCmd));
  t.push_back(Cmd("friends",
                  Usage({"Usage: $PWD/vimo friends",
                         "Your friends, invitations both ways, new messages (kept on this node "
                         "only)"}),
                  friendsCmd));
  // One social operation about one other node each; the view's usage is the help's first line.
  struct SocialRow {
    // The word the user types, which can differ from the operation handed to the action:
    // "unfriend" runs "remove".
    const char* name;
    const char* op;
    std::string_view usage;
    std::string_view what;
  };
  for (const SocialRow& r : {
           SocialRow{"invite", "invite", "Usage: $PWD/vimo invite <key> [words]",
                     "Invite node <key> to be friends"},
           SocialRow{"accept", "accept", "Usage: $PWD/vimo accept <key>",
                     "Accept <key>'s invitation: each is then in the other's list"},
           SocialRow{"decline", "decline", "Usage: $PWD/vimo decline <key>",
                     "Decline <key>'s invitation (it is not told)"},
           SocialRow{"unfriend", "remove", "Usage: $PWD/vimo unfriend <key>",
                     "Remove <key> from your friends, and you from theirs"},
           SocialRow{"msg", "msg", "Usage: $PWD/vimo msg <key> <words>",
                     "A message to friend <key>, delivered when it is online"},
       }) {
    // The usage line is used twice, in the help and, with a line break added, by the action. The
    // action gets a string of its own. As these commands have no flags, a message such as "msg
    // 8239 -l hello" keeps "-l" among its words.
    t.push_back(Cmd(r.name, Usage({r.usage, r.what}), didCmd(r.op, std::string(r.usage) + "\n")));
  }
  t.push_back(Cmd("msgs", Usage({"Usage: $PWD/vimo msgs <key>", "Your messages with friend <key>"}),
                  msgsCmd));
  t.push_back(Cmd("income_on",
                  Usage({"Usage: $PWD/vimo income_on",
                         "Show each income to this node in this window as it arrives (off by "
                         "default)"}),
                  incomeOn));
  t.push_back(Cmd("income_off", Usage({"Usage: $PWD/vimo income_off", "Stop showing incomes"}),
                  incomeOff));
  t.push_back(Cmd("block_on",
                  Usage({"Usage: $PWD/vimo block_on",
                         "Show each new block in this window, then once a minute (off by "
                         "default)"}),
                  blockOn));
  t.push_back(Cmd("block_off", Usage({"Usage: $PWD/vimo block_off", "Stop showing blocks"}),
                  blockOff));
  Command watch_cmd = Cmd("_watch", "", watch);
  // Hidden only leaves the entry out of the command list. The word is still found, so the command
  // can be run, and "help _watch" prints its name with no usage.
  watch_cmd.hidden = true;
  t.push_back(std::move(watch_cmd));

  Command wallet = Cmd(
      "wallet",
      Usage({"Usage: $PWD/vimo wallet",
             "This node's statement: balance, the last 10 payments in and out, and what it is "
             "earning now",
             "$PWD/vimo wallet abcd_wxyz: another node's, its key as short as you like",
             "$PWD/vimo wallet -n 50 [key]: the last 50 lines"}),
      payView);
  // The default matches the "last 10 payments" in the usage text, which is written by hand and has
  // to be changed with it. Since the command declares a flag, "wallet abcd -n 50" and "wallet -n
  // 50 abcd" are read alike.
  wallet.flags = {Flag::Int("n", "statement lines", 10)};
  t.push_back(std::move(wallet));

  Command ip = Cmd(
      "ip",
      Usage({"Usage: $PWD/vimo ip",
             "List every IP in ip.db: its bound PK, last servicing height, WQ rows served, Center "
             "column (offline count)",
             "$PWD/vimo ip <IP>: one IP — its Center column (each center, start height, gap, "
             "online/OFFLINE) and its latest WQ service",
             "$PWD/vimo ip <IP> -l: with its whole WQ service history"}),
      ipView);
  ip.flags = {Flag::Bool("long, l", "the whole WQ service history")};
  t.push_back(std::move(ip));

  // The heights i and j are plain arguments, not flags, so the table holds no default for them:
  // the 0 to 100 in the text is for the action to apply.
  t.push_back(Cmd(
      "pkdb",
      Usage({"Usage: $PWD/vimo pkdb [i [j]]",
             "List the PKDB rows registered at heights i to j (genesis: 0; default 0 to 100): "
             "public key, registration height, server/client, a server's last CB, address, "
             "ReachableVia.",
             "WARNING: a large range is costly — the answering node reads every row registered "
             "in it."}),
      pkdbList));
  t.push_back(Cmd("mappings",
                  Usage({"Usage: $PWD/vimo mappings [i [j]]",
                         "Show the two network-topology mappings written by consensus: "
                         "centre->OCs (row .Connectors) and OC->centreS (row .Centers), for rows "
                         "registered at heights i..j."}),
                  mappingsList));
  return t;
}

}  // namespace

const std::vector<Command>& Cmds() {
  // A function-local static is initialized once even if several tasks make the first call
  // together. The reference stays valid until the program ends, so callers may keep pointers to
  // entries.
  static const std::vector<Command> table = Build();
  return table;
}

}  // namespace app
