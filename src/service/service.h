// Service: the node service, the one object of a node process on which every feature of the
// node hangs. The framework knows it as "MorvekService" and builds it once (newService); it
// identifies the node by its key, gives the chain handle its listener and loads the chain,
// starts the node's periodic tasks, registers the client handlers (request_table.h), opens
// the UDP manager with the messaging layer's handlers (messaging.h), starts the session
// servers (session_servers.h) and runs the rounds.
//
// It is the top of the stack of layer objects (service/core/service_core.h says how the
// layers are built): it holds no feature state of its own beyond the TURN relay and the
// chain's client connectors, and wires the messages of the UDP dispatch and the session loop
// to the features that take them.
//
// Lifetime: built once per process and never stopped by the node. Stop() (tests, SIGTERM)
// sets the one stop event that every task of the service watches, closes the column and seed
// sessions its readers wait on, waits until the tasks have returned, and closes the owners of
// timers (round timers, routine, pacing queue) so that no timer callback runs after it; the
// destructor stops the service.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/handle/chain_listener.h"
#include "blockchain/handle/remote_chain.h"
#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "brova/overlay/processor.h"
#include "brova/overlay/server.h"
#include "common/hash.h"
#include "service/base/signal_watch.h"
#include "service/base/task_lane.h"
#include "service/base/wake.h"
#include "service/core/topology.h"
#include "service/colq/colq_layer.h"

namespace service {

class Service final : public ColqLayer,
                      public blockchain::ChainListener,
                      public brova::TestCloser {
  struct Private {
    explicit Private() = default;
  };

 public:
  using Options = ServiceCore::Options;

  // The constructor's steps, in order (newService). A handler registration that fails is
  // the answered error; a chain that does not load or a UDP manager that cannot be opened
  // stops the process.
  static brova::Result<std::shared_ptr<Service>> Create(Options options);

  Service(Private, Options& options);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- Framework operations ----

  // No protocol instance and no error: the node runs no overlay protocol.
  brova::Result<std::shared_ptr<brova::ProtocolInstance>> NewProtocol(
      const std::shared_ptr<brova::TreeNodeInstance>& instance,
      const brova::GenericConfig* config) override;
  // Refuses a loopback-only request type from any other caller, then the handler table.
  brova::Result<brova::ClientReply> ProcessClientRequest(const brova::ClientRequest& request,
                                                         std::string_view path,
                                                         brova::ByteView body) override;
  // Stops the service's tasks (the framework's end of a test).
  void TestClose() override { Stop(); }

  // Starts the TCP session servers; a failure is logged and the node goes on.
  void Start();

  // ---- Chain listener ----

  void OnAppended(const blockchain::BlockPtr& block) override;
  void OnRowChanged(const std::string& did) override;
  void OnPop(const blockchain::BlockPtr& block) override;
  std::optional<std::vector<blockchain::Attend>> ProofView(uint32_t h) override;
  common::Hash OwnRelSum() override;
  bool SplitJudge(const blockchain::BlockPtr& ours, const blockchain::BlockPtr& theirs) override;

  // ---- Tasks ----

  // Sets the stop event and waits for every task of the service; then no task starts.
  void Stop();
  // Waits until the listener's jobs of every block appended so far have run (for checks of
  // their effects); returns at once for lanes whose group has stopped.
  void awaitBlockJobs();
  // SIGTERM or SIGINT stops the service, then runs `then` (bring-up closes the server there).
  std::unique_ptr<SignalWatch> StopOnSignals(std::function<void()> then);

  // The TURN relay of a full server (the topology's, else the service's own); null on clients.
  std::shared_ptr<TurnRelay> turnSrv;

 private:
  // Reads the chain for a client: blocks and payroll answers through column queries, named
  // calls through the remote queries (callRemote).
  class Connectors : public blockchain::RemoteChain {
   public:
    explicit Connectors(Service& s) : s_(s) {}
    brova::Result<std::string> CallRemote(std::string_view function,
                                          std::string_view input) override;
    blockchain::BlockPtr FetchBlock(uint32_t height) override;
    std::optional<std::string> FetchPR(const blockchain::PRQuery& query) override;

   private:
    Service& s_;
  };

  // The constructor's steps after the record exists.
  brova::Error Build();
  void BuildSigner();
  void LoadChain();
  // A task that runs `pass` every `period` until the service stops; with a wake-up also
  // when woken. The first pass runs at once unless `firstAfterPeriod`.
  void Every(brova::Duration period, Wake* wake, bool firstAfterPeriod,
             std::function<void()> pass);

  Connectors connectors_;
  // The chain hooks installed so far, by the constructor's steps.
  std::atomic<bool> appendedOn_{false};
  std::atomic<bool> rowChangedOn_{false};
  std::atomic<bool> proofViewOn_{false};
  std::atomic<bool> popOn_{false};
  std::atomic<bool> splitJudgeOn_{false};
  // The listener's jobs of each appended block, a lane for each kind: each kind in block order,
  // none held up by another, and no thread started per block while a sync appends many.
  TaskLane paidLane_{tasks};
  TaskLane latestLane_{tasks};
  TaskLane syncCleanLane_{tasks};
  TaskLane heightCleanLane_{tasks};
  TaskLane headerLane_{tasks};
};

// The framework's constructor of the service: Create with the context, the package flag Full
// and the default interfaces.
brova::Result<std::shared_ptr<brova::Service>> newService(std::shared_ptr<brova::Context> context);

}  // namespace service
