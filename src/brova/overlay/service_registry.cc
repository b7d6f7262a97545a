/*
 * Appends service entries to a list and answers lookups by name or ID from it. Register derives
 * the ID from the name with ServiceIDOf, so callers get the ID back rather than choose it. The
 * public lookups take the shared lock, go through one of the two Find overloads and copy the
 * wanted field out before the lock is released.
 */
#include "brova/overlay/service_registry.h"

#include <mutex>
#include <utility>

#include "brova/base/format.h"

namespace brova {

Result<ServiceID> ServiceRegistry::Register(std::string_view name,
                                            std::shared_ptr<const ::brova::Suite> suite,
                                            NewServiceFunc constructor) {
  // Inside the class ServiceID names the lookup method, hence ::brova::ServiceID for the type. The
  // call takes and releases mu_ itself; it must stay above the unique_lock, since a shared_mutex
  // cannot be locked again by the thread that holds it.
  if (!ServiceID(name).IsNil()) {
    return Fail(Errorf("service %s already registered", name));
  }
  const ::brova::ServiceID id = ServiceIDOf(name);
  std::unique_lock lock(mu_);
  constructors_.push_back(Entry{std::move(constructor), id, std::string(name), std::move(suite)});
  return id;
}

// The result points into constructors_, and a later push_back may move the entries, so it must not
// be used once mu_ is released.
const ServiceRegistry::Entry* ServiceRegistry::Find(std::string_view name) const {
  for (const Entry& e : constructors_) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

const ServiceRegistry::Entry* ServiceRegistry::Find(const ::brova::ServiceID& id) const {
  for (const Entry& e : constructors_) {
    if (e.service_id == id) return &e;
  }
  return nullptr;
}

::brova::ServiceID ServiceRegistry::ServiceID(std::string_view name) const {
  std::shared_lock lock(mu_);
  const Entry* e = Find(name);
  return e == nullptr ? NilServiceID : e->service_id;
}

std::shared_ptr<const ::brova::Suite> ServiceRegistry::Suite(std::string_view name) const {
  std::shared_lock lock(mu_);
  const Entry* e = Find(name);
  return e == nullptr ? nullptr : e->suite;
}

std::shared_ptr<const ::brova::Suite> ServiceRegistry::SuiteByID(
    const ::brova::ServiceID& id) const {
  std::shared_lock lock(mu_);
  const Entry* e = Find(id);
  return e == nullptr ? nullptr : e->suite;
}

std::string ServiceRegistry::Name(const ::brova::ServiceID& id) const {
  std::shared_lock lock(mu_);
  const Entry* e = Find(id);
  return e == nullptr ? std::string() : e->name;
}

// Returns a copy, so the caller can run the constructor with mu_ free.
NewServiceFunc ServiceRegistry::Constructor(std::string_view name) const {
  std::shared_lock lock(mu_);
  const Entry* e = Find(name);
  return e == nullptr ? NewServiceFunc() : e->constructor;
}

std::vector<std::string> ServiceRegistry::RegisteredServiceNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(constructors_.size());
  for (const Entry& e : constructors_) names.push_back(e.name);
  return names;
}

std::vector<::brova::ServiceID> ServiceRegistry::RegisteredServiceIDs() const {
  std::shared_lock lock(mu_);
  std::vector<::brova::ServiceID> ids;
  ids.reserve(constructors_.size());
  for (const Entry& e : constructors_) ids.push_back(e.service_id);
  return ids;
}

ServiceRegistry& ServiceFactory() {
  // Built on first use, so registrations made during static initialisation work whatever the order
  // of the source files.
  static ServiceRegistry registry;
  return registry;
}

Result<ServiceID> RegisterNewServiceWithSuite(std::string_view name,
                                              std::shared_ptr<const Suite> suite,
                                              NewServiceFunc constructor) {
  Result<ServiceID> id = ServiceFactory().Register(name, std::move(suite), std::move(constructor));
  // A second "x" reads "register service: service x already registered".
  if (!id) return Fail(Errorf("register service: %w", id.error()));
  return id;
}

}  // namespace brova
