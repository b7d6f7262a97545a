/*
 * Parses, checks and classifies node addresses. An Address is just its text and caches nothing, so
 * its accessors run the whole parse in Parts again, directly or through one another, and turn a
 * failure into an empty or "wrong" result instead of an error. Parts cuts off the type, leaves
 * brackets and colons to SplitHostPort, and then tests port and host. Resolution builds on that:
 * Resolve may wait for the system resolver, and its answer, put back into host-and-port form, is
 * what the private-range test reads.
 */
#include "brova/network/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "brova/base/format.h"

namespace brova::network {
namespace {

constexpr std::string_view kSeparator = "://";

Error AddrError(std::string_view addr, std::string_view why) {
  return Error::New(Sprintf("address %s: %s", addr, why));
}

// A decimal number with an optional sign; false when it does not parse or overflows.
bool ParseInt(std::string_view text, int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0)) return false;
  }
  // Negating while still unsigned lets -9223372036854775808 through, whose magnitude has no
  // positive int64_t.
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// The two parts of a valid address, or false.
bool Parts(const std::string& text, std::string_view& type, HostPort& hp) {
  const size_t first = text.find(kSeparator);
  if (first == std::string::npos) return false;
  if (text.find(kSeparator, first + kSeparator.size()) != std::string::npos) return false;
  // This is a view into `text`, so it must not outlive the caller's string; ConnType copies it
  // before returning.
  type = std::string_view(text).substr(0, first);
  if (type != kPlainTCP && type != kTLS && type != kLocal) return false;
  Result<HostPort> split = SplitHostPort(std::string_view(text).substr(first + kSeparator.size()));
  if (!split) return false;
  int64_t port = 0;
  // SplitHostPort accepts "host:", so an empty port is turned down here, by ParseInt. The number
  // is used for the check alone: `hp` keeps the port as written, and "080" stays "080".
  if (!ParseInt(split->port, port) || port < 0 || port > 65535) return false;
  // Brackets are already gone, so an IPv6 host arrives as "::1", the form IsIPLiteral expects.
  if (!split->host.empty() && !IsIPLiteral(split->host) && !ValidHostname(split->host)) {
    return false;
  }
  hp = std::move(*split);
  return true;
}

bool IsLabelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ([a-z0-9]|[a-z0-9][a-z0-9-]*[a-z0-9])
bool InnerLabel(std::string_view label) {
  // In a label of one character, front and back are the same, so "a" passes, while "a-" and "-a"
  // fail.
  if (label.empty() || !IsLabelChar(label.front()) || !IsLabelChar(label.back())) return false;
  return std::all_of(label.begin(), label.end(), [](char c) { return IsLabelChar(c) || c == '-'; });
}

