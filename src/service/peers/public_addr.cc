/*
 * Judges, normalises and compares node addresses, and picks the one this node advertises. Both
 * public checks parse the text with ParseIP and pass the result to Public, which applies the IPv4
 * table or the IPv6 rules. selfUDPAddr feeds the interface addresses and the own row to
 * advertisedAddr, which prefers a public interface address to the row's. The one piece of shared
 * state is the last reported private address, kept under its own mutex.
 */
#include "service/peers/public_addr.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "brova/log/log.h"
#include "brova/network/address.h"
#include "service/peers/peers_layer.h"

namespace service {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;

std::optional<address> ParseIP(std::string_view text) {
  boost::system::error_code ec;
  address ip = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  }
  return ip;
}

// An IPv4 prefix in host byte order. The bits of base below the prefix must be zero or nothing
// matches, and bits must be 1 to 32, since a shift by 32 is undefined.
struct Range {
  uint32_t base;
  int bits;
};

// IPv4 ranges nobody outside can reach (198.18.0.0/15 is deliberately not among them).
constexpr std::array<Range, 9> kClosedV4{{
    {0x00000000, 8},   // 0.0.0.0/8, "this network"
    {0x0A000000, 8},   // 10.0.0.0/8
    {0x64400000, 10},  // 100.64.0.0/10, carrier-grade NAT
    {0x7F000000, 8},   // 127.0.0.0/8
    {0xA9FE0000, 16},  // 169.254.0.0/16
    {0xAC100000, 12},  // 172.16.0.0/12
    {0xC0A80000, 16},  // 192.168.0.0/16
    {0xE0000000, 4},   // 224.0.0.0/4, multicast
    {0xF0000000, 4},   // 240.0.0.0/4 with the broadcast address
}};

bool PublicV4(const address_v4& ip) {
  const uint32_t v = ip.to_uint();
  for (const Range& r : kClosedV4) {
    const uint32_t mask = ~uint32_t{0} << (32 - r.bits);
    if ((v & mask) == r.base) return false;
  }
  return true;
}

bool Public(const address& ip) {
  if (ip.is_v4()) return PublicV4(ip.to_v4());
  const auto v6 = ip.to_v6();
  if (v6.is_loopback() || v6.is_unspecified() || v6.is_link_local() || v6.is_multicast()) {
    return false;
  }
  const auto bytes = v6.to_bytes();
  // Masking off the lowest bit makes both 0xFC and 0xFD match the seven-bit prefix.
  return (bytes[0] & 0xFE) != 0xFC;  // fc00::/7
}

// The last private interface address reported by "[LANIP]".
struct LanLogged {
  std::mutex mu;
  std::string last;  // guarded by mu
} lanIPLogged;

// Stores ip as the last one reported; true when it differs from the one before.
bool NewLanIP(const std::string& ip) {
  // Comparison and store share one lock, so two tasks that bring the same new address cannot both
  // be told to log it.
  std::lock_guard lock(lanIPLogged.mu);
  if (lanIPLogged.last == ip) return false;
  lanIPLogged.last = ip;
  return true;
}

}  // namespace

bool isPublicAddr(std::string_view hostport) {
  brova::Result<brova::network::HostPort> hp = brova::network::SplitHostPort(hostport);
  if (!hp) return false;
  std::optional<address> ip = ParseIP(hp->host);
  return ip && Public(*ip);
}

bool isPublicIP(std::string_view ip) {
  // Text that does not split as host:port reaches the parser whole.
  std::optional<address> parsed = ParseIP(hostOf(ip));
  return parsed && Public(*parsed);
}

std::string normalizeRowAddr(std::string_view address) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const size_t from = address.find_first_not_of(kBlank);
  if (from == std::string_view::npos) return "";
  address = address.substr(from, address.find_last_not_of(kBlank) - from + 1);
  std::string host(address);
  std::string port;
  if (brova::Result<brova::network::HostPort> hp = brova::network::SplitHostPort(address)) {
    host = hp->host;
    port = hp->port;
  }
  boost::system::error_code ec;
  // The parse is only a check: the host goes out as it was written, not in a canonical spelling.
  boost::asio::ip::make_address(host, ec);
  if (ec) return "";
  if (port.empty()) port = kRowPort;
  unsigned n = 0;
  const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), n);
  // The end check refuses trailing text such as "80x", and the range check refuses 0 and 65536.
  if (err != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535) return "";
  return brova::network::JoinHostPort(host, port);
}

std::string hostOf(std::string_view address) {
  if (brova::Result<brova::network::HostPort> hp = brova::network::SplitHostPort(address)) {
    return hp->host;
  }
  return std::string(address);
}

bool sameIP(std::string_view a, std::string_view b) {
  const std::string ha = hostOf(a);
  // Two addresses without a host do not count as the same.
  return !ha.empty() && ha == hostOf(b);
}

std::vector<std::string> interfaceIPv4s() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  // The list is freed on every way out, also when building a string throws.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> hold(list, &::freeifaddrs);
  std::vector<std::string> out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs may report an interface without an address, so the null test must come before the
    // family is read.
    if (i->ifa_addr == nullptr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) {
      continue;
    }
    std::optional<address> ip;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) ip = ParseIP(text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) ip = ParseIP(text);
    }
    // IPv6 entries are parsed above because ParseIP turns a mapped one into IPv4; the others are
    // dropped here.
    if (!ip || !ip->is_v4()) continue;
    const address_v4 v4 = ip->to_v4();
    if (v4.is_loopback() || v4.is_unspecified() || (v4.to_uint() & 0xFFFF0000) == 0xA9FE0000) {
      continue;
    }
    out.push_back(v4.to_string());
  }
  return out;
}

std::string advertisedAddr(const std::vector<std::string>& interfaces,
                           const blockchain::Node* own) {
  std::string firstPrivate;
  for (const std::string& ip : interfaces) {
    // isPublicAddr wants host:port, so a dummy port is added; its value does not affect the
    // answer.
    if (isPublicAddr(ip + ":1")) return ip + ":" + std::string(kRowPort);
    if (firstPrivate.empty()) firstPrivate = ip;
  }
  if (own != nullptr && isPublicAddr(own->Address)) return own->Address;
  // NewLanIP stores what it is given, so it is asked only once no public address was found and
  // there is a private one to report.
  if (!firstPrivate.empty() && NewLanIP(firstPrivate)) {
    brova::log::Lvlf5(
        "[LANIP] interface address %s is not public — not advertised; registrars record the "
        "observed source address",
        firstPrivate);
  }
  return "";
}

std::string selfUDPAddr(PeersLayer& s) {
  // The shared pointer keeps the row alive while advertisedAddr reads it through a raw pointer.
  const std::shared_ptr<blockchain::Node> own = ownRow(s);
  return advertisedAddr(interfaceIPv4s(), own.get());
}

}  // namespace service
