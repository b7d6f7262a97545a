#include "service/seams.h"

#include "blockchain/ledger/wallet.h"
#include "blockchain/model/beauty.h"
#include "blockchain/model/genesis.h"
#include "blockchain/registry/registry.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/json.h"
#include "service/base/timing.h"
#include "service/cb_forward.h"
#include "service/cb_intake.h"
#include "service/cell_broadcast.h"
#include "service/centre_rows.h"
#include "service/col_sessions.h"
#include "service/columns.h"
#include "service/fork_store.h"
#include "service/guarded_sync.h"
#include "service/heard_fulls.h"
#include "service/ip_fcfs.h"
#include "service/isolation.h"
#include "service/lap_relay.h"
#include "service/leap.h"
#include "service/mesh_map.h"
#include "service/messaging.h"
#include "service/net/consensus_records.h"
#include "service/node_signed.h"
#include "service/onliners.h"
#include "service/org_pacing.h"
#include "service/organized.h"
#include "service/own_row.h"
#include "service/organizer_hellos.h"
#include "service/organizer_sigs.h"
#include "service/packing.h"
#include "service/pool_cleaning.h"
#include "service/pulses.h"
#include "service/public_addr.h"
#include "service/register_msgs.h"
#include "service/request_table.h"
#include "service/round.h"
#include "service/round_logs.h"
#include "service/row_cache.h"
#include "service/row_admission.h"
#include "service/seed_lists.h"
#include "service/seed_refresh.h"
#include "service/seen_counts.h"
#include "service/service.h"
#include "service/session_servers.h"
#include "service/sig_checks.h"
#include "service/sync_client.h"
#include "service/sync_gate.h"
#include "service/sync_server.h"
#include "service/tx_intake.h"
#include "service/unicast.h"
#include "service/valid_domain.h"
#include "service/verification.h"

