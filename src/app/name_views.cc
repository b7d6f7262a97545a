/*
 * Runs two commands against a node and prints their outcome as text. The name command checks its
 * arguments, sends a request to the local node, and repeats it with a narrowed target while the
 * reply lists matches; nameText then words the final reply. The replay command asks the configured
 * roster for one height and prints a line per role. Failures are printed here, and the returned
 * error stays empty.
 */
#include "app/name_views.h"

#include "api/client.h"
#include "app/coins.h"
#include "app/view_helpers.h"
#include "app/view_output.h"
#include "brova/base/format.h"
#include "utils/coin_text.h"

namespace app {

brova::Error nameCmd(const CliContext& c) {
  const std::vector<std::string>& a = c.Args();
  api::NameRequest req;
  if (!a.empty()) req.Op = a[0];
  const bool ok = (req.Op == "mine" && a.size() == 1) ||
                  ((req.Op == "show" || req.Op == "register") && a.size() == 2) ||
                  (req.Op == "give" && a.size() == 3);
  if (!ok) {
    // "offer" and "buy" stand in the help but are not carried out here.
    Print("Usage: $PWD/vimo name show <name> | mine | register <name> | give <name> <key>\n");
    return {};
  }
  if (a.size() >= 2) req.Name = a[1];
  if (a.size() == 3) req.To = a[2];

  std::shared_ptr<brova::Roster> local = localNodeRoster();
  if (!local) return {};
  api::Client client;
  // A reply with Matches settles nothing yet: refineTarget yields the next To, and the same Op and
  // Name go out again. An empty To ends the command without another request.
  for (;;) {
    auto reply = client.Name(*local, req);
    if (!reply) {
      Print("Error: " + reply.error().Message() + "\n");
      return {};
    }
    if (reply->Matches.empty()) {
      Print(nameText(req, *reply) + "\n");
      return {};
    }
    req.To = refineTarget(reply->Error, reply->Matches);
    if (req.To.empty()) return {};
  }
}

std::string nameText(const api::NameRequest& request, const api::NameReply& reply) {
  // The node's own error goes first, because the texts below are worded as success.
  if (!reply.Error.empty()) return reply.Error;
  if (request.Op == "give") {
    return brova::Sprintf("Giving %q to %s: sent; ./vimo wallet shows it once on chain",
                          reply.Name, reply.Owner);
  }
  if (request.Op == "mine") {
    if (reply.Names.empty()) return "You own no name.";
    return "Your names: " + JoinList(reply.Names, ", ");
  }
  if (request.Op == "show") {
    // An empty PK means the name has no owner, so the price is quoted instead.
    if (!reply.PK.empty()) {
      return brova::Sprintf("%q: owner %s since H_%d", reply.Name, reply.Owner, reply.H);
    }
    return brova::Sprintf("%q is free: registering it costs %s coins", reply.Name,
                          utils::CoinText(reply.Price));
  }
  if (request.Op == "register") {
    return brova::Sprintf("Registering %q for %s coins: sent; ./vimo wallet shows it once on chain",
                          reply.Name, utils::CoinText(reply.Price));
  }
  return "";
}

brova::Error replay(const CliContext& c) {
  auto height = ParseDecimal(c.Args().empty() ? "" : c.Args()[0], 32);
  if (!height) {
    Print("Usage: $PWD/vimo replay <height>\n");
    return {};
  }
  brova::app::Group group = parseConfig();
  api::Client client;
  auto reply = client.Replay(*group.Roster, static_cast<uint32_t>(*height));
  if (!reply) {
    Print("Error: " + reply.error().Message() + "\n");
    return {};
  }
  if (!reply->Error.empty()) {
    Print(reply->Error + "\n");
    return {};
  }
  std::string out = brova::Sprintf("H_%d\n", *height);
  for (const api::ReplayRow& row : reply->Rows) {
    std::string members;
    // DD may be shorter than IDs, and a member without a 0 or 1 shows as "?". IDs a, b, c with DD
    // 1, 0 give "a on, b off, c ?".
    for (size_t k = 0; k < row.IDs.size(); ++k) {
      const std::string dd = k < row.DD.size() ? row.DD[k] : "";
      if (k > 0) members += ", ";
      members += row.IDs[k] + " " + (dd == "1" ? "on" : dd == "0" ? "off" : "?");
    }
    out += brova::Sprintf("  %-9s %s\n", row.Role, members);
  }
  Print(out);
  return {};
}

}  // namespace app
