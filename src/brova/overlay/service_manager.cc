/*
 * Builds the registered services once, keeps them by ID, and routes messages and protocol requests
 * to them. Create files the global protocols with the server before it constructs services, and
 * one service that fails to start ends the whole set-up. A network message goes from the router
 * through RouterProcessor to Process and on to dispatcher_, which knows the real receiver.
 * services_mu_ guards the service map and is not held while service code runs. The rest derives
 * the database file's name from the node's public key and removes that file on request.
 */
#include "brova/overlay/service_manager.h"

#include <openssl/sha.h>

#include <filesystem>
#include <system_error>

#include "brova/base/format.h"
#include "brova/base/hex.h"
#include "brova/log/log.h"
#include "brova/overlay/context.h"
#include "brova/overlay/server.h"
#include "brova/overlay/service_registry.h"

namespace brova {

namespace {

}  // namespace

// The router hands the manager's message types to this, which passes them on.
class ServiceManager::RouterProcessor : public network::Processor {
 public:
  // The pointer does not own the manager, so no message may be processed once the manager is gone;
  // Server's Close stops the router before the members are destroyed.
  explicit RouterProcessor(ServiceManager* manager) : manager_(manager) {}
  void Process(const network::Envelope& envelope) override { manager_->Process(envelope); }

