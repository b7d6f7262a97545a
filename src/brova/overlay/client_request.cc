/*
 * Answers two questions from the request's stored text: what a header holds, and whether
 * RemoteAddr is a loopback address.
 */
#include "brova/overlay/client_request.h"

#include <arpa/inet.h>

#include <cctype>

namespace brova {

std::string ClientRequest::Header(std::string_view name) const {
  std::string key(name);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = Headers.find(key);
  return it == Headers.end() ? "" : it->second;
}

bool ClientRequest::FromLoopback() const {
  std::string host = RemoteAddr;
  // Brackets keep an IPv6 address apart from its port: "[::1]:80" gives "::1", while an
  // unbracketed host is cut at its last colon.
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return false;
    host = host.substr(1, close - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
    host.resize(colon);
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    // The top byte decides, so every IPv4 address beginning with 127 counts.
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4 loopback address mapped into IPv6.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace brova
