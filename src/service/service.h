// Service: the node service, the one object of a node process on which every feature of the
// node hangs. The framework knows it as "MorvekService" and builds it once (newService); it
// identifies the node by its key, gives the chain handle its listener and loads the chain,
// starts the node's periodic tasks, registers the client handlers (request_table.h), and
// later parts open the UDP manager and the session servers and run the rounds through it (its
// seams table).
//
// Fields are public, as the features that use them are many; each says the lock that guards
// it. Lock order, where two are held: the chain's own locks (writeMu, chainLock) before any
// of the service's; the service's locks are leaves. The chain listener's members run with the
// chain's locks held (chain_listener.h): they only read, note, or start tasks.
//
// Lifetime: built once per process and never stopped by the node. Stop() (tests, SIGTERM)
// sets the one stop event that every task of the service watches, closes the column and seed
// sessions its readers wait on, waits until the tasks have returned, and closes the owners of
// timers (round timers, routine, pacing queue) so that no timer callback runs after it; the
// destructor stops the service.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/handle/chain_listener.h"
#include "blockchain/handle/remote_chain.h"
#include "blockchain/model/records.h"
#include "brova/base/channel.h"
#include "brova/base/clock.h"
#include "brova/base/error.h"
#include "brova/network/server_identity.h"
#include "brova/network/sync.h"
#include "brova/overlay/context.h"
#include "brova/overlay/processor.h"
#include "brova/overlay/server.h"
#include "common/hash.h"
#include "service/base/helpers.h"
#include "service/base/local_db.h"
#include "service/base/net_clock.h"
#include "service/base/round_timers.h"
#include "service/base/round_watch.h"
#include "service/base/routine.h"
#include "service/base/signal_watch.h"
#include "service/base/task_group.h"
#include "service/base/wake.h"
#include "service/cb_forward.h"
#include "service/cell_broadcast.h"
#include "service/centre_rows.h"
#include "service/fork_store.h"
#include "service/forward.h"
#include "service/guarded_sync.h"
#include "service/heard_fulls.h"
#include "service/ip_fcfs.h"
#include "service/isolation.h"
#include "service/mesh_map.h"
#include "service/organized.h"
#include "service/organizer_hellos.h"
#include "service/organizer_sigs.h"
#include "service/own_row.h"
#include "service/lap_relay.h"
#include "service/pace_queue.h"
#include "service/once_guards.h"
#include "service/rival_tables.h"
#include "service/onliners.h"
#include "service/pool_cleaning.h"
#include "service/pulses.h"
#include "service/roles.h"
#include "service/round.h"
#include "service/round_logs.h"
#include "service/row_cache.h"
#include "service/seams.h"
#include "service/seed_refresh.h"
#include "service/self_update.h"
#include "service/seen_counts.h"
#include "service/session_servers.h"
#include "service/sig_memo.h"
#include "service/staged_rows.h"
#include "service/sync_gate.h"
#include "service/tx_intake.h"
#include "service/unicast.h"
#include "utils/bls.h"

namespace service {

// A waiter of an observed-address probe: the node asked, and the channel its answer goes to.
struct WhoamiWaiter {
  std::string from;
  std::shared_ptr<brova::Channel<std::shared_ptr<WhoamiAnswer>>> reply;
};

class Service final : public brova::ServiceProcessor,
                      public blockchain::ChainListener,
                      public brova::TestCloser {
  struct Private {
    explicit Private() = default;
  };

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
    // The operations of the neighbouring features (seams.h).
    Seams seams;
    // The port the UDP manager binds in place of the one the start-up asks for ("0": one
    // the system chooses). Tests set it: full servers side by side cannot all hold 17939.
    std::optional<std::string> udpPort;
  };

  // The constructor's steps, in order (newService). A handler registration that fails is
  // the answered error; a chain that does not load or a UDP manager that cannot be opened
  // stops the process.
  static brova::Result<std::shared_ptr<Service>> Create(Options options);

  Service(Private, Options& options);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- Identity ----

