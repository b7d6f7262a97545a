/*
 * Queries nodes and lays out their registry as text: rows by registration height, the two mappings
 * between centres and connectors, and the IP table. Each command parses its arguments, sends one
 * request to the configured roster, and passes the reply to a view function that builds the whole
 * text without further requests. Replies carry rows in text form, which the views decode first,
 * leaving out what does not decode. Lookups by key then use views and pointers into the decoded
 * rows, so those containers must not grow or be reordered afterwards.
 */
#include "app/registry_views.h"

#include <algorithm>
#include <unordered_map>

#include "api/client.h"
#include "app/coins.h"
#include "app/view_helpers.h"
#include "app/view_output.h"
#include "brova/base/format.h"
#include "blockchain/model/column_entry.h"
#include "blockchain/rules/centres.h"
#include "blockchain/rules/population.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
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

// An empty result tells the caller to leave the note out: the row is a client, or the reply said
// nothing about it. A seen value of 0 is different, a server that was reported on but from which
// no CB came.
std::string pkdbOnlineMark(const pkdbRow& row, uint64_t latest) {
  if (!row.node.IsFull || !row.seen) return "";
  if (*row.seen == 0) return "no CB received from it";
  return brova::Sprintf("online at H_%d (its last CB here; this node at H_%d)", *row.seen, latest);
}

std::string pkdbFormat(const std::vector<const pkdbRow*>& rows,
                       const std::vector<pkdbRow>& connectors, uint64_t latest) {
  // Keys are views into the nodes' IDs, so the rows must outlive this map. Connector rows are
  // entered last and replace a listed row with the same ID.
  std::unordered_map<std::string_view, const pkdbRow*> index;
  index.reserve(rows.size() + connectors.size());
  for (const pkdbRow* r : rows) index[r->node.ID] = r;
  for (const pkdbRow& r : connectors) index[r.node.ID] = &r;

  std::string out;
  // A first size of 400 bytes a row, to spare repeated regrowth; longer rows still fit, since the
  // string grows.
  out.reserve(rows.size() * 400);
  size_t servers = 0;
  // A named empty list lets the reference below bind for rows without Connectors, with no copy of
  // the lists that exist.
  const std::vector<std::string> none;
  for (size_t k = 0; k < rows.size(); ++k) {
    const pkdbRow& r = *rows[k];
    const blockchain::Node& n = r.node;
    if (n.IsFull) ++servers;
    // Plain appends: this loop runs once per row of a reply that may hold 100,000.
    out += "ROW " + std::to_string(k + 1) + "/" + std::to_string(rows.size()) + "  " +
           utils::Short(n.ID) + (n.IsFull ? "  (server)\n" : "  (client)\n");
    if (std::string note = pkdbOnlineMark(r, latest); !note.empty()) {
      out += "    last CB                     " + note + "\n";
    }
    out += "    registered at height        " + std::to_string(n.RegHeight) + "\n";
    out += "    wallet                      " + utils::CoinText(r.wallet) + " coins\n";
    out += "    address                     " + pkdbShow(n.Address) + "\n";
    out += "    address last set at height  " + std::to_string(n.AddrHeight) + "\n";
    out += "    ReachableVia last set at    " + std::to_string(n.ConnectorsHeight) + "\n";
    const std::vector<std::string>& list = n.Connectors ? *n.Connectors : none;
    out += "    ReachableVia of this row: " + std::to_string(list.size()) + "\n";
    for (size_t e = 0; e < list.size(); ++e) {
      std::string_view entry = list[e], key_part = entry, height;
      // An entry is read as key, optional "@" part, optional "|" and height. "K@x|12" gives
      // key_part "K@x", height "12" and key "K"; without a bar the height stays empty.
      if (size_t bar = entry.rfind('|'); bar != std::string_view::npos) {
        key_part = entry.substr(0, bar);
        height = entry.substr(bar + 1);
      }
      std::string_view key = key_part.substr(0, key_part.find('@'));
      // An entry that begins with "@" would leave no key, so the whole part before the bar is
      // looked up and shown.
      if (key.empty()) key = key_part;
      auto found = index.find(key);
      std::string address = "(no row for it in this node's PKDB)", note;
      if (found != index.end()) {
        const pkdbRow& c = *found->second;
        // Only servers show an address; a client that is found shows "-", which keeps it apart
        // from a key with no row at all.
        address = c.node.IsFull ? pkdbShow(c.node.Address) : "-";
        if (std::string m = pkdbOnlineMark(c, latest); !m.empty()) note = "  last CB: " + m;
      }
      out += "      [" + std::to_string(e + 1) + "] " + utils::Short(key) + "  at " + address +
             "  (added at height " + pkdbShow(height) + ")" + note + "\n";
    }
    out += "\n";
  }
  out += brova::Sprintf("%d rows listed: %d servers, %d clients\n", rows.size(), servers,
                        rows.size() - servers);
  return out;
}

