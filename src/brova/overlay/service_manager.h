// The per-server object that builds every registered service, in registration order, each
// with a context of its own; keeps them by ID; gives each a client path on the WebSocket
// server; passes network messages from the router to the processors that services
// register, each on a task of its own; and builds protocol instances for the overlay.
//
// It also names the service database file (the SHA-256 of the node's public key in the
// database folder), though nothing in this system opens it.
//
// Safe for concurrent access from multiple threads without any external synchronization:
// services_mu_ guards the running services; the dispatcher carries its own lock. The
// destructor must not run beside another call.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brova/base/error.h"
#include "brova/network/dispatcher.h"
#include "brova/overlay/protocol_store.h"
#include "brova/overlay/service.h"
#include "brova/overlay/status.h"

namespace brova {

class Context;
class Overlay;
class Server;

class ServiceManager : public StatusReporter {
 public:
  // newServiceManager: copies the global protocol constructors into the server's store and
  // builds every registered service. The error of a service that cannot be built is the
  // whole line "Trying to instantiate service %v: %+v".
  static Result<std::unique_ptr<ServiceManager>> Create(Server* server, Overlay* overlay,
                                                        std::string db_path, bool del_db);
  // Use Create; this one makes the manager without any service.
  ServiceManager(Server* server, std::string db_path, bool del_db);
  ~ServiceManager() override;
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // Builds one registered service with its context.
  Result<std::shared_ptr<Service>> Start(std::string_view name, std::shared_ptr<Context> context);

  // Null for an unknown or not running service.
  std::shared_ptr<Service> ServiceByName(std::string_view name) const;
  std::shared_ptr<Service> ServiceByID(const ServiceID& id) const;
  // The names of the running services, in no particular order.
  std::vector<std::string> AvailableServices() const;
  // The running services with their IDs.
  std::vector<std::pair<ServiceID, std::shared_ptr<Service>>> Services() const;

  // Hands the envelope to the processor of its type, on a task of its own.
  void Process(const network::Envelope& envelope);
  // Messages of that type go from the router to the manager and on to the processor.
  void RegisterProcessor(std::shared_ptr<network::Processor> processor,
                         const network::MessageTypeID& type);
  void RegisterProcessorFunc(const network::MessageTypeID& type, network::ProcessorFunc fn);

  // The protocol instance for a run of `service_id`'s protocol `protocol_id` (the IDs of
  // the instance's token): the service builds it, or the server's constructors do.
  Result<std::shared_ptr<ProtocolInstance>> NewProtocol(
      const std::shared_ptr<TreeNodeInstance>& instance, const GenericConfig* config,
      const ServiceID& service_id, const ProtocolID& protocol_id);

  std::string DbFileName() const;
  std::string DbFileNameOld() const;
  // Moves a database file of the old name to the new one.
  void UpdateDbFileName() const;
  // Removes the database file when the server was built with its own folder.
  Error CloseDatabase();
  const std::string& DbPath() const { return db_path_; }

  // "Open" = "false": no database is open.
  Status GetStatus() const override;

 private:
  class RouterProcessor;

  mutable std::mutex services_mu_;
  std::map<ServiceID, std::shared_ptr<Service>> services_;  // guarded by services_mu_
  Server* const server_;
  void* db_ = nullptr;  // never opened
  const std::string db_path_;
  const bool del_db_;
  network::RoutineDispatcher dispatcher_;
  std::shared_ptr<RouterProcessor> router_processor_;
};

}  // namespace brova
