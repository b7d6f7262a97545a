#include "service/core/service_core.h"

#include "blockchain/ledger/wallet.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/registry.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/block_read.h"
#include "blockchain/store/phone_ring.h"
#include "blockchain/store/tip.h"
#include "brova/base/hex.h"
#include "service/base/helpers.h"
#include "service/base/timing.h"
#include "service/core/own_wallet.h"
#include "service/core/registries.h"
#include "service/net/message_layer.h"
#include "service/net/node_view.h"
#include "service/net/udp_manager.h"

namespace service {

namespace {

constexpr std::string_view kServiceName = "MorvekService";

// The built-in whitelist of DIDs that may connect from inside the region. No device is
// whitelisted in this build: the deployment adds its rows here.
constexpr std::string_view kSanctionWhite =
    "# DIDs of the devices that may open sessions from inside the region, one per line,\n"
    "# as 256 lower-case hexadecimal characters. Lines starting with # are comments.\n";

}  // namespace

ServiceCore::ServiceCore(Options& o)
    : brova::ServiceProcessor(o.context),
      tasks(4),
      clock(*o.clock),
      netClock(clock,
               NetClock::Hooks{
                   .selfID = [] { return selfID.Load(); },
                   .pkFull = [this](const std::string& did) { return pkFull(*this, did); },
                   .resourceLines = [this](uint32_t h) { resourceLines(h); },
               }),
      udpPort(std::move(o.udpPort)),
      local(localDBPath(), clock),
      remote(std::move(o.remote)),
      topology(std::move(o.topology)),
      traffic(o.traffic ? std::move(o.traffic) : std::make_shared<net::Traffic>()),
      releases(o.releases ? std::move(o.releases) : std::make_shared<NoReleases>()),
      social(o.social ? std::move(o.social) : std::make_shared<NoSocial>()),
      fork(std::move(o.fork)),
      evidence(std::move(o.evidence)),
      full_(o.full.value_or(Full.load())),
      identity_(o.identity ? o.identity : (o.context ? o.context->ServerIdentity() : nullptr)),
      settings_{.sessionHost = std::move(o.sessionHost),
                .sessionAnyPort = o.sessionAnyPort,
                .sessionIdle = o.sessionIdle,
                .syncRead = o.syncRead,
                .sanctionWhiteText = std::move(o.sanctionWhiteText),
                .rounds = o.rounds} {}

ServiceCore::~ServiceCore() {
  // The UDP workers call into the service: they end while all of it is still there.
  if (udpManager) udpManager->Close();
  udpManager.reset();
  messages.reset();
}

// ---- Identity ----

std::string ServiceCore::NodeID() const {
  return identity_ ? NetAddr_NodeID(*identity_) : "";
}

std::string ServiceCore::NetAddr_NodeID(const brova::network::ServerIdentity& identity) {
  const std::shared_ptr<brova::Point> pk = identity.ServicePublic(kServiceName);
  return pk ? brova::HexEncode(pk->MarshalBinary()) : "";
}

// ---- The chain ----

blockchain::BlockPtr ServiceCore::Latest() const {
  return chain ? blockchain::GetLatest(*chain) : nullptr;
}

uint32_t ServiceCore::GetLatestBlockHeight() const {
  blockchain::BlockPtr b = Latest();
  return b ? b->Head().Height : 0;
}

common::Hash ServiceCore::tipHash() const {
  blockchain::BlockPtr b = Latest();
  return b ? blockchain::BlockHash(*b) : common::Hash{};
}

bool ServiceCore::isSyncing() const {
  std::lock_guard lock(syncMu);
  return syncing;
}

bool ServiceCore::actsAsWQM() {
  if (!chain) return false;
  return service::actsAsWQM(blockchain::SnapshotWorkerQueue(*chain).rows, did_);
}

// ---- Tasks ----

bool ServiceCore::Go(std::function<void()> task) {
  return tasks.Go([task = std::move(task)](const brova::network::Event&) { task(); });
}

// ---- Settings ----

std::string ServiceCore::sessionListen(std::string_view port) const {
  return settings_.sessionHost + ":" + (settings_.sessionAnyPort ? "0" : std::string(port));
}

brova::Duration ServiceCore::sessionIdle() const {
  return settings_.sessionIdle.value_or(timing::Of(timing::kSessionIdle));
}

brova::Duration ServiceCore::syncRead() const {
  return settings_.syncRead.value_or(timing::Of(timing::kSyncRead));
}

std::string ServiceCore::sanctionWhiteText() const {
  return settings_.sanctionWhiteText.value_or(std::string(kSanctionWhite));
}

// ---- Chain reads ----

blockchain::BlockPtr ourBlockAt(ServiceCore& s, uint32_t h) {
  if (!s.chain) return nullptr;
  return blockchain::Phone.load() ? blockchain::Held(*s.chain, h)
                                  : blockchain::Read_Height(*s.chain, h);
}

blockchain::BlockPtr ownH1(ServiceCore& s) {
  blockchain::BlockPtr b = ourBlockAt(s, 1);
  if (!b || !b->Header || b->Header->Type != 1) return nullptr;
  return b;
}

bool onOurChain(ServiceCore& s, const blockchain::BlockPtr& b, const blockchain::BlockPtr& latest) {
  if (!b || !b->Header || !latest || !latest->Header) return false;
  const uint64_t h = b->Header->Height;
  const uint64_t top = latest->Header->Height;
  if (h == top + 1) return b->Header->PrevHash == blockchain::BlockHash(*latest->Header);
  if (h > top) return false;
  blockchain::BlockPtr ours = ourBlockAt(s, static_cast<uint32_t>(h));
  if (!ours || !ours->Header) return false;
  return blockchain::BlockHash(*ours->Header) == blockchain::BlockHash(*b->Header);
}

bool pkFull(ServiceCore& s, const std::string& did) {
  if (!s.chain) return false;
  brova::Result<blockchain::NodePtr> row = blockchain::GetPKById(*s.chain, did);
  return row && *row && (*row)->IsFull && !(*row)->Address.empty();
}

std::pair<int64_t, uint32_t> walletOf(ServiceCore& s, const std::string& id) {
  if (!s.IsFullServer() && id == s.NodeID()) {
    if (std::optional<OwnWallet> w = storedOwnWallet(s)) return {w->Bal, w->Paid};
  }
  if (!s.chain) return {0, 0};
  const blockchain::WalletBalance w = blockchain::WalletOf(*s.chain, id);
  return {w.balance, w.paid};
}

brova::Result<DIDs> committerRow(ServiceCore& s, uint32_t label) {
  return blockchain::OrganizerRow(*s.chain, label);
}

bool playsRow(ServiceCore& s, size_t row) {
  if (!s.chain) return false;
  const auto queue = blockchain::SnapshotWorkerQueue(*s.chain).rows;
  const std::string self = s.NodeID();
  if (queue.size() <= row || !actsAsWQM(queue, self)) return false;
  for (const blockchain::WorkerPair& m : queue[row]) {
    if (m.PK == self) return true;
  }
  return false;
}

bool willOrganize(ServiceCore& s) { return playsRow(s, 2); }

}  // namespace service