namespace service {

brova::Error NotBuilt(std::string_view name) {
  return brova::Errorf("%s: not built in this program yet", name);
}

Seams::Seams() {
  initHandlers = [](Service& s) { return service::initHandlers(s); };
  openUDP = [](Service& s, std::string_view port) { return service::openUDP(s, port); };
  logRows = [](Service& s, const BlockPtr& b) { service::logRows(s, b); };
  // Start-up steps of later parts: until they land there is nothing to start, and that is
  // no failure.
  qrcPass = [](Service&) { return brova::Error(); };

  // A full server is one whose latest row is marked full and has an address.
  pkFull = [](Service& s, const std::string& did) {
    if (!s.chain) return false;
    brova::Result<blockchain::NodePtr> row = blockchain::GetPKById(*s.chain, did);
    return row && *row && (*row)->IsFull && !(*row)->Address.empty();
  };

  // Until fork judgement lands, the beauty order decides a split.
  splitJudge = [](Service&, const BlockPtr& ours, const BlockPtr& theirs) {
    return blockchain::GlobalBetter(*theirs, *ours);
  };
  ownH1 = [](Service& s) { return service::ownH1(s); };
  onOurChain = [](Service& s, const BlockPtr& b, const BlockPtr& tip) {
    return service::onOurChain(s, b, tip);
  };
  // No self-review checkpoint: the target stands.
  syncReviewPoint = [](Service&, uint32_t target) { return HeightFlag{target, true}; };
  // Until the split judgement of syncs lands: the probe lets the target's branch win at the
  // target, a target below the tip is synced from the node like any other, and every block
  // belongs to this life.
  probeSplit = [](Service&, const std::string&, uint32_t target) {
    return SplitProbe{true, target, {}};
  };
  lookDown = [](Service& s, const std::string& node, uint32_t target, std::string_view hint,
                const Blocks&) { return s.seams.syncFromNode(s, node, target, hint); };
  lifeFirstBlock = [](Service&, const BlockPtr&) { return brova::Error(); };

  // A client's reads go to its connectors, which this program does not reach yet.
  callRemote = [](Service&, std::string_view function,
                  std::string_view) -> brova::Result<std::string> {
    return brova::Fail(brova::Errorf(
        "%s: a client reads the chain through its connectors, and this program does not reach "
        "them yet",
        function));
  };
  walletOf = [](Service& s, const std::string& id) -> std::pair<int64_t, uint32_t> {
    if (!s.chain) return {0, 0};
    const blockchain::WalletBalance w = blockchain::WalletOf(*s.chain, id);
    return {w.balance, w.paid};
  };

  // Nothing may be reported as queued that never leaves.
  queueTX = [](Service&, uint64_t, const blockchain::TX&) -> brova::Result<Queued> {
    return brova::Fail(brova::Error::New("the coin transfer queue is not running here"));
  };

  coinStrBal = [](Service&, int64_t balance) { return blockchain::CoinText(balance); };

  // The heard record and the round logs.
  loadHeard = [](Service& s) { s.heard.loadHeard(); };
  noteFate = [](Service& s, std::string_view tag) { service::noteFate(s, tag); };
  logMaj = [](Service& s, const BlockPtr& tip, const BlockPtr& elected, int onTip,
              int otherParent, bool floor) {
    service::logMaj(s, tip, elected, onTip, otherParent, floor);
  };
  logSyncDone = [](Service& s, bool ok, uint32_t from, uint32_t to, bool changed,
                   bool fromCache) { service::logSyncDone(s, ok, from, to, changed, fromCache); };

  // The round's phases: the watchdog and the service's start reach them through startRound.
  startRound = [](Service& s, int64_t from) { service::startRound(s, from); };
  afterHeightSync = [](Service& s) { service::seedRecruit(s); };
  sendComposedFn = [](Service& s) { service::sendComposed(s); };
  // The rival cache, the once-guards and the signature memo (rival_tables.h, once_guards.h,
  // sig_checks.h).
  noteRival = [](Service& s, const std::string& author, const BlockPtr& b, uint32_t tip) {
    return s.rivals.noteRival(author, b, tip);
  };
  noteCached = [](Service& s, const BlockPtr& b, uint32_t tip) { return s.rivals.noteCached(b, tip); };
  rivalsGC = [](Service& s, uint32_t tip) { s.rivals.gc(tip); };
  rivalOf = [](Service& s, const std::string& author) { return s.rivals.rivalOf(author); };
  rivalChain = [](Service& s, const BlockPtr& b, const std::function<BlockPtr(uint32_t)>& reader) {
    return s.rivals.rivalChain(b, reader);
  };
  bestCached = [](Service& s, const BlockPtr& base, uint32_t top) {
    return s.rivals.bestCached(base, top);
  };
  cbNoBodyOnce = [](Service& s, std::string_view from, uint32_t tip) {
    return s.once.cbNoBodyOnce(from, tip);
  };
  verifyOnce = [](Service& s, const BlockPtr& b, uint32_t tip,
                  const std::function<brova::Error()>& check) { return s.once.verifyOnce(b, tip, check); };
  triggerOnce = [](Service& s, int kind, uint32_t h, uint32_t tip) {
    return s.once.triggerOnce(kind, h, tip);
  };
  releaseOnce = [](Service& s, int kind, uint32_t h) { s.once.releaseOnce(kind, h); };
  cbSigOK = [](Service& s, const blockchain::ClockBlock& cb) { return service::cbSigOK(s, cb); };
  verifyFinalized = [](Service& s, const FinalizedPayload& r) { return service::verifyFinalized(s, r); };

  installColSessions(*this);
  colsOf = [](Service& s, const std::string& did) { return connectorsOf(s, did); };
  // Column entries: stamping, the registration groups, the oracle check and draw (columns.h).
  stampColumn = [](Service& s, bool ownerFull, const blockchain::Node* existing, const DIDs& dids,
                   uint32_t newH, uint32_t baseH) {
    return service::stampColumn(s, ownerFull, existing, dids, newH, baseH);
  };
  regGroupCheck = [](Service& s, const blockchain::Payload& p, uint32_t h) {
    return service::regGroupCheck(s, p, h);
  };
  connectorsByOracle = [](Service& s, const blockchain::Node* existing,
                          const blockchain::Node& candidate, uint32_t h) {
    return service::connectorsByOracle(s, existing, candidate, h);
  };
  drawConnector = [](Service& s, const std::string& centre, const DIDs& column, uint32_t h) {
    return service::drawConnector(s, centre, column, h);
  };
  // The mesh map and the seed lists.
  meshApply = [](Service& s, const BlockPtr& b) { service::meshApply(s, b); };
  mappingOf = [](Service& s, const std::string& id) { return service::mappingOf(s, id); };
  validDomain = [](Service&, std::string_view name) { return service::validDomain(name); };
  noteRowForSeeds = [](Service& s) { service::noteRowForSeeds(s); };
  refreshChainSeeds = [](Service& s) { service::refreshChainSeeds(s); };
  noteColumnistSeeds = [](Service& s) { service::noteColumnistSeeds(s); };
  seedPickAvoiding = [](Service& s, const std::set<std::string>& avoid) {
    return service::seedPickAvoiding(s.IsFullServer(), avoid);
  };
  // TCP sessions and unicast.
  startTCP = [](Service& s) { return StartTCPServers(s); };
  sessionListen = [](Service&, std::string_view port) { return std::string(":").append(port); };
  sessionIdle = [](Service&) { return timing::Of(timing::kSessionIdle); };
  sanctionWhiteText = [](Service&) { return std::string(service::sanctionWhiteText); };
  relayFromSession = [](Service& s, const SessionPtr& sess, brova::ByteView frame) {
    return service::relayFromSession(s, sess, frame);
  };
  takeToFrame = [](Service& s, brova::ByteView datagram, const udp_endpoint& from) {
    boost::asio::ip::address ip = from.address();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
      ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    }
    service::takeToFrame(s, datagram, ip.to_string());
  };
  uniSummary = [](Service& s) { service::uniSummary(s); };
  // Block sync: the server side of the session loop and the gate of synced blocks
  // (sync_server.h, sync_gate.h). Until the split handling lands, a block at an occupied
  // height keeps ours.
  serveGetblocks = [](Service& s, const SessionPtr& sess, brova::ByteView frame) {
    return service::serveGetblocks(s, sess, frame);
  };
  serveGetdata = [](Service& s, const SessionPtr& sess, brova::ByteView frame) {
    return service::serveGetdata(s, sess, frame);
  };
  refuseWhileSyncing = [](Service& s, const SessionPtr& sess, std::string_view what) {
    service::refuseWhileSyncing(s, *sess, what);
  };
  sendInventory = [](Service& s, const SessionPtr& sess, brova::ByteView frame) -> brova::Error {
    brova::Result<getBlocksMsg> req = brova::json::Decode<getBlocksMsg>(
        std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
    if (!req) return req.error();
    return service::sendInventory(s, *sess, *req);
  };
  applySyncedBlock = [](Service& s, const BlockPtr& b, const std::string& from) {
    return service::applySyncedBlock(s, b, from);
  };
  applyReal = [](Service& s, const BlockPtr& b, const std::string& from) {
    return service::applyReal(s, b, from);
  };
  noteSyncErr = [](Service& s, std::string_view text) { service::noteSyncErr(s, text); };
  stuckHold = [](Service& s, uint32_t target) { return service::stuckHold(s, target); };
  // Until the split judgement with its cached siblings lands, fork choice's own verdict
  // decides a split met by a sync: the offered block replaces ours only when it is the more
  // beautiful (a server that wrote floor blocks while it was behind takes the network's).
  forkOpen = [](Service& s, const BlockPtr& b, const std::string& from) {
    return service::applyReal(s, b, from);
  };

  // Session messages of features not built in yet are taken and the session goes on.
  serveColq = [](Service&, const SessionPtr&, brova::ByteView) { return brova::Error(); };
  serveFinger = [](Service&, const SessionPtr&, brova::ByteView) { return brova::Error(); };
  answerWhoami = [](Service&, const SessionPtr&, brova::ByteView) { return brova::Error(); };
  handleQRC = [](Service&, const SessionPtr&, brova::ByteView) { return brova::Error(); };
  handleMail = [](Service&, const SessionPtr&, brova::ByteView) { return brova::Error(); };

  // Verification of payloads, signed records and blocks (verification.h).
  handleFinalized = [](Service& s, const FinalizedPayload& r, const std::string& signer) {
    return service::handleFinalized(s, r, signer);
  };
  rejectWhy = [](Service& s, std::string_view reason) { service::rejectWhy(s, reason); };
  stuckWhy = [](Service& s) { return service::stuckWhy(s); };
  committerRow = [](Service& s, uint32_t label) -> brova::Result<DIDs> {
    return blockchain::OrganizerRow(*s.chain, label);
  };
  // Commit and adoption of organized payloads (organized.h).
  commitOrganized = [](Service& s, blockchain::Payload& p, const std::string& committer,
                       const common::Hash& prev) {
    return service::commitOrganized(s, p, committer, prev);
  };
  verifyOrganizer = [](Service& s, const blockchain::Payload& p) {
    return service::verifyOrganizer(s, p);
  };
  orgVerifyFn = [](Service& s, const blockchain::Payload& p) { return verifyPayload(s, p); };
  orgReceive = [](Service& s, const blockchain::Payload& p, const std::string& from) {
    service::orgReceive(s, p, from);
  };
  orgTake = [](Service& s, const std::shared_ptr<blockchain::Payload>& p, bool own,
               const std::string& from) { service::orgTake(s, p, own, from); };
  orgGossip = [](Service& s, uint32_t h, const std::string& from) {
    service::orgGossip(s, h, from);
  };
  orgHeld = [](Service& s, uint32_t label) { return service::orgHeld(s, label); };
  orgLine = [](Service& s, uint32_t h) { return service::orgLine(s, h); };
  noteWon = [](Service& s, const BlockPtr& b) { service::noteWon(s, b); };
  // Admission of node rows and one IP, one DID (row_admission.h, ip_fcfs.h).
  nodeUpdateAllow = [](Service& s, const blockchain::Node* existing, const blockchain::Node& row,
                       uint32_t target) { return service::nodeUpdateAllow(s, existing, &row, target); };
  ipCrossCheck = [](Service& s, uint32_t h) { service::ipCrossCheck(s, h); };
  // Organizer signatures and hellos (organizer_sigs.h, organizer_hellos.h).
  handleDDSig = [](Service& s, const OrganizerSig& r, brova::Time arrival) {
    service::handleDDSig(s, r, arrival);
  };
  heldProofs = [](Service& s, uint32_t h, const DIDs& row) { return service::heldProofs(s, h, row); };
  orgProofs = [](Service& s, uint32_t target) { return service::orgProofs(s, target); };
  addOwnOrgSig = [](Service& s, uint32_t target, const DIDs& row, uint32_t h,
                    const common::Hash& hc) { return service::addOwnOrgSig(s, target, row, h, hc); };
  handleDDHello = [](Service& s, brova::ByteView data) { service::handleDDHello(s, data); };
  helloLine = [](Service& s, uint32_t h) { return service::helloLine(s, h); };
  // Organizer pacing, the onliners and the arrival pulses, and the cell broadcast with the
  // two column questions it asks.
  orgDisseminate = [](Service& s, uint32_t h) { service::orgDisseminate(s, h); };
  noteOnline = [](Service& s, uint32_t h, const std::string& id, uint32_t tip) {
    service::noteOnline(s, h, id, tip);
  };
  notePulse = [](Service& s, uint32_t h, const std::string& signer, brova::Time at,
                 size_t rowLen) { service::notePulse(s, h, signer, at, rowLen); };
  noteCBPulse = [](Service& s, uint32_t h, const std::string& author, brova::Time at) {
    service::noteCBPulse(s, h, author, at);
  };
  handleCellBlock = [](Service& s, brova::ByteView raw, std::string_view ip,
                       const std::string& did, const UDPMessage& envelope) {
    service::handleCellBlock(s, raw, ip, did, envelope);
  };
  sciSummary = [](Service& s, uint32_t h) { service::sciSummary(s, h); };
  listedAt = [](Service&, const blockchain::Node& row, const std::string& id) {
    return service::listedAt(row, id);
  };
  isClientCentre = [](Service& s, const std::string& id) {
    return s.clientCentres.isClientCentre(s, id);
  };

  // The joins between them: the paced sends carry the own frames; proofs a clock block
  // carried enter the pool; a block carried by a DDSIG goes to the cell; the relays draw
  // their targets from the onliners; the message pools are pruned below the tip.
  ownSigFrame = [](Service& s, uint32_t h) -> std::optional<brova::Bytes> {
    auto f = service::organizerSigFrame(s, ourBlockAt(s, h));
    if (!f) return std::nullopt;
    return std::move(f->raw);
  };
  ownHelloFrame = [](Service& s, uint32_t h) -> std::optional<brova::Bytes> {
    auto f = service::organizerHelloFrame(s, ourBlockAt(s, h));
    if (!f) return std::nullopt;
    return std::move(f->raw);
  };
  putProofs = [](Service& s, const std::vector<blockchain::Attend>& proofs) {
    for (const blockchain::Attend& a : proofs) s.orgSigs.put(a.H, a.DID, a.Sig, a.HC);
  };
  cellOffer = [](Service& s, const BlockPtr& b, uint32_t tip) { service::offerCellBlock(s, b, tip); };
  lapTargets = [](Service& s, std::string_view kind, uint32_t h) {
    return service::fwdTargets(s, kind == "ORGANIZED" ? "committer" : "finalizer", h, "");
  };
  // The pool cleaning (pool_cleaning.h).
  cleanMempools = [](Service& s, const BlockPtr& tip) { service::cleanMempools(s, tip); };
  cleanByAge = [](Service& s, uint32_t h) { service::cleanByAge(s, h); };
  cleanWhileSyncing = [](Service& s, const BlockPtr& b) { service::cleanWhileSyncing(s, b); };
  cleanEachHeightAt = [](Service& s, const BlockPtr& b, uint32_t h) {
    service::cleanEachHeightAt(s, b, h);
  };
  cleanWhenStuck = [](Service& s) { service::cleanWhenStuck(s); };

  // Payload packing (packing.h).
  packOrganize = [](Service& s, const BlockPtr& tip) { return service::packOrganize(s, tip); };

  // Transaction intake and the transaction checks of payloads (tx_intake.h).
  handleTX = [](Service& s, const UDPMessage& m) { service::handleTX(s, m); };
  payloadTXs = [](Service& s, const blockchain::Payload& p, uint32_t h) {
    return service::payloadTXs(s, p, h);
  };

  // Clock-block intake, its fork store and the leap (cb_intake.h, fork_store.h, leap.h).
  handleCB = [](Service& s, const std::shared_ptr<blockchain::ClockBlock>& cb, bool again,
                std::string_view ip, const std::string& did) {
    return service::handleCB(s, cb, again, ip, did);
  };
  replayForkCBs = [](Service& s) { service::replayForkCBs(s); };
  goThere = [](Service& s, int step, std::string_view by, brova::Duration cut) {
    return service::goThere(s, step, by, cut);
  };
  cbsOf = [](Service&, const ClockBlocks& cbs, const common::Hash& blockHash) {
    return service::cbsOf(cbs, blockHash);
  };
  // Clock-block forwarding (cb_forward.h).
  passDownCB = [](Service& s, const std::shared_ptr<blockchain::ClockBlock>& cb,
                  std::string_view ip, const std::string& did) { service::passDownCB(s, cb, ip, did); };
  sendCB = [](Service& s, const std::shared_ptr<blockchain::ClockBlock>& cb, std::string_view ip,
              const std::string& did) { return service::sendCB(s, cb, ip, did); };
  // The lap relay and its pacing (lap_relay.h, pace_queue.h).
  lapOwn = [](Service& s, brova::ByteView raw, const std::string& self, const UDPMessage& m) {
    service::lapOwn(s, raw, self, m);
  };
  lapOffer = [](Service& s, brova::ByteView raw, const common::Hash& key,
                std::shared_ptr<const FinalizedPayload> fp, const std::string& signer,
                const UDPMessage& m, std::string_view ip, const std::string& did) {
    service::lapOffer(s, raw, key, std::move(fp), signer, m, ip, did);
  };
  lapReset = [](Service& s, uint32_t latest) { service::lapReset(s, latest); };
  lapT2Began = [](Service& s, uint32_t h) { service::lapT2Began(s, h); };
  lapContestEndOf = [](Service& s, std::string_view type) { service::lapContestEndOf(s, type); };
  lapSummary = [](Service& s) { service::lapSummary(s); };
  lapSend = [](Service& s, const DIDs& picks, brova::ByteView raw, const UDPMessage& m) {
    service::lapSend(s, picks, raw, m);
  };
  lapCountSends = [](Service& s, std::string_view kind, size_t n) {
    service::lapCountSends(s, kind, n);
  };
  // The signed-message counters (seen_counts.h).
  noteSeen = [](Service& s, SeenKind kind, uint32_t h, const std::string& signer, bool taken,
                const common::Hash& hash) { service::noteSeen(s, kind, h, signer, taken, hash); };
  logSeen = [](Service& s, SeenKind kind, std::string_view tag, std::string_view who, uint32_t h,
               std::string_view rows) { service::logSeen(s, kind, tag, who, h, rows); };
  signedIn = [](Service& s, std::string_view why) { service::signedIn(s, why); };
  finalizedInLine = [](Service& s, uint32_t h) { return service::finalizedInLine(s, h); };

  // Block sync: the client and the guarded sync (sync_client.h, guarded_sync.h).
  installSyncClient(*this);
  installGuardedSync(*this);
  // The own row and its cache, registration and the registration messages (row_cache.h,
  // own_row.h, register_msgs.h, public_addr.h).
  ownRow = [](Service& s) { return service::ownRow(s); };
  noteSeenCB = [](Service& s, const std::string& id, uint32_t h) { service::noteSeenCB(s, id, h); };
  handleRegisterMsg = [](Service& s, const UDPMessage& m, std::string_view ip) {
    service::handleRegisterMsg(s, m, ip);
  };
  handleRegisterStaged = [](Service& s, const UDPMessage& m, std::string_view ip) {
    service::handleRegisterStaged(s, m, ip);
  };
  handleUpdateStaged = [](Service& s, const UDPMessage& m, std::string_view ip) {
    service::handleUpdateStaged(s, m, ip);
  };
  roundTripOK = [](Service& s, const std::string& did, std::string_view addr) {
    return service::roundTripOK(s, did, addr);
  };
  clientIPWitnessed = [](Service& s, const blockchain::Node& row, std::string_view addr,
                         std::string_view source) {
    return service::clientIPWitnessed(s, row, addr, source);
  };
  sameIP = [](Service&, std::string_view a, std::string_view b) { return service::sameIP(a, b); };
}

}  // namespace service
