// Network addresses of framework nodes: "type://host:port", where the type names the
// connection ("tcp", "tls" or "local") and the host may be a name, an IPv4 address, an IPv6
// address in brackets or empty (all interfaces).
#pragma once

#include <string>
#include <string_view>

#include "brova/base/error.h"

namespace brova::network {

// The connection type part of an address.
using ConnType = std::string;

inline constexpr std::string_view kPlainTCP = "tcp";
inline constexpr std::string_view kTLS = "tls";
inline constexpr std::string_view kLocal = "local";
// The type of an address that fails the validity test.
inline constexpr std::string_view kInvalidConnType = "wrong";

// A host and port pair, as SplitHostPort gives them.
struct HostPort {
  std::string host;  // without IPv6 brackets
  std::string port;
};

// Splits "host:port" at the last colon, with brackets allowed (and required for a host
// holding colons).
Result<HostPort> SplitHostPort(std::string_view hostport);
// host ":" port, with the host put in brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

class Address : public std::string {
 public:
  Address() = default;
  explicit Address(std::string text) : std::string(std::move(text)) {}
  explicit Address(std::string_view text) : std::string(text) {}
  explicit Address(const char* text) : std::string(text) {}

  bool Valid() const;
  // The type part when valid, else "wrong".
  std::string ConnType() const;
  // "host:port" when valid, else "".
  std::string NetworkAddress() const;
  // Host (without brackets) and port of the network address; "" when invalid.
  std::string Host() const;
  std::string Port() const;
  // The host passes the host-name test and is not an IP literal.
  bool IsHostname() const;
  // The host as an IP text: a literal unchanged, a name through the system resolver (its
  // first answer); "" when invalid, unresolvable or neither.
  std::string Resolve() const;
  // Resolved host ":" port (bracketed host when it holds a colon); "" when invalid.
  std::string NetworkAddressResolved() const;
  // Valid and its resolved form not private. May look the name up.
  bool Public() const;
  std::string String() const { return *this; }
};

// type "://" network, joined as they are.
Address NewAddress(std::string_view type, std::string_view network);

// ":" port of a host-and-port text, to listen on every interface; "invalid address: %v" when
// the text does not split.
Result<std::string> GlobalBind(std::string_view hostport);

// The host-name test: labels of 1 to 63 characters, at most 253 characters (254 with a final
// dot), letters, digits and inner hyphens with a last label of letters; a single label is
// accepted whatever its characters.
bool ValidHostname(std::string_view name);

// True for a text that parses as an IPv4 or IPv6 address (no brackets, no zone).
bool IsIPLiteral(std::string_view host);

// True when a resolved "host:port" text lies in a loopback, private or link-local range.
bool IsPrivateNetworkAddress(std::string_view resolved);

}  // namespace brova::network