// [a-z]+
bool LastLabel(std::string_view label) {
  return !label.empty() &&
         std::all_of(label.begin(), label.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return Fail(AddrError(hostport, "missing port in address"));
  // Starting points of the stray-bracket searches below. For "[::1]:80", j = 1 skips the opening
  // bracket and k = 5 skips the closing one at 4; without brackets both stay 0 and the whole text
  // is searched.
  size_t j = 0, k = 0;
  std::string_view host;
  // The colon found above proves the text is not empty, so index 0 exists.
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return Fail(AddrError(hostport, "missing ']' in address"));
    if (end + 1 == hostport.size()) return Fail(AddrError(hostport, "missing port in address"));
    // The closing bracket must stand right before the last colon. "[::1]:80:90" has a colon at end
    // + 1 but its last one at 8, hence too many colons; in "[::1]80:90" a digit follows the
    // bracket, hence a missing port.
    if (end + 1 != i) {
      return Fail(AddrError(hostport, hostport[end + 1] == ':' ? "too many colons in address"
                                                               : "missing port in address"));
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    // Without brackets "::1:80" would be ambiguous between host and port, so a colon left in the
    // host is an error.
    if (host.find(':') != std::string_view::npos) {
      return Fail(AddrError(hostport, "too many colons in address"));
    }
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return Fail(AddrError(hostport, "unexpected '[' in address"));
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return Fail(AddrError(hostport, "unexpected ']' in address"));
  }
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

// Pass the host without brackets: "::1" and "80" give "[::1]:80", but a host already in brackets
// would get a second pair.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

bool Address::Valid() const {
  std::string_view type;
  HostPort hp;
  return Parts(*this, type, hp);
}

std::string Address::ConnType() const {
  std::string_view type;
  HostPort hp;
  if (!Parts(*this, type, hp)) return std::string(kInvalidConnType);
  return std::string(type);
}

std::string Address::NetworkAddress() const {
  if (!Valid()) return "";
  // Valid has shown that the separator is present, so find cannot return npos here.
  return substr(find(kSeparator) + kSeparator.size());
}

std::string Address::Host() const {
  std::string_view type;
  HostPort hp;
  if (!Parts(*this, type, hp)) return "";
  return hp.host;
}

std::string Address::Port() const {
  std::string_view type;
  HostPort hp;
  if (!Parts(*this, type, hp)) return "";
  return hp.port;
}

bool Address::IsHostname() const {
  const std::string host = Host();
  // An invalid address yields an empty host, which ValidHostname refuses. The literal test is
  // needed for IPv6: "::1" holds no dot and passes as a single label.
  return ValidHostname(host) && !IsIPLiteral(host);
}

std::string Address::Resolve() const {
  std::string_view type;
  HostPort hp;
  if (!Parts(*this, type, hp)) return "";
  if (IsIPLiteral(hp.host)) return hp.host;
  // Parts lets an empty host through; this stops it before the lookup.
  if (!ValidHostname(hp.host)) return "";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the resolver from repeating each address for every type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(hp.host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return "";
  // Frees the whole result list on each return below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(found, &freeaddrinfo);
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  if (found->ai_family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  } else if (found->ai_family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr;
  } else {
    return "";
  }
  if (inet_ntop(found->ai_family, raw, text, sizeof text) == nullptr) return "";
  return text;
}

std::string Address::NetworkAddressResolved() const {
  if (!Valid()) return "";
  std::string host = Resolve();
  // IsPrivateNetworkAddress relies on these brackets, since its IPv6 prefixes begin with "[".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + Port();
}

bool Address::Public() const {
  return Valid() && !IsPrivateNetworkAddress(NetworkAddressResolved());
}

// Nothing is checked here: an unknown type still gives an Address, whose Valid is then false.
Address NewAddress(std::string_view type, std::string_view network) {
  std::string text(type);
  text.append(kSeparator).append(network);
  return Address(std::move(text));
}

Result<std::string> GlobalBind(std::string_view hostport) {
  Result<HostPort> split = SplitHostPort(hostport);
  if (!split) return Fail(Errorf("invalid address: %v", split.error()));
  return ":" + split->port;
}

bool ValidHostname(std::string_view name) {
  if (name.empty()) return false;
  // The label tests accept lower case alone, so they run on a lowered copy; `n` and `labels` are
  // views into it.
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view n = lower;
  if (n.back() == '.') {
    // Left in place, the final dot would produce an empty last label and fail the loop below. A
    // lone "." becomes empty and fails there.
    n.remove_suffix(1);
    if (n.size() > 254) return false;
  } else if (n.size() > 253) {
    return false;
  }
  std::vector<std::string_view> labels;
  for (size_t start = 0;;) {
    const size_t dot = n.find('.', start);
    const std::string_view label = n.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63) return false;
    labels.push_back(label);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Returning here skips the character tests: "my_node" passes, "my_node.local" does not.
  if (labels.size() == 1) return true;
  for (size_t i = 0; i + 1 < labels.size(); ++i) {
    if (!InnerLabel(labels[i])) return false;
  }
  return LastLabel(labels.back());
}

bool IsIPLiteral(std::string_view host) {
  // The parser reads up to a zero byte: "::\0evil" must not pass as "::".
  if (host.find('\0') != std::string_view::npos) return false;
  // The parser wants a terminated text: a short one (every address is) is copied on the
  // stack, as this runs on every field of a seed list.
  char small[64];
  std::string large;
  const char* text = small;
  // The strict comparison leaves room for the terminator: at most 63 characters go on the stack.
  if (host.size() < sizeof small) {
    std::memcpy(small, host.data(), host.size());
    small[host.size()] = '\0';
  } else {
    large.assign(host);
    text = large.c_str();
  }
  in6_addr v6;
  in_addr v4;
  return inet_pton(AF_INET, text, &v4) == 1 || inet_pton(AF_INET6, text, &v6) == 1;
}

bool IsPrivateNetworkAddress(std::string_view resolved) {
  auto starts = [&](std::string_view prefix) { return resolved.starts_with(prefix); };
  if (starts("127.") || starts("10.") || starts("192.168.") || starts("169.254") ||
      starts("[::1]")) {
    return true;
  }
  // 172.16. to 172.31.
  if (starts("172.") && resolved.size() >= 7 && resolved[6] == '.') {
    const std::string_view second = resolved.substr(4, 2);
    // With two digits on each side, text order equals numeric order; the digit tests drop pairs
    // like "1a", which also sorts between the bounds.
    if (second >= "16" && second <= "31" && std::isdigit(static_cast<unsigned char>(second[0])) &&
        std::isdigit(static_cast<unsigned char>(second[1]))) {
      return true;
    }
  }
  // A unique-local IPv6 address: "[fd" and at most two characters before the first colon.
  if (starts("[fd")) {
    // In "[fd12:3456::1]:80" the first colon is at 5, two characters past the prefix, so the
    // address counts as private.
    const size_t colon = resolved.find(':', 3);
    if (colon != std::string_view::npos && colon - 3 <= 2) return true;
  }
  return false;
}

}  // namespace brova::network
