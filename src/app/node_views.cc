/*
 * Asks the configured roster for one piece of data about the local node and prints it. The address
 * report comes back as text: its first line holds the registered address, and each later line is
 * one connector's observation, with fields parted by "|". Both report texts cut it with the same
 * helpers, which return views into the report, so the report must outlive them. One text shows
 * each line in full, the other counts the hosts seen and compares them with the registered one.
 */
#include "app/node_views.h"

#include <utility>
#include <vector>

#include "api/client.h"
#include "app/view_helpers.h"
#include "app/view_output.h"
#include "brova/base/format.h"
#include "utils/short_form.h"

namespace app {
namespace {

// Keeps empty fields and returns at least one element: "a||b" gives three, and an empty input
// gives one empty view. That is why lines[0] can be read without a check.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Cuts at the last colon, so "host:7000" gives "host"; ports therefore play no part in the
// comparisons.
std::string_view HostOf(std::string_view address) {
  const size_t colon = address.rfind(':');
  return colon == std::string_view::npos ? address : address.substr(0, colon);
}

std::string_view RegisteredAddress(std::string_view first_line) {
  constexpr std::string_view kMark = "registered|";
  if (first_line.starts_with(kMark)) first_line.remove_prefix(kMark.size());
  return first_line;
}

// The field count is checked along with the mark, so callers may read f[1] to f[10] once this
// holds.
bool IsAnswer(const std::vector<std::string_view>& f) { return f.size() == 11 && f[0] == "ok"; }

}  // namespace

brova::Error whoami(const CliContext& c) {
  if (!c.Args().empty()) {
    Print("Usage: $PWD/vimo whoami\n");
    return {};
  }
  brova::app::Group group = parseConfig();
  api::Client client;
  auto reply = client.GetMyData(*group.Roster, "whoami");
  if (!reply) {
    Print("Error: " + reply.error().Message() + "\n");
    return {};
  }
  // On standard output at every debug level: a view that prints nothing tells nothing.
  Print(brova::Sprintf("Your Node PublicKey is %s\nThe Short Form of Your Node PublicKey is %s\n",
                       reply->Data, utils::Short(reply->Data)));
  return {};
}

brova::Error myip(const CliContext& c) {
  if (!c.Args().empty()) {
    Print("Usage: $PWD/vimo myip\n");
    return {};
  }
  brova::app::Group group = parseConfig();
  api::Client client;
  auto reply = client.GetMyData(*group.Roster, "myip");
  if (!reply) {
    Print("Unknown Error: " + reply.error().Message() + "\n");
    return {};
  }
  if (c.Bool("long")) {
    Print(myipText(reply->Data));
  } else {
    Print(myipShort(reply->Data) + "\n");
  }
  return {};
}

std::string myipText(std::string_view report) {
  const std::vector<std::string_view> lines = Split(report, '\n');
  const std::string_view registered = RegisteredAddress(lines[0]);
  const std::string_view reg_host = HostOf(registered);
  std::string out = brova::Sprintf("Registered in PKDB: %s\n", registered);
  out += "Seen just now by each ReachableVia node, on its held TCP session:\n";
  // Three shapes of line: a complete answer, a line with under four fields that is printed as it
  // came, and a failure whose reason starts at field 3.
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string_view> f = Split(lines[i], '|');
    if (IsAnswer(f)) {
      const char* note = HostOf(f[3]) == reg_host ? "IP matches PKDB" : "IP DIFFERS from PKDB";
      out += brova::Sprintf("  %s (%s): %-22s  RTT %6s ms  session age %-8s  %s\n", f[1], f[2],
                            f[3], f[4], f[5], note);
      out += brova::Sprintf("      NAT: inside %s  →  outside %s\n", f[6], f[3]);
      out += brova::Sprintf("      %s  sent     %s\n", f[7], f[9]);
      out += brova::Sprintf("      %s  received %s\n", f[8], f[10]);
    } else if (f.size() < 4) {
      out += brova::Sprintf("  %s\n", lines[i]);
    } else {
      std::string rest(f[3]);
      // The reason may itself contain the separator, so the pieces are joined again: fields 3 and
      // 4 "dial" and "refused" become "dial|refused".
      for (size_t k = 4; k < f.size(); ++k) rest.append("|").append(f[k]);
      out += brova::Sprintf("  %s (%s): no answer — %s\n", f[1], f[2], rest);
    }
  }
  return out;
}

std::string myipShort(std::string_view report) {
  const std::vector<std::string_view> lines = Split(report, '\n');
  const std::string reg_host(HostOf(RegisteredAddress(lines[0])));
  std::vector<std::pair<std::string, int>> seen;  // in order of first appearance
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string_view> f = Split(lines[i], '|');
    if (!IsAnswer(f)) continue;
    const std::string host(HostOf(f[3]));
    // A linear search over a vector instead of a map keeps the hosts in the order the report names
    // them.
    auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == host; });
    if (it == seen.end()) {
      seen.emplace_back(host, 1);
    } else {
      ++it->second;
    }
  }
  // The bare registered host is returned only when the answers agree on it. Two answers for host A
  // and one for B give "A (2 connectors), B (1 connectors)" and the registered host.
  if (seen.empty()) return reg_host + "  (registered; no connector answered to confirm it)";
  if (seen.size() == 1) {
    if (seen[0].first == reg_host) return reg_host;
    return seen[0].first + "  (registered as " + reg_host + ")";
  }
  std::string out;
  for (size_t k = 0; k < seen.size(); ++k) {
    if (k > 0) out += ", ";
    out += brova::Sprintf("%s (%d connectors)", seen[k].first, seen[k].second);
  }
  return out + "  — connectors disagree; registered " + reg_host;
}

}  // namespace app
