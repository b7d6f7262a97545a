/*
 * Gives the views their shared plumbing: where the data lives, how the group file is loaded, how
 * request errors read, and how addresses are judged fit to show. pkdbShow relies on pkdbPublic,
 * which strips a port, parses the host as IPv4 or IPv6 and applies range tests to the raw bytes.
 * refineTarget is the interactive half of a retry loop: its caller sends the request again with
 * the returned text and stops on an empty one.
 */
#include "app/view_helpers.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "api/identity.h"
#include "app/view_output.h"
#include "brova/log/log.h"
#include "service/base/helpers.h"
#include "utils/process_env.h"

namespace app {

std::string runDir() { return service::nodeDataDir(); }

bool inBG() {
  return !utils::Env().Get("ZORVANE_APP_BG").empty();
}

brova::app::Group parseConfig() {
  const std::string path = runDir() + "/key/public.toml";
  struct stat st{};
  // Only a missing file earns the hint about creating keys; any other stat failure goes on to
  // ReadGroupFile, whose error text is then reported.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    brova::log::Fatalf(
        "[-] Configuration file does not exist. %s\nTo setup your digital asset's "
        "Public/Private Key pair, execute ./vimo keypair",
        path);
  }
  brova::Result<brova::app::Group> group = api::ReadGroupFile(path);
  if (!group) {
    const std::string text = group.error().Message();
    brova::log::Fatal("Error while reading group definition file" + text + " " + text);
  }
  // Callers dereference group.Roster without a test of their own, so a group lacking one must not
  // get past this point.
  if (!group->Roster || group->Roster->List.empty()) {
    brova::log::Fatal(brova::Sprintf("Empty entity or invalid group definition in: %s", path));
  }
  return *std::move(group);
}

std::string JoinList(const std::vector<std::string>& texts, std::string_view sep) {
  std::string out;
  for (size_t k = 0; k < texts.size(); ++k) {
    if (k > 0) out += sep;
    out += texts[k];
  }
  return out;
}

std::string zorvaneSays(const brova::Error& err) {
  const std::string t = err.Message();
  constexpr std::string_view kMark = "(protocol error): ";
  // The last mark is used, so for an error wrapped several times only the innermost reason
  // remains.
  if (size_t at = t.rfind(kMark); at != std::string::npos) return t.substr(at + kMark.size());
  return "Error: " + t;
}

std::string refineTarget(const std::string& why, const std::vector<std::string>& matches) {
  std::string list = why + ":\n";
  for (const std::string& m : matches) list += "  " + m + "\n";
  Print(list);
  // A background run must not wait on standard input, so it gets the advice and an empty answer,
  // which ends the caller's loop.
  if (inBG()) {
    Print("run it again with more of the key\n");
    return "";
  }
  Print("Type more of the key (prefix, or prefix_suffix; Enter to cancel): ");
  std::string line;
  char c;
  // One byte per read leaves whatever follows the line feed unread for later readers. End of input
  // or a read error also ends the line, with what has arrived so far.
  while (::read(STDIN_FILENO, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  const auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' ||
                                          ch == '\v' || ch == '\f'; };
  size_t b = 0, e = line.size();
  while (b < e && blank(line[b])) ++b;
  while (e > b && blank(line[e - 1])) --e;
  return line.substr(b, e - b);
}

namespace {

// Go's host/port split: "[h]:p" or "h:p" with one colon; false otherwise.
bool SplitHostPort(std::string_view hp, std::string_view& host) {
  // For "[::1]:80" the bracket closes at index 4, so the host is the three characters "::1"; a
  // closing bracket must be followed by a colon.
  if (!hp.empty() && hp.front() == '[') {
    const size_t close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') {
      return false;
    }
    host = hp.substr(1, close - 1);
    return true;
  }
  // First and last colon must coincide. A bare "::1" has two and is refused here, after which
  // pkdbPublic parses the whole text as the host.
  const size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos || hp.find(':') != colon) return false;
  host = hp.substr(0, colon);
  return true;
}

// Takes four bytes in network order. The masks cover whole blocks: 172.16 to 172.31 share the high
// bits 0001, and 100.64 to 100.127 share the top bits 01.
bool PublicV4(const uint8_t* a) {
  if (a[0] == 10 || a[0] == 127) return false;
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return false;  // unspecified
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return false;
  if (a[0] == 192 && a[1] == 168) return false;
  if (a[0] == 169 && a[1] == 254) return false;
  if (a[0] == 100 && (a[1] & 0xC0) == 64) return false;
  return true;
}

}  // namespace

bool pkdbPublic(std::string_view hostport) {
  std::string_view host;
  if (!SplitHostPort(hostport, host)) host = hostport;
  const std::string h(host);
  std::array<uint8_t, 16> a{};
  if (::inet_pton(AF_INET, h.c_str(), a.data()) == 1) return PublicV4(a.data());
  if (::inet_pton(AF_INET6, h.c_str(), a.data()) != 1) return true;  // a name
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.data(), kMapped, 12) == 0) return PublicV4(a.data() + 12);
  const bool zero_first15 = std::all_of(a.begin(), a.begin() + 15, [](uint8_t b) { return b == 0; });
  if (zero_first15 && (a[15] == 0 || a[15] == 1)) return false;  // :: and ::1
  if ((a[0] & 0xFE) == 0xFC) return false;                       // fc00::/7
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;      // fe80::/10
  return true;
}

std::string pkdbShow(std::string_view address) {
  if (address.empty()) return "-";
  if (pkdbPublic(address)) return std::string(address);
  return "(LAN address, not listed)";
}

}  // namespace app
