/*
 * Converts UDP endpoints between their IPv4 and IPv4-mapped forms and to and from text. Both text
 * functions go through plainEndpoint first, so a peer reads the same whichever socket family it
 * came in on.
 */
#include "service/net/udp_address.h"

#include <charconv>

#include "brova/base/format.h"

namespace service::net {

namespace ip = boost::asio::ip;

Endpoint plainEndpoint(const Endpoint& e) {
  if (e.address().is_v6() && e.address().to_v6().is_v4_mapped()) {
    return Endpoint(ip::make_address_v4(ip::v4_mapped, e.address().to_v6()), e.port());
  }
  return e;
}

Endpoint endpointFor(const Endpoint& e, const ip::udp& family) {
  // The mapping goes one way: an IPv6 address meant for an IPv4 socket comes back unchanged.
  if (family == ip::udp::v6() && e.address().is_v4()) {
    return Endpoint(ip::make_address_v6(ip::v4_mapped, e.address().to_v4()), e.port());
  }
  return e;
}

std::string ipText(const Endpoint& e) { return plainEndpoint(e).address().to_string(); }

std::string endpointText(const Endpoint& e) {
  const Endpoint p = plainEndpoint(e);
  if (p.address().is_v6()) return "[" + p.address().to_string() + "]:" + std::to_string(p.port());
  return p.address().to_string() + ":" + std::to_string(p.port());
}

brova::Result<Endpoint> parseTarget(std::string_view target) {
  std::string_view host, port;
  if (!target.empty() && target.front() == '[') {
    const size_t close = target.find(']');
    // For "[::1]" the bracket is the last character; the size test comes first so that the index
    // below stays in range.
    if (close == std::string_view::npos || close + 1 >= target.size() ||
        target[close + 1] != ':') {
      return brova::Fail(brova::Error::New(brova::Sprintf("address %s: missing port", target)));
    }
    host = target.substr(1, close - 1);
    port = target.substr(close + 2);
  } else {
    const size_t colon = target.rfind(':');
    // A second colon means IPv6 without brackets, as in "::1:80", where address and port can't be
    // told apart.
    if (colon == std::string_view::npos || target.find(':') != colon) {
      return brova::Fail(
          brova::Error::New(brova::Sprintf("address %s: missing port in address", target)));
    }
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so "80x" yields 80 and only the end test refuses it.
  // The range test keeps the cast below from wrapping 65536 to 0.
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
    return brova::Fail(brova::Error::New(brova::Sprintf("address %s: invalid port", target)));
  }
  boost::system::error_code bad;
  const ip::address addr = ip::make_address(std::string(host), bad);
  if (bad) {
    return brova::Fail(
        brova::Error::New(brova::Sprintf("address %s: not an IP address", target)));
  }
  return Endpoint(addr, static_cast<unsigned short>(value));
}

}  // namespace service::net
