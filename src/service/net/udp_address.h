// UDP addresses as the node writes and reads them: "ip:port", IPv6 addresses in brackets,
// and IPv4 peers always as IPv4, even when they reach the node's dual-stack socket as
// IPv4-mapped IPv6 addresses.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

#include "brova/base/error.h"

namespace service::net {

using Endpoint = boost::asio::ip::udp::endpoint;

// An IPv4-mapped IPv6 address as the IPv4 address it stands for; any other unchanged.
Endpoint plainEndpoint(const Endpoint& e);
// The address for a socket of `family`'s protocol: IPv4 mapped into IPv6 for an IPv6 socket.
Endpoint endpointFor(const Endpoint& e, const boost::asio::ip::udp& family);

// The IP as text ("127.0.0.1", "::1"), IPv4-mapped addresses as IPv4.
std::string ipText(const Endpoint& e);
// "ip:port", "[ip6]:port".
std::string endpointText(const Endpoint& e);

// A target "ip:port" ("[ip6]:port"): IP literals only, so that no text a peer hands over can
// make the node ask a name server.
brova::Result<Endpoint> parseTarget(std::string_view target);

}  // namespace service::net
