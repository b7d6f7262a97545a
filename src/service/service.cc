#include "service/service.h"

#include <csignal>
#include <chrono>
#include <utility>

#include "blockchain/chain/chain_append.h"
#include "blockchain/chain/chain_load.h"
#include "blockchain/handle/registries.h"
#include "blockchain/model/beauty.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/block_read.h"
#include "blockchain/store/phone_ring.h"
#include "blockchain/store/tip.h"
#include "brova/base/bn256_suite.h"
#include "brova/base/hex.h"
#include "brova/log/log.h"
#include "service/base/state_files.h"
#include "service/base/time5.h"
#include "service/base/timing.h"
#include "service/colq/colq_client.h"
#include "service/colq/node_remote_queries.h"
#include "service/messaging.h"
#include "service/payload/exp_pay.h"
#include "service/payload/node_evidence.h"
#include "service/peers/col_sessions.h"
#include "service/peers/program_seeds.h"
#include "service/peers/turn_server.h"
#include "service/round/doormat_slate.h"
#include "service/round/organizer_sigs.h"
#include "service/round/pool_cleaning.h"
#include "service/round/round.h"
#include "service/rows/ip_fcfs.h"
#include "service/session_servers.h"
#include "service/sync/column_rejoin.h"
#include "service/sync/node_fork_judgement.h"
#include "service/views/request_table.h"
#include "service/net/message_layer.h"
#include "service/net/udp_manager.h"
#include "service/core/registries.h"
#include "service/views/request_table.h"
#include "utils/short_form.h"

