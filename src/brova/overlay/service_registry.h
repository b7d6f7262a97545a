// The service registry: one list of service constructors for the whole process, filled by
// the services' start-up steps before any server exists. Each server's service manager
// builds its services from it.
//
// Package-level state: ServiceFactory() is the process's one registry. Safe for
// concurrent access from multiple threads without any external synchronization: a
// read-write lock (mu_) guards the list. Register's duplicate test and its append are two
// steps, so two registrations of one name at once may both succeed; registrations are
// meant to come from one task, at start-up.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "brova/base/error.h"
#include "brova/base/suite.h"
#include "brova/overlay/service.h"

namespace brova {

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
