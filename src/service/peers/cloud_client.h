// The client side of the cloud relay: which relays a key meets at, waiting at one until a
// caller is spliced, and calling a waiter there. Both ends compute the same relays from the
// same key, so they meet without any exchange. Every refusal is an error naming the relay,
// so that the caller can try the next one.
//
// Thread safety: every function may be called from any task, several at once. The returned
// connection belongs to its caller; its waits end with the service's stop event, so it must
// not outlive the service.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "brova/base/error.h"
#include "service/net/buf_conn.h"

namespace service {

class ServiceCore;

// The relays' port.
inline constexpr std::string_view kCloudRelayPort = "28633";

// Dials (network "tcp", "host:port").
using CloudDial = std::function<brova::Result<boost::asio::ip::tcp::socket>(
    std::string_view network, std::string_view address)>;
// The transport's dial, one attempt of the column dial's time.
CloudDial cloudDialTCP();

// Up to n relay addresses for a key: of the given seeds (distinct hosts), those whose
// SHA-256 hex of "<lower-case key> <seed>" sorts first, each as "seed:28633" (an IPv6 seed
// in brackets).
std::vector<std::string> cloudRelaysOf(const std::vector<std::string>& seeds,
                                       std::string_view key, size_t n);
// The same over the seed hosts of the registry's full servers.
std::vector<std::string> CloudRelays(ServiceCore& s, std::string_view key, size_t n);

// Lists this node (cloudSelf) at the relay and returns the connection once a caller is
// spliced to it: the next byte read is the caller's. "the relay %s refused" unless the relay
// answers "OK".
brova::Result<std::unique_ptr<net::BufConn>> CloudWait(ServiceCore& s, std::string_view relay,
                                                       const CloudDial& dial);
// Asks the relay for a waiter of `target` and returns the spliced connection; "your cloud
// laptop is not waiting at %s" unless the relay answers "OK".
brova::Result<std::unique_ptr<net::BufConn>> CloudCall(ServiceCore& s, std::string_view relay,
                                                       std::string_view target,
                                                       const CloudDial& dial);

}  // namespace service