  // The node's DID: the lower-case hex of the "MorvekService" service key of the server
  // identity, or of the server's own key without one.
  std::string NodeID() const;
  // The same rule for another server identity.
  static std::string NetAddr_NodeID(const brova::network::ServerIdentity& identity);
  bool IsFullServer() const { return full_; }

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

  // ---- Rounds: status and starts ----

  bool IsTimerRunning() const { return timers.IsTimerRunning(); }
  int GetCurrentTimerStep() const { return timers.GetCurrentTimerStep(); }
  // The latest block's height; 0 without a chain or a latest block.
  uint32_t GetLatestBlockHeight() const;
  int64_t getCurrentElapsedMs() const { return timers.getCurrentElapsedMs(); }
  std::string GetTimerStatus() const;
  void CheckTimerStatus() const;
  // Starts a round with no epoch.
  void StartNewTimer1() { seams.startRound(*this, -1); }
  // Stops every round timer and marks no round running.
  void StopAllTimers();
  // The length of Time_5 in ms for the chain as it stands.
  int64_t time5Ms();

  // ---- Small service operations ----

  // The syncing flag, read under syncMu.
  bool isSyncing() const;
  // True when the node's DID stands in any row of the worker queue.
  bool actsAsWQM();
  // (Re)arms the sending routine at this node's offset.
  void scheduleRoutine() { routine.scheduleRoutine(did_); }
  // The sending routine: pay claims, transfers, seed lists for the latest block.
  void sendRoutine();
  // Writes the elected block: on a DB-less client makes it the latest block (true); else
  // appends it (and applies it to the mesh map) and answers whether it was appended.
  bool writeBlockToDisk(const blockchain::BlockPtr& block);
  // The per-height clean-up of a block, with no forced height.
  void cleanEachHeight(const blockchain::BlockPtr& block) {
    seams.cleanEachHeightAt(*this, block, 0);
  }
  // The latest block; null before the chain is loaded.
  blockchain::BlockPtr Latest() const;
  // The tip of the sync code: its height (0 without one) and header hash (zero without one).
  uint32_t tipH() const { return GetLatestBlockHeight(); }
  common::Hash tipHash() const;

  // ---- Tasks ----

  // Starts a task of the service on a thread of its own; nothing once it stops.
  bool Go(std::function<void()> task);
  // The event every task of the service watches.
  const brova::network::Event& Stopping() const { return tasks.stopping(); }
  // Sets the stop event and waits for every task of the service; then no task starts.
  void Stop();
  // SIGTERM or SIGINT stops the service, then runs `then` (bring-up closes the server there).
  std::unique_ptr<SignalWatch> StopOnSignals(std::function<void()> then);

  // ---- State (the fields of the node service) ----

  // Declared first, destroyed last: the executor of the timers below.
  TaskGroup tasks;
  const brova::Clock& clock;
  // The operations of the neighbouring features; read-only once the service is built.
  const Seams seams;

  mutable std::mutex syncMu;
  bool syncing = false;  // guarded by syncMu
  // Serialises round starts and phase claims.
  std::mutex timerMu;
  // The node's chain; set by the constructor, then never replaced.
  std::unique_ptr<blockchain::BlockChain> chain;
  // The genesis block, remembered at start.
  blockchain::BlockPtr genesis;

  // The memories of admitted messages and clock blocks, the forward counts and the claim of
  // the round's first clock block are the messaging layer's (messages->admission()).
  std::mutex cbMu;
  ClockBlockList CBs;                          // guarded by cbMu: clock blocks for the coming height
  BlockList goodMBs;                            // guarded by cbMu: candidate blocks of the round
  struct SeenCBn {
    std::mutex mu;
    std::map<std::string, uint32_t> m;  // guarded by mu: node ID -> last clock-block height
  } seenCBn;

  std::mutex mu;
  // guarded by mu: committed payloads by height, and the best signed payload by height.
  std::map<std::string, std::vector<std::shared_ptr<blockchain::Payload>>> committedPool;
  std::map<std::string, std::shared_ptr<FinalizedPayload>> finalizedPool;

