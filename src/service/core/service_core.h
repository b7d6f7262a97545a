// The core layer of the node service: what every feature of the node may use. It holds the
// node's identity and signer, the task group with its stop event, the clock, the chain handle,
// the round's payload pools, the network clock, the local state database, the messaging layer
// with the UDP manager, the settings a test may give, and the interfaces of the features this
// program does not carry yet (fork judgement, remote queries, topology, evidence and pay,
// releases, social apps), each with a default object.
//
// The node service is built as a stack of layer objects, each a folder of src/service/ and
// each deriving from the one below: ServiceCore (core/), PeersLayer (peers/), RelayLayer
// (relay/), RowsLayer (rows/), PayloadLayer (payload/), RoundLayer (round/), SyncLayer
// (sync/), IntakeLayer (intake/), ViewsLayer (views/), ColqLayer (colq/) and the Service on
// top (service.h). A feature takes the object of its own layer (`RowsLayer& s`) and reaches
// its own state and every layer below through it; what it needs of a layer above it gets
// through an interface that layer implements and hands down when the service is made. This
// layer may use the chain package, the framework and the service's base and messaging
// layers (service/base, service/net).
//
// Thread safety: fields are public, as the features that use them are many; each says the
// lock that guards it or that it guards itself. Lock order, where two are held: the chain's
// own locks (writeMu, chainLock) before any of the service's; the service's locks are leaves.
// Set once by the constructor and never replaced afterwards: the identity, the signer, the
// chain handle (LoadChain), the messaging layer and the UDP manager (the UDP step of the
// start-up), the interfaces.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/network_data.h"
#include "blockchain/model/records.h"
#include "brova/base/clock.h"
#include "brova/base/error.h"
#include "brova/network/server_identity.h"
#include "brova/network/sync.h"
#include "brova/overlay/context.h"
#include "brova/overlay/processor.h"
#include "common/hash.h"
#include "service/base/local_db.h"
#include "service/base/net_clock.h"
#include "service/base/task_group.h"
#include "service/core/evidence.h"
#include "service/core/fork_judgement.h"
#include "service/core/forward.h"
#include "service/core/releases.h"
#include "service/core/remote_queries.h"
#include "service/core/social.h"
#include "service/core/topology.h"
#include "service/net/traffic.h"
#include "utils/bls.h"

namespace service {

class ServiceCore : public brova::ServiceProcessor {
 public:
  struct Options {
    // The framework's context; null for a service built on its own (tests).
    std::shared_ptr<brova::Context> context;
    // The server identity whose keys name the node; the context's when not given.
    std::shared_ptr<const brova::network::ServerIdentity> identity;
    // A full server (else a client node); the package flag Full when not given.
    std::optional<bool> full;
    // The clock of every period, stamp and time-out of the service.
    const brova::Clock* clock = &brova::SystemClock();
    // The features this program does not carry yet; the default object of each when not
    // given. Tests give their own to watch what the service asks of them.
    std::shared_ptr<ForkJudgement> fork;
    std::shared_ptr<RemoteQueries> remote;
    std::shared_ptr<Topology> topology;
    std::shared_ptr<Evidence> evidence;
    std::shared_ptr<Releases> releases;
    std::shared_ptr<SocialApps> social;
    // The traffic counts; a fresh one when not given. Tests give their own to watch them.
    std::shared_ptr<net::Traffic> traffic;

    // Settings of tests; a node leaves them as they are.
    // The port the UDP manager binds in place of the one the start-up asks for ("0": one the
    // system chooses): full servers side by side cannot all hold 17939.
    std::optional<std::string> udpPort;
    // The host the session servers listen on ("" for every interface), and whether the
    // system chooses their ports.
    std::string sessionHost;
    bool sessionAnyPort = false;
    // How long a server-side session may stay silent and how long a sync run waits for one
    // frame; the timing table's when not given.
    std::optional<brova::Duration> sessionIdle;
    std::optional<brova::Duration> syncRead;
    // Where full servers fetch the regional address list; the network's when not given.
    std::optional<blockchain::RegionalSources> cnSources;
    // The text of the region gate's whitelist; the built-in one when not given.
    std::optional<std::string> sanctionWhiteText;
    // Whether the service starts rounds (its start-up and the round watchdog): tests that run
    // the phases themselves turn it off.
    bool rounds = true;
  };

  ~ServiceCore() override;
  ServiceCore(const ServiceCore&) = delete;
  ServiceCore& operator=(const ServiceCore&) = delete;

  // ---- Identity ----

  // The node's DID: the lower-case hex of the "MorvekService" service key of the server
  // identity, or of the server's own key without one.
  std::string NodeID() const;
  // The same rule for another server identity.
  static std::string NetAddr_NodeID(const brova::network::ServerIdentity& identity);
  bool IsFullServer() const { return full_; }

  // ---- The chain ----

  // The latest block; null before the chain is loaded.
  blockchain::BlockPtr Latest() const;
  // The latest block's height; 0 without a chain or a latest block.
  uint32_t GetLatestBlockHeight() const;
  // The tip of the sync code: its height (0 without one) and header hash (zero without one).
  uint32_t tipH() const { return GetLatestBlockHeight(); }
  common::Hash tipHash() const;
  // The syncing flag, read under syncMu.
  bool isSyncing() const;
  // True when the node's DID stands in any row of the worker queue.
  bool actsAsWQM();

  // ---- Tasks ----

  // Starts a task of the service on a thread of its own; nothing once it stops.
  bool Go(std::function<void()> task);
  // The event every task of the service watches.
  const brova::network::Event& Stopping() const { return tasks.stopping(); }