// Decodes the reply, orders the rows by registration height and then ID, and hands pkdbFormat
// pointers to them. The ID breaks ties, so rows of one height come out in the same order whatever
// order the reply had.
std::string pkdbView(const api::NodeIDReply& reply, uint32_t i, uint32_t j) {
  std::vector<pkdbRow> rows;
  rows.reserve(reply.Nodes.size());
  for (size_t k = 0; k < reply.Nodes.size(); ++k) {
    auto n = blockchain::NodeDeformat(reply.Nodes[k]);
    if (!n) continue;  // a row that does not decode is not shown and not counted
    pkdbRow& r = rows.emplace_back();
    r.node = *std::move(n);
    // Wallets and Seen run parallel to Nodes, so k is the position in the reply, not in rows. If
    // Nodes[0] does not decode, Nodes[1] still takes Wallets[1]. A shorter list leaves the field
    // at its default.
    if (k < reply.Wallets.size()) r.wallet = reply.Wallets[k];
    if (k < reply.Seen.size()) r.seen = reply.Seen[k];
  }
  // The rows stay where they are; only pointers to them are sorted.
  std::vector<const pkdbRow*> order;
  order.reserve(rows.size());
  // Taken only once rows is complete, since growth could move the elements and leave these
  // pointers dangling.
  for (const pkdbRow& r : rows) order.push_back(&r);
  std::sort(order.begin(), order.end(), [](const pkdbRow* a, const pkdbRow* b) {
    if (a->node.RegHeight != b->node.RegHeight) return a->node.RegHeight < b->node.RegHeight;
    return a->node.ID < b->node.ID;
  });
  std::vector<pkdbRow> connectors;
  for (size_t k = 0; k < reply.OCNodes.size(); ++k) {
    auto n = blockchain::NodeDeformat(reply.OCNodes[k]);
    if (!n) continue;
    pkdbRow& r = connectors.emplace_back();
    r.node = *std::move(n);
    if (k < reply.OCSeen.size()) r.seen = reply.OCSeen[k];
  }
  return pkdbFormat(order, connectors, reply.Latest) +
         brova::Sprintf("registered at heights %d to %d\n", i, j);
}

brova::Error pkdbList(const CliContext& c) {
  brova::app::Group group = parseConfig();
  const std::vector<std::string>& args = c.Args();
  // With no argument the range is heights 0 to 100; a single argument narrows it to that one
  // height.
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
      // Checked before the subtraction below, so the count of heights is at least 1.
      if (!second || *second < i) {
        Print(kSecondUsage);
        return {};
      }
      j = static_cast<uint32_t>(*second);
    }
  }
  // 64-bit: 0 to 4294967295 is 2^32 heights.
  const int64_t heights = int64_t{j} - int64_t{i} + 1;
  // Only a warning, on standard error, so the listing on standard output stays unmixed; the
  // request is sent all the same. Heights 1 to 100 count 100 and pass quietly, 1 to 101 count 101
  // and warn.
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

