/*
 * Makes a node configuration whose address can be listened on. The port is computed from the DID
 * and the DID from the fresh key pairs, so a busy port cannot be swapped for another: the whole
 * key set is thrown away and a new one made, up to a fixed number of tries. Each candidate port is
 * tested by really listening on it for a moment.
 */
#include "pellan/new_conf.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "api/identity.h"
#include "brova/base/ed25519.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "brova/network/address.h"
#include "utils/data_paths.h"
#include "utils/derived_port.h"

namespace pellan {
namespace {

using brova::Error;
using brova::Fail;
using brova::Result;

// Takes errno as an argument, so the value is read right after the failing call, before close can
// change it.
Error SocketError(std::string_view op, int port, int errnum) {
  return brova::Errorf("listen tcp :%d: %s: %s", port, op, std::strerror(errnum));
}

// Listens on every interface (both families where IPv6 is there, as the node's router does)
// and gives the port the listener holds.
Result<int> Probe(int port) {
  // Port 0 would let the system pick any port, and 65536 would become 0 in the 16-bit cast below;
  // both are refused.
  if (port <= 0 || port > 65535) return Fail(brova::Errorf("listen tcp :%d: invalid port", port));
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool v6 = fd >= 0;
  // Falls back to IPv4 when no IPv6 socket can be made; `v6` then selects the address layout for
  // the rest of the function.
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SocketError("socket", port, errno));
  const int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage addr{};
  socklen_t len;
  // With V6ONLY off, the one IPv6 socket also covers IPv4, so a port in use on either family is
  // found.
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  }
  Error err;
  // Bind alone does not settle it: with SO_REUSEADDR, Linux can let two sockets bind one port
  // while neither listens, and the listen call then refuses the second.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    err = SocketError("bind", port, errno);
  } else if (::listen(fd, 1) != 0) {
    err = SocketError("listen", port, errno);
  } else if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    err = SocketError("getsockname", port, errno);
  }
  ::close(fd);
  if (err) return Fail(err);
  return v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
            : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

Result<int> ProbeLogged(int port) {
  Result<int> got = Probe(port);
  if (got) {
    brova::log::Lvlf5("Get available port: %d", *got);
  } else {
    brova::log::Lvlf5("Port %d is not available, trying another key pair: %v", port, got.error());
  }
  return got;
}

}  // namespace

std::optional<int> GetAvailablePort(int port) {
  Result<int> got = ProbeLogged(port);
  if (!got) return std::nullopt;
  return *got;
}

Result<brova::app::KestrumConfig> NewConf(std::string_view host, std::string_view desc) {
  Error last;
  for (int attempt = 0; attempt < kMaxKeyTries; ++attempt) {
    std::map<std::string, brova::app::ServiceConfig> services = brova::app::GenerateServiceKeyPairs();
    const std::string did = api::DIDOf(services);
    // Without the node service no DID comes, however often it is tried.
    if (did.empty()) return Fail(Error::New("no MorvekService key"));
    const int port = utils::TLS_Port(did);
    // The client API listens on the port after the node's, which must exist and be free too.
    if (port >= 65535) {
      // Port 65535 would put the client API on 65536, which does not exist. `last` keeps the
      // latest reason for the final error.
      last = brova::Errorf("port %d leaves no port for the client API", port);
      continue;
    }
    Result<int> node = ProbeLogged(port);
    if (!node) {
      last = node.error();
      continue;
    }
    // Both ports must pass in the same attempt; if only this one is busy, the key pairs are
    // dropped as well.
    Result<int> client = ProbeLogged(port + 1);
    if (!client) {
      last = client.error();
      continue;
    }
    brova::app::KestrumConfig conf;
    conf.Suite = std::string(brova::kEd25519SuiteName);
    conf.Address = brova::network::NewAddress(brova::network::kPlainTCP,
                                              std::string(host) + ":" + std::to_string(port));
    conf.Description = std::string(desc);
    conf.Services = std::move(services);
    return conf;
  }
  return Fail(brova::Errorf("no free port for a new key after %d tries: %v", kMaxKeyTries, last));
}

}  // namespace pellan