  // Verification and the signed-payload pool (verification.h, signed_pool.h).
  // 1 from a round's start until Time_3 begins: SIGNED records are handled only then.
  std::atomic<int32_t> finalizedLight{0};
  // Per label, each signer's record digest, and the signers that forfeited the label.
  struct FinalizedBy {
    std::mutex mu;
    std::map<uint32_t, std::map<std::string, common::Hash>> digest;  // guarded by mu
    std::map<uint32_t, std::set<std::string>> forfeited;             // guarded by mu
  } finalizedBy;
  // The stuck memory (the last refusal reason of a block check, the refusals counted at one
  // height and the hold of the sync guard) and the text of the last failed sync run
  // (sync_gate.h); each guards itself.
  Stuck stuck;
  Stall stall;

  // timer1 ... timer5, timerLeap, timerStarted and step.
  RoundTimers timers;
  std::atomic<int64_t> epochNo{0};
  std::array<std::atomic<int64_t>, 8> phaseEpoch{};
  // The round engine's words: when Time_2 began (Unix ns) and on which tip height, and how
  // long the last Time_5 work took (ns).
  std::atomic<int64_t> t2StartNs{0};
  std::atomic<uint32_t> t2Began{0};
  std::atomic<int64_t> t5Work{0};
  // The running totals of the "_T5_" and "_LEAP_" lines.
  RoundTotals roundTotals;
  // The tip on which Time_3 composed this node's own block (sendComposed takes it).
  struct Composed {
    std::mutex mu;
    blockchain::BlockPtr parent;  // guarded by mu
  } composed;
  // This node's frozen organization (roles.h).
  CommittedAsDDer ddFrozen;
  // The adopted commitles per label and the memo of own commits (organized.h).
  Organized orgs;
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
  // The TURN relay of a full server; null on clients and until it lands.
  std::shared_ptr<TurnRelay> turnSrv;

  std::mutex liveMu;
  std::mutex colFailMu;
  std::mutex colSessMu;
  std::map<std::string, SessionPtr> colSess;        // guarded by colSessMu: connector -> session
  std::map<std::string, std::string> seedSessID;    // guarded by colSessMu: seed -> its DID
  std::map<std::string, brova::Time> seedQuiet;     // guarded by colSessMu: seed -> when silent
  std::mutex centerSessMu;
  std::map<std::string, SessionPtr> centerSess;     // guarded by centerSessMu: client -> session
  std::mutex whoamiMu;
  std::mutex whoamiWaitMu;
  std::map<std::string, WhoamiWaiter> whoamiWait;   // guarded by whoamiWaitMu: nonce -> waiter
  std::mutex candMu;
  std::vector<std::string> candidates;              // guarded by candMu
  std::map<std::string, uint32_t> candAt;           // guarded by candMu: candidate -> height
  std::atomic<uint64_t> colPasses{0};

  // The port the UDP manager binds instead of the start-up's (Options::udpPort).
  const std::optional<std::string> udpPort;
  // The messaging layer (envelopes, admission, reception records) over the node view of the
  // chain, and the UDP manager with the layer as its handler. Set once by the start-up's UDP
  // step (openUDP, messaging.h) before any task reads them; null when that step is replaced.
  // Declared in this order so that the manager's workers end before the layer goes.
  std::unique_ptr<net::NodeView> nodeView;
  std::unique_ptr<net::MessageLayer> messages;
  std::shared_ptr<UDPManager> udpManager;
  std::atomic<int64_t> lastSelfSubmitAt{0};
  std::string socialHome;

  // The session servers of a full server (stopped with the service), and the unicast
  // statistics.
  SessionServers tcp;
  UniStats uni;

  // The local state database (local.db), the sending routine and the round watchdog.
  LocalDB local;
  Routine routine;
  RoundWatch watch;