namespace service {

namespace {

constexpr std::string_view kServiceName = "MorvekService";
// The UDP ports: the network's on a full server, one the system chooses on a client.
constexpr std::string_view kFullUDPPort = "17939";
constexpr std::string_view kClientUDPPort = "0";

bool HasDatabase() { return !blockchain::NoDB.load() && !blockchain::Phone.load(); }

}  // namespace

// ---- Construction ----

brova::Result<std::shared_ptr<Service>> Service::Create(Options options) {
  auto s = std::make_shared<Service>(Private{}, options);
  if (brova::Error err = s->Build()) return brova::Fail(std::move(err));
  return s;
}

brova::Result<std::shared_ptr<brova::Service>> newService(std::shared_ptr<brova::Context> context) {
  Service::Options o;
  o.context = std::move(context);
  o.cnSources = programRegionalSources();
  auto s = Service::Create(std::move(o));
  if (!s) return brova::Fail(s.error());
  return std::shared_ptr<brova::Service>(*s);
}

Service::Service(Private, Options& o) : ColqLayer(o), connectors_(*this) {
  // The program's service (made with the framework's context) reviews its own chain; one
  // built on its own, as tests build theirs, does not.
  if (!fork) fork = std::make_shared<NodeForkJudgement>(*this, o.context != nullptr);
  if (!remote) remote = std::make_shared<NodeRemoteQueries>(*this);
  if (!evidence) {
    evidence = std::make_shared<NodeEvidence>(
        *this, NodeEvidence::Upper{.ownProofs = [this](const std::string& did, uint32_t from,
                                                       uint32_t to) { return ownProofs(*this, did, from, to); },
                                   .told = &cleaning.told});
  }
  if (!topology) topology = std::make_shared<SyncTopology>(*this);
}

Service::~Service() {
  Stop();
  // The UDP workers call into every layer: they end while all of it is still there.
  udpManager.reset();
  messages.reset();
}

brova::Error Service::Build() {
  if (identity_ == nullptr) return brova::Error::New("NewService: no server identity");
  // 1. The heard record of full-server clock blocks.
  heard.loadHeard();
  // 2. The processor, the timers and the pools are made with the record.
  // 3.
  did_ = NodeID();
  selfID.Store(did_);
  timers.timerStarted.store(0);
  // The secure random source serves every draw (utils::Rng): nothing to seed, one line to
  // say so, as the nodes' logs are compared.
  brova::log::Lvlf5("[RNG] pseudo-random source seeded from the secure random source");
  // 4.
  appendedOn_.store(true);
  Every(timing::Of(timing::kStuckCleanPeriod), nullptr, /*firstAfterPeriod=*/true,
        [this] { cleanWhenStuck(*this); });
  // 5.
  removeMailDir();
  // 6.
  rowChangedOn_.store(true);
  // 7.
  BuildSigner();
  // 8.
  cnip.cnLoad();
  if (full_) {
    turnSrv = topology->newTurn();
    if (!turnSrv) turnSrv = newTurn(*this);
  }
  // 9.
  removeStartNotes();
  Every(timing::Of(timing::kReleasePeriod), full_ ? nullptr : &programRegistries().relWake,
        false, [this] { releases->releasePass(); });
  // 10.
  proofViewOn_.store(true);
  // 12. A client keeps no chain database: its reads go to its connectors.
  if (!full_) {
    blockchain::SetDBlessPhone();
    brova::log::Lvlf5("_PHONE_ no ch.db, no pr.db: reads go to the connectors");
  }
  // 13.
  seedsFromOwnProgram(full_);
  releases->removeBankLeftovers();
  fork->removeUnpullableFile();
  // 14, 15.
  LoadChain();
  // 16. Only a node with a chain database keeps popped records and reviews itself.
  if (HasDatabase()) {
    fork->keptLoad();
    fork->keptAnchor([this](uint32_t h) -> std::string {
      blockchain::BlockPtr b = blockchain::Read_Height(*chain, h);
      if (!b) return "";
      return brova::HexEncode(blockchain::BlockHash(b->Head()));
    });
    fork->selfRevLoad();
    popOn_.store(true);
    // The test payments give the owner's coins away: only where the environment asks.
    if (expPayOn()) Go([this] { evidence->expPayLoop(Stopping()); });
  }
  // 17.
  if (blockchain::NoDB.load()) {
    std::unique_lock lock(chain->chainLock);
    chain->WorkerQueue.assign(3, {});
  } else {
    blockchain::WQ_InvariantAtStart(*chain);
  }
  // 18.
  Every(timing::Of(timing::kColSessionPeriod), nullptr, /*firstAfterPeriod=*/true,
        [this] { maintainColSessions(*this); });
  Every(timing::Of(timing::kRegionalListPeriod), &programRegistries().cnWake, false,
        [this] { cnip.refresh(); });
  Every(timing::Of(timing::kQRCardPeriod), nullptr, false, [this] {
    if (brova::Error err = social->qrcPass()) brova::log::Lvlf5("_QRC_ %v", err);
  });
  // 19.
  if (brova::Error err = initHandlers(*this)) {
    brova::log::Lvlf5("Fail to register handlers: %v", err);
    return err;
  }
  // 20.
  if (brova::Error err = openUDP(*this, full_ ? kFullUDPPort : kClientUDPPort)) {
    brova::log::Fatalf("NewService: failed to create UDP manager: %v", err);
  }
  // The review at start may alarm at once: it starts once the alarm can leave.
  if (HasDatabase()) Go([this] { fork->maybeSelfReview(); });
  // 21.
  splitJudgeOn_.store(true);
  // 22.
  if (full_) {
    Start();
  } else {
    brova::log::Lvlf5("client: no sync server — it syncs from, and holds sessions to, full servers");
  }
  // 23.
  if (messages) messages->admission().reset();
  {
    std::lock_guard lock(cbMu);
    CBs.clear();
    goodMBs.clear();
  }
  // 24.
  if (!runsRounds()) return {};
  startRound(*this, -1);
  Go([this] {
    watch.roundWatch(full_, Stopping(),
                     RoundWatch::Round{
                         .tipHeight = [this] { return GetLatestBlockHeight(); },
                         .epoch = [this] { return epochNo.load(); },
                         .startRound = [this](int64_t from) { startRound(*this, from); },
                     });
  });
  return {};
}

void Service::BuildSigner() {
  const auto pub = std::dynamic_pointer_cast<const brova::Bn256G2Point>(
      std::shared_ptr<const brova::Point>(identity_->ServicePublic(kServiceName)));
  const auto priv = std::dynamic_pointer_cast<const brova::Bn256Scalar>(
      std::shared_ptr<const brova::Scalar>(identity_->ServicePrivate(kServiceName)));
  if (pub && priv) {
    sign = std::make_shared<const utils::BlsSign>(brova::Bn256KeyPair{priv, pub});
    sanctionSign = [signer = sign](brova::ByteView msg) { return signer->Sign(msg); };
  } else {
    brova::log::Lvlf2("NewService: the node has no BN256 key pair, so it signs nothing");
  }
  sanctionVerify = [](std::string_view did, brova::ByteView msg, brova::ByteView sig) {
    return utils::VerifyStrofPublic(did, msg, sig);
  };
  cloudSelf = did_;
}

void Service::LoadChain() {
  chain = std::make_unique<blockchain::BlockChain>(*this,
                                                   blockchain::NoDB.load() ? &connectors_ : nullptr);
  brova::Result<blockchain::BlockPtr> latest = blockchain::LoadBlock(*chain);
  if (!latest) brova::log::Fatalf("NewService: loading the chain: %v", latest.error());
  if (*latest) slateStart(*this, (*latest)->Head().Height);
  genesis = blockchain::GetGenesisBlock();

  const blockchain::BlockPtr tip = *latest;
  const uint32_t h = tip ? tip->Head().Height : 0;
  const std::string hash = tip ? blockchain::BlockHash(tip->Head()).String() : "";
  brova::log::Lvlf5("Your local state of the blockchain is at Height_%d, BlockHash_%s", h,
                    utils::Short(hash));
  Go([this, h] { ipCrossCheck(*this, h); });
}

void Service::Every(brova::Duration period, Wake* wake, bool firstAfterPeriod,
                    std::function<void()> pass) {
  Go([this, period, wake, firstAfterPeriod, pass = std::move(pass)] {
    const brova::network::Event& stop = Stopping();
    // A wake-up is looked for in slices, so that the stop event is seen at once too.
    constexpr brova::Duration kSlice = std::chrono::milliseconds(20);
    brova::MonoTime next = clock.Mono() + (firstAfterPeriod ? period : brova::Duration::zero());
    while (!stop.IsSet()) {
      clock.SleepUntil(next, [&](brova::Duration d) {
        if (wake == nullptr) return stop.WaitFor(d);
        return wake->TakeFor(std::min(d, kSlice)) || stop.IsSet();
      });
      if (stop.IsSet()) return;
      pass();
      next = clock.Mono() + period;
    }
  });
}

// ---- Framework operations ----

brova::Result<std::shared_ptr<brova::ProtocolInstance>> Service::NewProtocol(
    const std::shared_ptr<brova::TreeNodeInstance>&, const brova::GenericConfig*) {
  return std::shared_ptr<brova::ProtocolInstance>();
}

brova::Result<brova::ClientReply> Service::ProcessClientRequest(const brova::ClientRequest& request,
                                                                std::string_view path,
                                                                brova::ByteView body) {
  if (LocalOnlyRequest(path, body) && !request.FromLoopback()) {
    brova::log::Lvlf5("_PAY_ %s from %s refused: local only", path, request.RemoteAddr);
    return brova::Fail(brova::Errorf("%s: local only", path));
  }
  return brova::ServiceProcessor::ProcessClientRequest(request, path, body);
}

void Service::Start() {
  if (brova::Error err = StartTCPServers(*this)) {
    brova::log::Lvlf5("Failed to start TCP servers: %v", err);
  }
}

// ---- Tasks ----

void Service::Stop() {
  if (!tasks.Stopped()) brova::log::Lvl3("NewService: stopping the service's tasks");
  tasks.Cancel();
  // The readers of a client's column and seed sessions wait up to a day for a frame: they
  // end when their sessions close. A session dialled from now on finds the tasks stopped
  // and is closed by its dialler.
  std::vector<SessionPtr> held;
  {
    std::lock_guard lock(colSessMu);
    for (const auto& [id, sess] : colSess) held.push_back(sess);
  }
  for (const SessionPtr& sess : held) sess->Close();
  // Its waiters and splices are timers and copies on the pool, not tasks.
  cloudRelay.Stop();
  tasks.Stop();
  // Sessions call into the service too: their servers stop and their tasks end here.
  tcp.Stop();
  // Its workers call into the service; nothing more is taken once it stops.
  if (udpManager) udpManager->Close();
  // Its relay loops write through the manager's socket: they end before the manager goes.
  if (turnSrv) turnSrv->Close();
  // The timers' callbacks call into the service: none runs once these return.
  timers.Close();
  routine.Close();
  paceQ.Close();
}

std::unique_ptr<SignalWatch> Service::StopOnSignals(std::function<void()> then) {
  return std::make_unique<SignalWatch>(
      std::initializer_list<int>{SIGTERM, SIGINT}, [this, then = std::move(then)](int sig) {
        brova::log::Lvlf5("signal %d: stopping the node service", sig);
        Stop();
        if (then) then();
      });
}

// ---- The client's connectors ----

brova::Result<std::string> Service::Connectors::CallRemote(std::string_view function,
                                                           std::string_view input) {
  return s_.remote->callRemote(function, input);
}

blockchain::BlockPtr Service::Connectors::FetchBlock(uint32_t height) {
  return fetchBlock(s_, height);
}

std::optional<std::string> Service::Connectors::FetchPR(const blockchain::PRQuery& query) {
  return s_.remote->fetchPR(query);
}

}  // namespace service
