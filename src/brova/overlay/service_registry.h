// The service registry: one list of service constructors for the whole process, filled by
// the services' start-up steps before any server exists. Each server's service manager
// builds its services from it.
//
// A service's ID is the version-5 UUID of its bare name in the RFC 4122 URL namespace, so
// every node of every run agrees on it without exchanging anything.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "brova/base/suite.h"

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

// The registry type; the process has one, ServiceFactory(). Lookups walk the entries in
// registration order under the read lock and answer with the first match.
class ServiceRegistry {
 public:
  ServiceRegistry() = default;
  ServiceRegistry(const ServiceRegistry&) = delete;
  ServiceRegistry& operator=(const ServiceRegistry&) = delete;

  // Adds a service under a new name; "service %s already registered" (and NilServiceID)
  // for a name that is taken, whose entry stays. The duplicate test and the append are two
  // steps: registrations are meant to come from one task, at start-up.
  Result<::brova::ServiceID> Register(std::string_view name,
                                      std::shared_ptr<const ::brova::Suite> suite,
                                      NewServiceFunc constructor);

  // NilServiceID for an unknown name.
  ::brova::ServiceID ServiceID(std::string_view name) const;
  // Null for an unknown name or a service without a suite.
  std::shared_ptr<const ::brova::Suite> Suite(std::string_view name) const;
  std::shared_ptr<const ::brova::Suite> SuiteByID(const ::brova::ServiceID& id) const;
  // "" for an unknown ID.
  std::string Name(const ::brova::ServiceID& id) const;
  // The constructor of the named service; empty for an unknown name.
  NewServiceFunc Constructor(std::string_view name) const;
  // In registration order.
  std::vector<std::string> RegisteredServiceNames() const;
  std::vector<::brova::ServiceID> RegisteredServiceIDs() const;

 private:
  struct Entry {
    NewServiceFunc constructor;
    ::brova::ServiceID service_id;
    std::string name;
    std::shared_ptr<const ::brova::Suite> suite;
  };

  // Both require mu_ held.
  const Entry* Find(std::string_view name) const;
  const Entry* Find(const ::brova::ServiceID& id) const;

  mutable std::shared_mutex mu_;
  std::vector<Entry> constructors_;  // guarded by mu_
};

// The process's registry.
ServiceRegistry& ServiceFactory();

// Register on ServiceFactory(); a failure comes back as "register service: %v".
Result<ServiceID> RegisterNewServiceWithSuite(std::string_view name,
                                              std::shared_ptr<const Suite> suite,
                                              NewServiceFunc constructor);

}  // namespace brova
