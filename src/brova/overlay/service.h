// Services: what every service of a server offers (network messages, client requests and
// the protocols it builds), the constructor the server's service manager calls, and the
// ID that names a service on every node.
//
// A service's ID is the version-5 UUID of its bare name in the RFC 4122 URL namespace, so
// every node of every run agrees on it without exchanging anything.
//
// A Service is called from many tasks at once (the router's processor tasks, the web
// server's connection tasks, the overlay's protocol tasks): each service guards its own
// state.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "brova/base/error.h"
#include "brova/base/kinds.h"

namespace brova {

namespace network {
struct Envelope;
}  // namespace network

// Defined with the service manager, the tree-node instances and the web interface.
class Context;
class TreeNodeInstance;
class ProtocolInstance;
struct GenericConfig;
class ClientRequest;
class StreamingTunnel;

struct ServiceID : std::array<uint8_t, 16> {
  // The canonical 8-4-4-4-12 text form.
  std::string String() const;
  bool Equal(const ServiceID& other) const { return *this == other; }
  bool IsNil() const;

  friend bool operator==(const ServiceID& a, const ServiceID& b) {
    return static_cast<const std::array<uint8_t, 16>&>(a) ==
           static_cast<const std::array<uint8_t, 16>&>(b);
  }
  friend auto operator<=>(const ServiceID& a, const ServiceID& b) {
    return static_cast<const std::array<uint8_t, 16>&>(a) <=>
           static_cast<const std::array<uint8_t, 16>&>(b);
  }
};

inline constexpr ServiceID NilServiceID{};

// The ID of a service name (the same on every node).
ServiceID ServiceIDOf(std::string_view name);

// What ProcessClientRequest hands back: the reply, or a tunnel for a streaming request.
struct ClientReply {
  Bytes reply;
  std::shared_ptr<StreamingTunnel> tunnel;
};

// Every service offers these three operations.
class Service {
 public:
  virtual ~Service() = default;
  // The protocol instance for a tree-node instance started for this service, or null to
  // let the framework's protocol constructors build it.
  virtual Result<std::shared_ptr<ProtocolInstance>> NewProtocol(
      const std::shared_ptr<TreeNodeInstance>& instance, const GenericConfig* config) = 0;
  // A network message addressed to the service.
  virtual void Process(const network::Envelope& envelope) = 0;
  // One client request; `request` tells where it came from.
  virtual Result<ClientReply> ProcessClientRequest(const ClientRequest& request,
                                                   std::string_view path,
                                                   ByteView request_bytes) = 0;
};

using NewServiceFunc = std::function<Result<std::shared_ptr<Service>>(std::shared_ptr<Context>)>;

}  // namespace brova