// Reads a height from the front of the text: blanks, an optional "+", a base prefix, then digits
// up to the first character that is none. "12abc" gives 12, "0x1f" gives 31 and "010" gives 8.
// Nothing comes back for "-1", for text without a leading digit, or above 4294967295.
std::optional<uint32_t> ScanHeight(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r' || s.front() == '\v' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  const auto digit = [](char ch, uint32_t base) -> std::optional<uint32_t> {
    uint32_t d;
    if (ch >= '0' && ch <= '9') {
      d = static_cast<uint32_t>(ch - '0');
    } else if (ch >= 'a' && ch <= 'f') {
      d = static_cast<uint32_t>(ch - 'a' + 10);
    } else if (ch >= 'A' && ch <= 'F') {
      d = static_cast<uint32_t>(ch - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    return d;
  };
  uint32_t base = 10;
  if (s.size() >= 3 && s[0] == '0') {
    // Setting bit 0x20 turns an ASCII capital into its small letter, so "0X" and "0x" are read
    // alike.
    const char p = static_cast<char>(s[1] | 0x20);
    const uint32_t b = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 0;
    // The prefix counts only when a digit of its base follows. In "0xg" it is not removed; the
    // leading zero then selects base 8, and reading stops at the "x" with the value 0.
    if (b != 0 && digit(s[2], b)) {
      base = b;
      s.remove_prefix(2);
    }
  }
  // A prefix taken above has already changed base, so this concerns only plain leading zeros. A
  // lone "0" stays decimal, with the same value.
  if (base == 10 && s.size() >= 2 && s[0] == '0') base = 8;
  uint64_t v = 0;
  size_t k = 0;
  for (; k < s.size(); ++k) {
    std::optional<uint32_t> d = digit(s[k], base);
    if (!d) break;
    v = v * base + *d;
    // Tested after each digit, so v is at most 4294967295 before the next multiplication by up to
    // 16 and cannot overflow 64 bits.
    if (v > UINT32_MAX) return std::nullopt;
  }
  if (k == 0) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Shows the same rows twice: first with the entries of their Connectors, then with what remains of
// their Centers after pruning at the reply's height. Rows are sorted by ID here, not by height.
std::string mappingsView(const api::NodeIDReply& reply, uint32_t i, uint32_t j) {
  std::vector<blockchain::Node> rows;
  for (const std::string& text : reply.Nodes) {
    if (auto n = blockchain::NodeDeformat(text)) rows.push_back(*std::move(n));
  }
  std::vector<blockchain::Node> outside;
  for (const std::string& text : reply.OCNodes) {
    if (auto n = blockchain::NodeDeformat(text)) outside.push_back(*std::move(n));
  }
  std::sort(rows.begin(), rows.end(),
            [](const blockchain::Node& a, const blockchain::Node& b) { return a.ID < b.ID; });
  // Built after the sort: it points into the rows.
  std::map<std::string_view, const blockchain::Node*, std::less<>> lookup;
  for (const blockchain::Node& n : rows) lookup[n.ID] = &n;
  // emplace leaves an existing key alone, so a row of the asked range wins over an outside row
  // with the same ID.
  for (const blockchain::Node& n : outside) lookup.emplace(n.ID, &n);

  const auto kind = [](const blockchain::Node& n) { return n.IsFull ? "server" : "client"; };
  // Shared by both mappings. An address appears only for a server found in lookup; a client reads
  // "(no row)" just like an unknown key.
  const auto entries = [&](const std::vector<std::string>& list) {
    std::string out;
    for (size_t k = 0; k < list.size(); ++k) {
      const std::string id = blockchain::ColEntryID(list[k]);
      auto found = lookup.find(id);
      const std::string place = found != lookup.end() && found->second->IsFull
                                    ? pkdbShow(found->second->Address)
                                    : "(no row)";
      out += brova::Sprintf("      [%d] %s @ %s\n", k + 1, utils::Short(id), place);
    }
    return out;
  };
  const std::vector<std::string> none;
  std::string out = brova::Sprintf(
      "mapping 1: centre -> OCs (each row's .Connectors; %d rows, heights %d..%d)\n", rows.size(),
      i, j);
  for (const blockchain::Node& n : rows) {
    const std::vector<std::string>& col = n.Connectors ? *n.Connectors : none;
    out += brova::Sprintf("  %s  (%s)  -> %d\n", utils::Short(n.ID), kind(n), col.size());
    out += entries(col);
  }
  out += brova::Sprintf("mapping 2: OC -> centreS (each row's .Centers, pruned at H_%d)\n",
                        reply.Latest);
  // No chain store and no connector to ask here: the fallback star cell.
  const uint32_t tip = static_cast<uint32_t>(reply.Latest);
  for (const blockchain::Node& n : rows) {
    const std::vector<std::string> kept = blockchain::PruneCentersBy(
        n.Centers, tip,
        [](uint32_t) { return blockchain::kStarBand[0]; });
    // Rows with nothing left after pruning are skipped, whereas mapping 1 lists them with a count
    // of 0.
    if (kept.empty()) continue;
    out += brova::Sprintf("  %s  (%s)  <- %d\n", utils::Short(n.ID), kind(n), kept.size());
    out += entries(kept);
  }
  return out;
}

brova::Error mappingsList(const CliContext& c) {
  brova::app::Group group = parseConfig();
  const std::vector<std::string>& args = c.Args();
  uint32_t i = 0, j = 100;
  if (!args.empty()) {
    std::optional<uint32_t> first = ScanHeight(args[0]);
    if (!first) {
      Print("Usage: $PWD/vimo mappings [i [j]] — the rows registered at heights i..j\n");
      return {};
    }
    i = j = *first;
    // A second argument that does not parse falls back to the first, so "7 x" asks for height 7
    // alone. Unlike pkdbList, nothing here compares j with i.
    if (args.size() >= 2) j = ScanHeight(args[1]).value_or(i);
  }
  api::Client client;
  auto reply = client.ListNode(*group.Roster, true, i, j);
  if (!reply) {
    Print("Error: " + reply.error().Message() + "\n");
    return {};
  }
  Print(mappingsView(*reply, i, j));
  std::vector<std::string> members;
  for (const auto& m : group.Roster->List) {
    if (m) members.push_back(m->String());
  }
  brova::log::Lvl5("mappings listed from", JoinList(members, " "));
  return {};
}

// Splits at the first line feed: the IP before it, the JSON record after it. With no line feed or
// a record that does not decode, the second part is empty, and callers must test it before use.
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
  // The same column widths as in the loop below, so headings and values line up; change them
  // together.
  out += brova::Sprintf("%-20s %-10s %s\n", "IP", "PK", "since");
  for (const std::string& r : reply.Rows) {
    auto [ip, row] = ipRow(r);
    if (!row) continue;
    // Both heights are widened to signed 64 bits first, so a row newer than Latest gives a
    // negative age instead of wrapping. Latest 100 and Height 90 read "10 ago".
    out += brova::Sprintf("%-20s %-10s H_%d (%d ago)\n", ip, utils::Short(row->PK), row->Height,
                          int64_t{reply.Latest} - int64_t{row->Height});
  }
  return out + "\nIts WQ and star-cell history is replayed by height, not kept: ./vimo replay <H>.\n";
}

// Shows the first row only and needs one to be there: at(0) throws on an empty reply, which ipView
// has ruled out beforehand.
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
  // The trimmed text is both the filter sent and the choice of layout below: blank or missing
  // means the whole table, anything else the account of one IP.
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