 private:
  ServiceManager* const manager_;
};

ServiceManager::ServiceManager(Server* server, std::string db_path, bool del_db)
    : server_(server),
      db_path_(std::move(db_path)),
      del_db_(del_db),
      router_processor_(std::make_shared<RouterProcessor>(this)) {}

ServiceManager::~ServiceManager() = default;

Result<std::unique_ptr<ServiceManager>> ServiceManager::Create(Server* server, Overlay* overlay,
                                                               std::string db_path, bool del_db) {
  auto manager = std::make_unique<ServiceManager>(server, std::move(db_path), del_db);
  // Runs before the services are built, so their constructors find a file with the old name
  // already renamed.
  manager->UpdateDbFileName();
  for (auto& [name, constructor] : GlobalProtocols().Entries()) {
    log::Lvl4("Registering global protocol", name);
    (void)server->ProtocolRegister(name, constructor);
  }
  for (const ServiceID& id : ServiceFactory().RegisteredServiceIDs()) {
    const std::string name = ServiceFactory().Name(id);
    log::Lvl3("Starting service", name);
    auto context = std::make_shared<Context>(server, overlay, manager.get(), id);
    auto service = manager->Start(name, std::move(context));
    if (!service) {
      return Fail(Errorf("Trying to instantiate service %v: %+v", name, service.error()));
    }
    log::Lvl3("Started Service", name);
    {
      // Locked only for the insertion, not across Start: a constructor that looks up another
      // service through the manager takes the same mutex and would deadlock. It finds just the
      // services built before its own.
      std::lock_guard hold(manager->services_mu_);
      manager->services_[id] = *service;
    }
    // A refused name (only "ok") leaves the service without a client path.
    (void)server->GetWebSocket().RegisterService(name, *service);
  }
  log::Lvl3(server->Address(), "instantiated all services");
  server->StatusReporters().RegisterStatusReporter("Db", manager.get());
  return manager;
}

Result<std::shared_ptr<Service>> ServiceManager::Start(std::string_view name,
                                                       std::shared_ptr<Context> context) {
  // A service registered with a suite needs its own key pair: one entry of the identity must carry
  // its name and both keys. A service without a suite skips this test.
  if (ServiceFactory().Suite(name) != nullptr) {
    const auto& identity = server_->Router().Identity();
    bool has_pair = false;
    for (const auto& si : identity->ServiceIdentities) {
      if (si.Name == name && si.Public != nullptr && si.GetPrivate() != nullptr) {
        has_pair = true;
        break;
      }
    }
    if (!has_pair) {
      return Fail(Errorf(
          "Service `%s` requires a key pair. Use the interactive setup to generate a new file "
          "that will include this service.",
          name));
    }
  }
  NewServiceFunc constructor = ServiceFactory().Constructor(name);
  if (!constructor) return Fail(Error::New("Didn't find service " + std::string(name)));
  Result<std::shared_ptr<Service>> service = Fail(Error::New("no service"));
  // A constructor may fail by throwing or by returning an error; both end up in the same "creating
  // service" error.
  try {
    service = constructor(std::move(context));
  } catch (const std::exception& e) {
    service = Fail(Error::New(e.what()));
  }
  if (!service) return Fail(Errorf("creating service: %v", service.error()));
  // A null service counts as a failure, so services_ never holds a null pointer.
  if (*service == nullptr) return Fail(Errorf("creating service: %v", Error::New("no service")));
  return service;
}

std::shared_ptr<Service> ServiceManager::ServiceByName(std::string_view name) const {
  // An unregistered name has the nil ID and gives null silently; a registered one with no running
  // instance is logged as well.
  const ServiceID id = ServiceFactory().ServiceID(name);
  if (id.IsNil()) return nullptr;
  std::lock_guard hold(services_mu_);
  auto it = services_.find(id);
  if (it == services_.end()) {
    log::Error("this service is not instantiated");
    return nullptr;
  }
  return it->second;
}

std::shared_ptr<Service> ServiceManager::ServiceByID(const ServiceID& id) const {
  std::lock_guard hold(services_mu_);
  auto it = services_.find(id);
  return it == services_.end() ? nullptr : it->second;
}

std::vector<std::string> ServiceManager::AvailableServices() const {
  std::vector<std::string> names;
  std::lock_guard hold(services_mu_);
  for (const auto& entry : services_) names.push_back(ServiceFactory().Name(entry.first));
  return names;
}

std::vector<std::pair<ServiceID, std::shared_ptr<Service>>> ServiceManager::Services() const {
  std::lock_guard hold(services_mu_);
  // A copy made under the lock, so callers can run service code while iterating without holding
  // services_mu_.
  return {services_.begin(), services_.end()};
}

void ServiceManager::Process(const network::Envelope& envelope) {
  if (Error err = dispatcher_.Dispatch(envelope)) log::Error("dispatching:", err);
}

void ServiceManager::RegisterProcessor(std::shared_ptr<network::Processor> processor,
                                       const network::MessageTypeID& type) {
  // The router gets the shared forwarder, not the processor itself. Both registrations are needed:
  // the first brings messages of this type to the manager, the second tells the dispatcher who
  // receives them.
  server_->Router().RegisterProcessor(router_processor_, {type});
  dispatcher_.RegisterProcessor(std::move(processor), {type});
}

void ServiceManager::RegisterProcessorFunc(const network::MessageTypeID& type,
                                           network::ProcessorFunc fn) {
  server_->Router().RegisterProcessor(router_processor_, {type});
  dispatcher_.RegisterProcessorFunc(type, std::move(fn));
}

Result<std::shared_ptr<ProtocolInstance>> ServiceManager::NewProtocol(
    const std::shared_ptr<TreeNodeInstance>& instance, const GenericConfig* config,
    const ServiceID& service_id, const ProtocolID& protocol_id) {
  if (server_->Router().Closed()) {
    return Fail(Error::New("will not pass protocol once the server is closed"));
  }
  std::shared_ptr<Service> service = ServiceByID(service_id);
  if (service == nullptr) return server_->ProtocolInstantiate(protocol_id, instance);
  Result<std::shared_ptr<ProtocolInstance>> made = std::shared_ptr<ProtocolInstance>();
  try {
    // Service code runs here, so whatever it throws is caught and returned as an error instead of
    // unwinding into the caller.
    made = service->NewProtocol(instance, config);
  } catch (const std::exception& e) {
    return Fail(Errorf("could not create new protocol: %v at %s", e.what(), log::Stack()));
  } catch (...) {
    return Fail(Errorf("could not create new protocol: %v at %s", "unknown failure", log::Stack()));
  }
  if (made && *made == nullptr) return server_->ProtocolInstantiate(protocol_id, instance);
  if (!made) return Fail(Errorf("creating protocol: %v", made.error()));
  return made;
}

std::string ServiceManager::DbFileName() const {
  const auto& pub = server_->Router().Identity()->Public;
  const Bytes encoded = pub != nullptr ? pub->MarshalBinary() : Bytes();
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(encoded.data(), encoded.size(), digest);
  // SHA-256 gives 32 bytes, so the name is 64 hex digits plus ".db", 67 characters whatever the
  // key's length. A missing key is hashed as empty input.
  return (std::filesystem::path(db_path_) / (HexEncode(ByteView(digest, sizeof digest)) + ".db"))
      .string();
}

// Uses the key's own hex text, so the name grows with the key: 32 bytes give 64 digits.
// UpdateDbFileName needs it to find a file to rename.
std::string ServiceManager::DbFileNameOld() const {
  const auto& pub = server_->Router().Identity()->Public;
  const Bytes encoded = pub != nullptr ? pub->MarshalBinary() : Bytes();
  return (std::filesystem::path(db_path_) / (HexEncode(encoded) + ".db")).string();
}

void ServiceManager::UpdateDbFileName() const {
  const std::string old_name = DbFileNameOld();
  std::error_code ec;
  if (!std::filesystem::exists(old_name, ec)) return;
  const std::string new_name = DbFileName();
  log::Lvl2("Renaming database from", old_name, "to", new_name);
  // Both names lie in db_path_, so the file stays in its folder. A failure is only logged and the
  // set-up goes on.
  std::filesystem::rename(old_name, new_name, ec);
  if (ec) log::Error(ec.message());
}

Error ServiceManager::CloseDatabase() {
  // No database is ever opened here (db_ stays empty), so there is no handle to close.
  if (del_db_) {
    std::error_code ec;
    // A file that was never made is not a failure.
    if (!std::filesystem::remove(DbFileName(), ec) && ec) {
      return Errorf("removing file: %v", Error::New(ec.message()));
    }
  }
  return {};
}

Status ServiceManager::GetStatus() const {
  Status status;
  status.Field["Open"] = db_ != nullptr ? "true" : "false";
  return status;
}

}  // namespace brova