  // ---- Settings (Options) ----

  // The address a session server listens on for its port ("28633", "21488").
  std::string sessionListen(std::string_view port) const;
  brova::Duration sessionIdle() const;
  brova::Duration syncRead() const;
  // The region gate's whitelist text.
  std::string sanctionWhiteText() const;
  // Whether the service starts rounds.
  bool runsRounds() const { return settings_.rounds; }

  // ---- State ----

  // Declared first, destroyed last: the executor of every timer of the layers above.
  TaskGroup tasks;
  const brova::Clock& clock;

  mutable std::mutex syncMu;
  bool syncing = false;  // guarded by syncMu
  // The node's chain; set by the start-up, then never replaced.
  std::unique_ptr<blockchain::BlockChain> chain;
  // The genesis block, remembered at start.
  blockchain::BlockPtr genesis;

  // The round's payload pools, which the row and transaction checks, the roles, the election
  // and the cleaning all read. Guarded by mu: committed payloads by committer, and the best
  // signed payload by signer.
  std::mutex mu;
  std::map<std::string, std::vector<std::shared_ptr<blockchain::Payload>>> committedPool;
  std::map<std::string, std::shared_ptr<FinalizedPayload>> finalizedPool;

  // The network clock: its readings (behind their gtMu) and its estimate.
  NetClock netClock;

  // The node's signer; null on a node without BN256 keys.
  std::shared_ptr<const utils::BlsSign> sign;
  // Sign with the node's key; verify a signature against a DID. Set with the signer.
  std::function<brova::Result<brova::Bytes>(brova::ByteView msg)> sanctionSign;
  std::function<brova::Error(std::string_view did, brova::ByteView msg, brova::ByteView sig)>
      sanctionVerify;
  // The node's DID for the cloud relay and the personal cloud's pairing.
  std::string cloudSelf;

  // The port the UDP manager binds instead of the start-up's (Options::udpPort).
  const std::optional<std::string> udpPort;
  // The messaging layer (envelopes, admission, reception records) over the node view of the
  // chain, and the UDP manager with the layer as its handler. Set once by the start-up's UDP
  // step before any task reads them. Declared in this order so that the manager's workers
  // end before the layer goes.
  std::unique_ptr<net::NodeView> nodeView;
  std::unique_ptr<net::MessageLayer> messages;
  std::shared_ptr<UDPManager> udpManager;

  // The local state database (local.db); the locks of two of its buckets that several
  // features write, "livefull" and "colfail".
  LocalDB local;
  std::mutex liveMu;
  std::mutex colFailMu;
  // Guards the client's own-wallet record, bucket "ownwallet" (own_wallet.h).
  std::mutex ownWalletMu;

  // The remote queries (Options); set by the service's constructor when Options gives none
  // (its default needs the column-query layer); never null afterwards.
  std::shared_ptr<RemoteQueries> remote;
  // The topology (Options); set by the service's constructor when Options gives none (its
  // default needs the sync layer); never null afterwards.
  std::shared_ptr<Topology> topology;
  // The bytes sent and received by message type (Options); never null.
  const std::shared_ptr<net::Traffic> traffic;
  // The features this program does not carry yet (Options); never null.
  const std::shared_ptr<Releases> releases;
  const std::shared_ptr<SocialApps> social;
  // Set by the service's constructor when Options gives none (its default needs the sync
  // layer); never null afterwards.
  std::shared_ptr<ForkJudgement> fork;
  // The same (its default needs the payload layer).
  std::shared_ptr<Evidence> evidence;

 protected:
  explicit ServiceCore(Options& options);
  // The resource and memory lines of height h at the start of a round's Time_2; the round
  // layer writes them. Rounds run only between the end of construction and Stop.
  virtual void resourceLines(uint32_t) {}

  const bool full_;
  // The node's DID, fixed by the constructor's third step.
  std::string did_;
  const std::shared_ptr<const brova::network::ServerIdentity> identity_;

 private:
  struct Settings {
    std::string sessionHost;
    bool sessionAnyPort = false;
    std::optional<brova::Duration> sessionIdle;
    std::optional<brova::Duration> syncRead;
    std::optional<std::string> sanctionWhiteText;
    bool rounds = true;
  };
  const Settings settings_;
};

// Our block at height h (the phone ring's in phone mode); null when none is held.
blockchain::BlockPtr ourBlockAt(ServiceCore& s, uint32_t h);
// Our block at height 1 when it is an active block (the phone ring's in phone mode).
blockchain::BlockPtr ownH1(ServiceCore& s);
// b extends our tip `latest`, or equals our block at its height.
bool onOurChain(ServiceCore& s, const blockchain::BlockPtr& b, const blockchain::BlockPtr& latest);
// Whether a DID is a full server's: its latest row is marked full and has an address.
bool pkFull(ServiceCore& s, const std::string& did);
// A DID's balance and paid-through height: on a node that is not a full server, for its own
// DID, the stored own-wallet record when there is one; else the chain's (zeros without one).
std::pair<int64_t, uint32_t> walletOf(ServiceCore& s, const std::string& id);
// The committer row of a label (the chain's organizer row).
brova::Result<DIDs> committerRow(ServiceCore& s, uint32_t label);
// Whether this node plays row `row` of the worker queue: it stands in some row, and in that one.
bool playsRow(ServiceCore& s, size_t row);
// This node organizes (plays row 2).
bool willOrganize(ServiceCore& s);

}  // namespace service
