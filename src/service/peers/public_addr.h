// The addresses a node row may carry: which addresses are public (reachable by anyone), the
// normal form of a row's address, the comparison of two addresses by host, and the address
// this node advertises in its own row (selfUDPAddr).
//
// Thread safety: pure functions, except selfUDPAddr, which reads the interfaces and the own
// row and keeps the last reported private address (an atomic text) so that it is reported
// once. Callable from any task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "blockchain/model/records.h"
#include "service/core/forward.h"

namespace service {

// A row address with no port, or an empty one, gets this port.
inline constexpr std::string_view kRowPort = "17939";

// True when the text is host:port with a literal IP host that anyone can reach: not
// loopback, unspecified, link-local, private (10/8, 172.16/12, 192.168/16, fc00::/7),
// carrier-grade NAT (100.64/10), "this network" (0/8), reserved (240/4), multicast or the
// broadcast address. 198.18.0.0/15 counts as public: the test network lives there.
bool isPublicAddr(std::string_view hostport);
// The same rule for a bare IP text (a source host); false for anything else.
bool isPublicIP(std::string_view ip);

// The address in the form rows carry: trimmed, a literal IP host, port 1..65535 (17939 when
// none is given), IPv6 in brackets; "" when the text is empty or not of that form.
std::string normalizeRowAddr(std::string_view address);

// The host of an address: its host part when it splits as host:port, else the whole text.
std::string hostOf(std::string_view address);
// True when a's host is not empty and equals b's host byte for byte.
bool sameIP(std::string_view a, std::string_view b);

// The IPv4 addresses of the interfaces that are up and not loopback, in order (loopback,
// link-local and unspecified addresses left out).
std::vector<std::string> interfaceIPv4s();
// The advertised address from these interface addresses and the own registry row (null for
// none): the first public interface address with port 17939, else a public row address,
// else "" (a private interface address is then logged once with "[LANIP]").
std::string advertisedAddr(const std::vector<std::string>& interfaces,
                           const blockchain::Node* own);
// advertisedAddr of this machine's interfaces and the node's own row.
std::string selfUDPAddr(PeersLayer& s);

}  // namespace service
