#include "app/registry_views.h"

#include <algorithm>

#include "api/client.h"
#include "app/coins.h"
#include "app/view_helpers.h"
#include "app/view_output.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "utils/coin_text.h"
#include "utils/short_form.h"

namespace app {
namespace {

constexpr std::string_view kFirstUsage =
    "Usage: ./vimo pkdb [i [j]] — the rows registered at heights i to j (genesis: 0)\n";
constexpr std::string_view kSecondUsage =
    "Usage: ./vimo pkdb [i [j]] — the rows registered at heights i to j, j not below i\n";

std::string Trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
                                         c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string pkdbOnline::mark(const blockchain::Node* n) const {
  if (n == nullptr || !n->IsFull) return "";
  auto it = seen.find(n->ID);
  if (it == seen.end()) return "";
  if (it->second == 0) return "no CB received from it";
  return brova::Sprintf("online at H_%d (its last CB here; this node at H_%d)", it->second, latest);
}

std::string pkdbFormat(const std::vector<blockchain::Node>& rows,
                       const std::vector<blockchain::Node>& connectors,
                       const std::map<std::string, uint64_t, std::less<>>& wallets,
                       const pkdbOnline& online) {
  std::map<std::string_view, const blockchain::Node*, std::less<>> index;
  for (const blockchain::Node& n : rows) index[n.ID] = &n;
  for (const blockchain::Node& n : connectors) index[n.ID] = &n;

  std::string out;
  size_t servers = 0;
  for (size_t k = 0; k < rows.size(); ++k) {
    const blockchain::Node& n = rows[k];
    if (n.IsFull) ++servers;
    out += brova::Sprintf("ROW %d/%d  %s  (%s)\n", k + 1, rows.size(), utils::Short(n.ID),
                          n.IsFull ? "server" : "client");
    if (std::string note = online.mark(&n); !note.empty()) {
      out += "    last CB                     " + note + "\n";
    }
    auto w = wallets.find(n.ID);
    out += brova::Sprintf("    registered at height        %d\n", n.RegHeight);
    out += "    wallet                      " + utils::CoinText(w == wallets.end() ? 0 : w->second) +
           " coins\n";
    out += "    address                     " + pkdbShow(n.Address) + "\n";
    out += brova::Sprintf("    address last set at height  %d\n", n.AddrHeight);
    out += brova::Sprintf("    ReachableVia last set at    %d\n", n.ConnectorsHeight);
    const std::vector<std::string> none;
    const std::vector<std::string>& list = n.Connectors ? *n.Connectors : none;
    out += brova::Sprintf("    ReachableVia of this row: %d\n", list.size());
    for (size_t e = 0; e < list.size(); ++e) {
      std::string_view entry = list[e], key_part = entry, height;
      if (size_t bar = entry.rfind('|'); bar != std::string_view::npos) {
        key_part = entry.substr(0, bar);
        height = entry.substr(bar + 1);
      }
      std::string_view key = key_part.substr(0, key_part.find('@'));
      if (key.empty()) key = key_part;
      auto found = index.find(key);
      std::string address = "(no row for it in this node's PKDB)", note;
      if (found != index.end()) {
        address = found->second->IsFull ? pkdbShow(found->second->Address) : "-";
        if (std::string m = online.mark(found->second); !m.empty()) note = "  last CB: " + m;
      }
      out += brova::Sprintf("      [%d] %s  at %s  (added at height %s)%s\n", e + 1,
                            utils::Short(key), address, pkdbShow(height), note);
    }
    out += "\n";
  }
  out += brova::Sprintf("%d rows listed: %d servers, %d clients\n", rows.size(), servers,
                        rows.size() - servers);
  return out;
}

std::string pkdbView(const api::NodeIDReply& reply, uint32_t i, uint32_t j) {
  std::vector<blockchain::Node> rows;
  std::map<std::string, uint64_t, std::less<>> wallets;
  pkdbOnline online;
  online.latest = reply.Latest;
  rows.reserve(reply.Nodes.size());
  for (size_t k = 0; k < reply.Nodes.size(); ++k) {
    auto n = blockchain::NodeDeformat(reply.Nodes[k]);
    if (!n) continue;  // a row that does not decode is not shown and not counted
    if (k < reply.Wallets.size()) wallets[n->ID] = reply.Wallets[k];
    if (k < reply.Seen.size()) online.seen[n->ID] = reply.Seen[k];
    rows.push_back(*std::move(n));
  }
  std::sort(rows.begin(), rows.end(), [](const blockchain::Node& a, const blockchain::Node& b) {
    if (a.RegHeight != b.RegHeight) return a.RegHeight < b.RegHeight;
    return a.ID < b.ID;
  });
  std::vector<blockchain::Node> connectors;
  for (size_t k = 0; k < reply.OCNodes.size(); ++k) {
    auto n = blockchain::NodeDeformat(reply.OCNodes[k]);
    if (!n) continue;
    if (k < reply.OCSeen.size()) online.seen[n->ID] = reply.OCSeen[k];
    connectors.push_back(*std::move(n));
  }
  return pkdbFormat(rows, connectors, wallets, online) +
         brova::Sprintf("registered at heights %d to %d\n", i, j);
}

brova::Error pkdbList(const CliContext& c) {
  brova::app::Group group = parseConfig();
  const std::vector<std::string>& args = c.Args();
  uint32_t i = 0, j = 100;
  if (!args.empty()) {
    auto first = ParseDecimal(args[0], 32);
    if (!first) {
      Print(kFirstUsage);
      return {};
    }
    i = j = static_cast<uint32_t>(*first);
    if (args.size() >= 2) {
      auto second = ParseDecimal(args[1], 32);
      if (!second || *second < i) {
        Print(kSecondUsage);
        return {};
      }
      j = static_cast<uint32_t>(*second);
    }
  }
  // 64-bit: 0 to 4294967295 is 2^32 heights.
  const int64_t heights = int64_t{j} - int64_t{i} + 1;
  if (heights > 100) {
    PrintErr(brova::Sprintf(
        "WARNING: %d registration heights asked — a large range is costly: the answering node "
        "reads every row registered in it, and the reply carries them all.\n",
        heights));
  }
  api::Client client;
  auto reply = client.ListNode(*group.Roster, true, i, j);
  if (!reply) {
    Print("Error: " + reply.error().Message() + "\n");
    return {};
  }
  Print(pkdbView(*reply, i, j));
  return {};
}

std::pair<std::string, std::optional<blockchain::IPRow>> ipRow(std::string_view row) {
  const size_t lf = row.find('\n');
  if (lf == std::string_view::npos) return {std::string(row), std::nullopt};
  std::string ip(row.substr(0, lf));
  auto r = brova::json::Decode<blockchain::IPRow>(row.substr(lf + 1));
  if (!r) return {std::move(ip), std::nullopt};
  return {std::move(ip), *std::move(r)};
}

std::string ipFormatAll(const api::IPReply& reply) {
  std::string out = brova::Sprintf(
      "IP.COTSDB at H_%d — %d IPs, each with its one PK (the full server the kernel workers saw "
      "there)\n\n",
      reply.Latest, reply.Rows.size());
  out += brova::Sprintf("%-20s %-10s %s\n", "IP", "PK", "since");
  for (const std::string& r : reply.Rows) {
    auto [ip, row] = ipRow(r);
    if (!row) continue;
    out += brova::Sprintf("%-20s %-10s H_%d (%d ago)\n", ip, utils::Short(row->PK), row->Height,
                          int64_t{reply.Latest} - int64_t{row->Height});
  }
  return out + "\nIts WQ and star-cell history is replayed by height, not kept: ./vimo replay <H>.\n";
}

std::string ipFormatOne(const api::IPReply& reply) {
  auto [ip, row] = ipRow(reply.Rows.at(0));
  if (!row) return "bad row\n";
  return brova::Sprintf("IP %s at H_%d\n", ip, reply.Latest) +
         brova::Sprintf("  bound to  %s\n", utils::Short(row->PK)) +
         brova::Sprintf("  since     H_%d (%d ago)\n", row->Height,
                        int64_t{reply.Latest} - int64_t{row->Height});
}

brova::Error ipView(const CliContext& c) {
  brova::app::Group group = parseConfig();
  const std::string ip = c.Args().empty() ? "" : Trimmed(c.Args()[0]);
  api::Client client;
  auto reply = client.ListIP(*group.Roster, ip, c.Bool("long"));
  if (!reply) {
    Print("Error: " + reply.error().Message() + "\n");
    return {};
  }
  if (reply->Rows.empty()) {
    Print(brova::Sprintf("ip.db at H_%d: no row for %q\n", reply->Latest, ip));
    return {};
  }
  Print(ip.empty() ? ipFormatAll(*reply) : ipFormatOne(*reply));
  return {};
}

}  // namespace app