  // The mesh map (mesh_map.h) and the state of the seed appends (seed_refresh.h); each
  // guards itself.
  MeshMap mesh;
  SeedRefresh seedRefresh;
  // The heard record with the isolation rule, the early clock-block record, and the fates
  // and the sync start of the round logs (isolation.h, round_logs.h).
  HeardRecord heard{clock, heardPath()};
  EarlyCB earlyCB{clock};
  RoundLogs roundLogs{clock};
  // The organizer signatures' pool with its statistics, and the hello counts
  // (organizer_sigs.h, organizer_hellos.h); each guards itself.
  OrganizerSigs orgSigs;
  HelloStats hellos;
  // The rival cache, the once-guards and the signature memo; each guards itself.
  RivalCache rivals;
  OnceGuards once;
  SigMemo sigMemo;
  // The organizers seen online by height, the arrival pulses of organizer signatures and
  // clock blocks, the cell broadcast's claims and counters, and the client-centre answers
  // (onliners.h, pulses.h, cell_broadcast.h, centre_rows.h); each guards itself.
  Onliners onliners;
  Pulses pulses;
  CellBroadcast cells;
  ClientCentres clientCentres;
  // The pending transactions and the staged rows of an organizer, the logged IP refusals and
  // the cleaning's own words (tx_intake.h, staged_rows.h, ip_fcfs.h, pool_cleaning.h); each
  // guards itself.
  PendingTXs pendingTX;
  StagedRows pendingPK;
  IPRefusals ipFCFSRefused;
  CleaningState cleaning;
  // The clock-block route for the tip, the signed-message counters of SIGNED and ORGANIZED
  // and the SIGNED handler's outcomes (cb_forward.h, seen_counts.h); each guards itself.
  RouteCache cbRoute;
  SeenCount signedN;
  SeenCount committedN;
  SignedInStats signedInStats;
  // The lap contest relay and the pacing queue of relayed sends (lap_relay.h,
  // pace_queue.h); each guards itself.
  Laps laps;
  PaceQueue paceQ{tasks.executor(), clock,
                  [this](const std::string& dst, brova::ByteView raw, const UDPMessage& m) {
                    unicast(*this, dst, raw, m);
                  },
                  [this](std::string_view type) { return lapSendOpen(*this, type); }};
  // The clock-block intake's fork store with its "_FORK_" lines, and the full servers heard
  // ahead (fork_store.h, heard_fulls.h); each guards itself.
  ForkState forks;
  HeardFulls heardFulls;
  // The guarded sync's back-off table, busy claim and running target (guarded_sync.h); it
  // guards itself.
  SyncGuard syncGuard;
  // The own-row cache, the registration fill and the own-row update (row_cache.h, own_row.h,
  // self_update.h); each guards itself.
  OwnRowCache ownRowCache;
  OwnRowState ownRowState;
  SelfUpdate selfUpdate;

 private:
  // Reads the chain for a client through the seams (callRemote, fetchBlock, fetchPR).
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
  void RemoveStartFiles();
  void LoadChain();
  // A task that runs `pass` every `period` until the service stops; with a wake-up also
  // when woken. The first pass runs at once unless `firstAfterPeriod`.
  void Every(brova::Duration period, Wake* wake, bool firstAfterPeriod,
             std::function<void()> pass);

  const bool full_;
  // The node's DID, fixed by the constructor's third step.
  std::string did_;
  const std::shared_ptr<const brova::network::ServerIdentity> identity_;
  Connectors connectors_;
  // The chain hooks installed so far, by the constructor's steps.
  std::atomic<bool> appendedOn_{false};
  std::atomic<bool> rowChangedOn_{false};
  std::atomic<bool> proofViewOn_{false};
  std::atomic<bool> popOn_{false};
  std::atomic<bool> splitJudgeOn_{false};
};

// The framework's constructor of the service: Create with the context, the package flag Full
// and the default seams.
brova::Result<std::shared_ptr<brova::Service>> newService(std::shared_ptr<brova::Context> context);

// Our block at height h (the phone ring's in phone mode); null when none is held.
blockchain::BlockPtr ourBlockAt(Service& s, uint32_t h);
// Our block at height 1 when it is an active block (the phone ring's in phone mode).
blockchain::BlockPtr ownH1(Service& s);
// b extends our tip `latest`, or equals our block at its height.
bool onOurChain(Service& s, const blockchain::BlockPtr& b, const blockchain::BlockPtr& latest);

}  // namespace service
