// The framework's object for one node process. It owns the router that carries messages
// to and from peers, the overlay, its protocol store, the service manager that builds every
// registered service, and the WebSocket server of the client API.
//
// Services are built while the server is constructed, before anything listens. Start
// brings up the router and the client API and then blocks until Close; a closed server is
// not started again.
//
//   auto server = brova::Server::NewServerTCPWithListenAddr(identity, suite, "");
//   server->Start();  // the node lives in here
//
// Safe for concurrent access from multiple threads without any external synchronization
// (Start blocks on one task while Close, WaitStartup and the accessors come from others); the
// destructor must not run beside another call. start_mu_ guards the start and close state and
// the tasks; the router's lock guards the started flag; the quiet flag and the start time are
// atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brova/base/error.h"
#include "brova/base/suite.h"
#include "brova/network/router.h"
#include "brova/network/server_identity.h"
#include "brova/network/sync.h"
#include "brova/overlay/overlay.h"
#include "brova/overlay/protocol_store.h"
#include "brova/overlay/service_manager.h"
#include "brova/overlay/service.h"
#include "brova/overlay/status.h"
#include "brova/overlay/websocket.h"

namespace brova {

// The environment variable that names the service database folder.
inline constexpr std::string_view kServicePathEnv = "PELLAN_SERVICE_PATH";

// Offered by services that want to hear of a test's end before the server closes.
class TestCloser {
 public:
  virtual ~TestCloser() = default;
  virtual void TestClose() = 0;
};

class Server : public StatusReporter {
 public:
  // The node's constructor: IsFullNode false. A failure ends the process.
  static std::unique_ptr<Server> NewServerTCPWithListenAddr(
      std::shared_ptr<const network::ServerIdentity> identity,
      std::shared_ptr<const ::brova::Suite> suite, std::string_view listen_address);
  static std::unique_ptr<Server> NewServerTCPWithListenAddrWithFull(
      std::shared_ptr<const network::ServerIdentity> identity,
      std::shared_ptr<const ::brova::Suite> suite, std::string_view listen_address,
      bool is_full);

  // newServer, with the failure handed back instead of ending the process: the text is the
  // fatal line the constructors above write. An empty folder takes the default one
  // (PELLAN_SERVICE_PATH, else the "pellan" data folder) and creates it.
  static Result<std::unique_ptr<Server>> Create(std::shared_ptr<const ::brova::Suite> suite,
                                                std::string db_folder,
                                                std::unique_ptr<network::Router> router,
                                                std::shared_ptr<Scalar> private_key,
                                                bool is_full,
                                                WebSocket::Options web_options = {});

  // Use the constructors above; this one builds only the bare record.
  Server(std::shared_ptr<const ::brova::Suite> suite, std::unique_ptr<network::Router> router,
         std::shared_ptr<Scalar> private_key, bool is_full);
  // Closes the server when that was not done.
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and blocks until Close. A client API that cannot listen ends it at once with
  // the error (nothing else is started then).
  Error Start();
  // Start on a task of its own; returns once both listeners are up (or with Start's error).
  Error StartInBackground();
  // Returns once IsStarted is set, or Start failed.
  Error WaitStartup();
  // Stops the router, the client API, the overlay and the service database; only the
  // database's failure is returned ("closing db: %v").
  Error Close();

  // The running service of that name, or null.
  std::shared_ptr<::brova::Service> Service(std::string_view name) const;
  // The same, after a deprecation warning.
  std::shared_ptr<::brova::Service> GetService(std::string_view name) const;
  Status GetStatus() const override;
  // TestClose of every service that offers it, all at once; returns when all returned.
  void CallTestClose();

  // The node address.
  network::Address Address() const;
  std::shared_ptr<const ::brova::Suite> Suite() const { return suite_; }
  network::Router& Router() const { return *router_; }
  Overlay& GetOverlay() const { return *overlay_; }
  ServiceManager& GetServiceManager() const { return *service_manager_; }
  WebSocket& GetWebSocket() const { return *web_socket_; }
  StatusReporterRegistry& StatusReporters() { return status_reporters_; }
  bool IsFullNode() const { return is_full_node_; }
  bool IsStarted() const;
  // Quiet: no start line (the router's quiet flag is set as well).
  void SetQuiet(bool on);

  // Files a constructor in this server's store: "registering protocol: %v".
  Result<ProtocolID> ProtocolRegister(std::string_view name, NewProtocolFunc constructor);
  // Builds the protocol of that ID: "No protocol constructor with this ID", or
  // "creating protocol: %v" around the constructor's error.
  Result<std::shared_ptr<ProtocolInstance>> ProtocolInstantiate(
      const ProtocolID& id, std::shared_ptr<TreeNodeInstance> instance);
  // The name filed in this server's store under `id`; "" when none.
  std::string ProtocolIDToName(const ProtocolID& id) const {
    return protocols_.ProtocolIDToName(id);
  }

 private:
  // Members are destroyed in reverse order: the router goes last, after everything that
  // registered with it.
  std::unique_ptr<network::Router> router_;
  const std::shared_ptr<Scalar> private_;
  const std::shared_ptr<const ::brova::Suite> suite_;
  const bool is_full_node_;
  StatusReporterRegistry status_reporters_;
  ProtocolStorage protocols_;
  std::unique_ptr<Overlay> overlay_;
  std::unique_ptr<WebSocket> web_socket_;
  std::unique_ptr<ServiceManager> service_manager_;

  std::atomic<bool> quiet_{false};
  std::atomic<std::chrono::system_clock::rep> started_{0};  // Start's wall-clock time, ns
  bool is_started_ = false;  // guarded by the router's lock
  // Set by Close to end Start, and by a failing Start to end the waits for it.
  network::Event closeit_;
  std::mutex start_mu_;
  Error start_error_;         // guarded by start_mu_
  bool start_failed_ = false;  // guarded by start_mu_
  bool closed_ = false;        // guarded by start_mu_
  std::thread router_task_;    // guarded by start_mu_
  std::thread web_task_;       // guarded by start_mu_
  std::thread background_;     // guarded by start_mu_: StartInBackground's task
};

}  // namespace brova
