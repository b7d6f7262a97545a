// Seams: every operation of the neighbouring features (round engine, fork judgement, chain
// sync, topology, pay, releases, social apps) and of the later parts of the node service that
// the service calls, as one table of replaceable function values.
//
// Each entry starts as a neutral default: nothing, none, false or empty; an entry that
// answers an error (or a Result) answers "<name>: not built in this program yet", so that
// a missing feature is never reported as a success. A few defaults shape behaviour and are
// set by the table's constructor (seams.cc says which). When a feature lands, its issue
// installs its real operation in the constructor.
//
// Every entry takes the service first. The table belongs to one service: it is given to
// Service::Create (Options::seams), where tests replace entries to record calls, and is only
// read once the service is built. Entries are called from any task, several at once: an
// implementation guards its own state.
//
//   Seams seams;
//   seams.noteAccepted = [&](Service&, const BlockPtr& b) { seen.push_back(b->Head().Height); };
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "api/records.h"
#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "brova/base/format.h"
#include "brova/base/kinds.h"
#include "brova/network/sync.h"
#include "common/hash.h"
#include "service/columns.h"
#include "service/forward.h"

namespace service {

using blockchain::BlockPtr;

// The name of an entry, as a template argument.
template <size_t N>
struct SeamName {
  char text[N]{};
  constexpr SeamName(const char (&s)[N]) {  // NOLINT: implicit from a literal on purpose
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

namespace seam_detail {
template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<brova::Result<T>> : std::true_type {};
}  // namespace seam_detail

// "<name>: not built in this program yet".
brova::Error NotBuilt(std::string_view name);

// One entry: a function value of signature R(Service&, A...) with its neutral default.
template <SeamName Name, class Sig>
class Seam;
template <SeamName Name, class R, class... A>
class Seam<Name, R(A...)> {
 public:
  using Fn = std::function<R(Service&, A...)>;

  Seam() : fn_(Neutral()) {}
  Seam(Fn fn) : fn_(fn ? std::move(fn) : Neutral()) {}  // NOLINT: assignable from a lambda
  Seam& operator=(Fn fn) {
    fn_ = fn ? std::move(fn) : Neutral();
    return *this;
  }

  R operator()(Service& s, A... a) const { return fn_(s, std::forward<A>(a)...); }
  static constexpr std::string_view name() { return Name.view(); }

 private:
  static Fn Neutral() {
    return [](Service&, A...) -> R {
      if constexpr (std::is_same_v<R, brova::Error>) {
        return NotBuilt(Name.view());
      } else if constexpr (seam_detail::IsResult<R>::value) {
        return brova::Fail(NotBuilt(Name.view()));
      } else if constexpr (!std::is_void_v<R>) {
        return R{};
      }
    };
  }

  Fn fn_;
};

// The TURN relay of a full server (topology): offered every datagram first.
class TurnRelay {
 public:
  virtual ~TurnRelay() = default;
  // True when it took the datagram (channel data, a STUN message other than a Binding
  // request); requests are answered through the manager's socket (UDPManager::writeTo).
  virtual bool handle(brova::ByteView datagram, const boost::asio::ip::udp::endpoint& from,
                      UDPManager& manager) = 0;
};

// A node's place in the clock-block mesh (topology).
struct MeshEntry {
  bool IsFull = false;
  std::string Addr;               // a full server's row address, else ""
  std::vector<std::string> Down;  // its connectors, in row order
  std::vector<std::string> Up;    // its centres still current at the tip
};

// A server a column query asks (chain sync): its node ID and address.
struct ColqTarget {
  std::string id;
  std::string addr;
};

// What a later-life sync expects of its first block (fork judgement).
struct LifeExpect {
  uint32_t h = 0;
  int64_t ts = 0;
  bool fresh = false;
};

// The judgement of a split found with a peer over a sync session.
struct SplitProbe {
  bool theirsWins = false;
  std::optional<uint32_t> splitHeight;
  brova::Error err;
};

// A height with a flag: the answers of syncReviewPoint, refusedAwaiting, selfRevAwaiting.
struct HeightFlag {
  uint32_t h = 0;
  bool ok = false;
};

// What the coin transfer queue did with an offered transaction: its queue number, or 0 when
// the balance did not cover it and nothing was queued; and the total queued before it.
struct Queued {
  int32_t id = 0;
  uint64_t before = 0;
};

// The row admission's verdict (nodeUpdateAllow): whether the row may enter at the target
// height, the three change heights it carries, and whether a refusal is hard (a row that is
// not authentic or changes its persona refuses a whole payload; a soft one does not).
struct Admission {
  bool allowed = false;
  uint32_t reg = 0;
  uint32_t addr = 0;
  uint32_t col = 0;
  bool hard = false;
  std::string reason;
};

// Which counter of signed-message sightings: SIGNED or ORGANIZED messages.
enum class SeenKind { kSigned, kCommitted };

using DIDs = std::vector<std::string>;
using Blocks = std::vector<BlockPtr>;
using ClockBlocks = std::vector<std::shared_ptr<blockchain::ClockBlock>>;
using SessionPtr = std::shared_ptr<Session>;
using tcp_socket = boost::asio::ip::tcp::socket;
using udp_endpoint = boost::asio::ip::udp::endpoint;

struct Seams {
  // The defaults that shape behaviour (seams.cc).
  Seams();

  // ---- Later parts of the node service and the round engine ----

  // The heard record of full-server clock blocks, loaded at start.
  Seam<"loadHeard", void()> loadHeard;
  // What runs after a completed height sync (the round engine's recruit step).
  Seam<"afterHeightSync", void()> afterHeightSync;
  // Registers the client request handlers on the service: by default the request table
  // (request_table.h). Client handlers that live with other features are entries below
  // (ListPay, CoinPay, TransferStatus, Release, Own, FingerAdvert, QRC, Social): the table
  // calls them, so a feature that lands only installs its entry.
  Seam<"initHandlers", brova::Error()> initHandlers;
  // Opens the UDP manager on the port ("17939", or "0" for a system-chosen one) with the
  // messaging layer as its handler: by default service/messaging.h.
  Seam<"openUDP", brova::Error(std::string_view port)> openUDP;
  // Starts the TCP session servers of a full server.
  Seam<"startTCP", brova::Error()> startTCP;
  // Starts a round; from is the asking round's epoch, -1 for none.
  Seam<"startRound", void(int64_t from)> startRound;
  // The held organizer attendance proofs of height h from the members of `row`.
  Seam<"heldProofs", std::vector<blockchain::Attend>(uint32_t h, const DIDs& row)> heldProofs;
  // The row line of an appended block: by default the messaging layer's "_ROW_" line.
  Seam<"logRows", void(const BlockPtr& b)> logRows;
  // Whether a DID is a full server's (the network clock's readings).
  Seam<"pkFull", bool(const std::string& did)> pkFull;

  // ---- What the round's phases call of features not built in yet (round.h) ----

  // The lap relay: at Time_1 drops the laps of past heights (the tip height); when Time_2
  // begins drops the ORGANIZED laps up to h; closes the contests of a type ("SIGNED", 20 s
  // after Time_2 began, whatever the round does by then).
  Seam<"lapReset", void(uint32_t latest)> lapReset;
  Seam<"lapT2Began", void(uint32_t h)> lapT2Began;
  Seam<"lapContestEndOf", void(std::string_view type)> lapContestEndOf;
  // The jump to Time_4 at the end of Time_3 on an early clock block (step 3, the reason, the
  // time since it was noted): true when it jumped; by default it did not, and the leap starts.
  Seam<"goThere", bool(int step, std::string_view by, brova::Duration cut)> goThere;
  // Offers the clock blocks kept from forks on the tip again (after every sync).
  Seam<"replayForkCBs", void()> replayForkCBs;
  // Sends this node's composed clock block at the end of Time_3: by default sendComposed.
  Seam<"sendComposedFn", void()> sendComposedFn;

  // ---- Handlers of received envelopes (messaging) ----

  // SIGNED: a signed payload and its signer; true when the round engine took it.
  Seam<"handleFinalized", bool(const FinalizedPayload& fp, const std::string& signer)>
      handleFinalized;
  // DDSIG: an organizer's signature and when it arrived.
  Seam<"handleDDSig", void(const OrganizerSig& sig, brova::Time arrival)> handleDDSig;
  // DDHELLO: the hello's data as it came.
  Seam<"handleDDHello", void(brova::ByteView data)> handleDDHello;
  // CELLBLOCK: the raw envelope with its sender.
  Seam<"handleCellBlock", void(brova::ByteView raw, std::string_view senderIP,
                               const std::string& senderDID, const UDPMessage& envelope)>
      handleCellBlock;
  // REGISTER, REGISTER_STAGED, UPDATE_STAGED with the sender's IP.
  Seam<"handleRegisterMsg", void(const UDPMessage& envelope, std::string_view senderIP)>
      handleRegisterMsg;
  Seam<"handleRegisterStaged", void(const UDPMessage& envelope, std::string_view senderIP)>
      handleRegisterStaged;
  Seam<"handleUpdateStaged", void(const UDPMessage& envelope, std::string_view senderIP)>
      handleUpdateStaged;
  // A new clock block: passed down this node's route and to the centre sessions, then on a
  // full server given to the round engine.
  Seam<"passDownCB", void(const std::shared_ptr<blockchain::ClockBlock>& cb,
                          std::string_view senderIP, const std::string& senderDID)>
      passDownCB;
  Seam<"handleCB", brova::Error(const std::shared_ptr<blockchain::ClockBlock>& cb, bool repeat,
                                std::string_view senderIP, const std::string& senderDID)>
      handleCB;
  // A "TO" relay frame as it arrived over UDP.
  Seam<"takeToFrame", void(brova::ByteView datagram, const boost::asio::ip::udp::endpoint& from)>
      takeToFrame;
  // The lap relay: a SIGNED the round engine took, and this node's own consensus message,
  // which the relay sends.
  Seam<"lapOffer", void(brova::ByteView raw, const common::Hash& key,
                        std::shared_ptr<const FinalizedPayload> fp, const std::string& signer,
                        const UDPMessage& envelope, std::string_view senderIP,
                        const std::string& senderDID)>
      lapOffer;
  Seam<"lapOwn", void(brova::ByteView raw, const std::string& self, const UDPMessage& envelope)>
      lapOwn;
  // The round summary's lines of other features: the lap relay with its pacing line, the
  // cell broadcast at tip height h, the unicast sends.
  Seam<"lapSummary", void()> lapSummary;
  Seam<"sciSummary", void(uint32_t h)> sciSummary;
  Seam<"uniSummary", void()> uniSummary;

  // ---- Round engine and block production ----

  Seam<"noteWon", void(const BlockPtr& b)> noteWon;
  // A node heard at height h (a clock block whose signature checks): registration notes it.
  Seam<"noteSeenCB", void(const std::string& id, uint32_t h)> noteSeenCB;
  Seam<"handleTX", void(const UDPMessage& envelope)> handleTX;
  Seam<"orgReceive", void(const blockchain::Payload& p, const std::string& sender)> orgReceive;
  Seam<"noteOnline", void(uint32_t h, const std::string& id, uint32_t tip)> noteOnline;
  Seam<"orgGossip", void(uint32_t h, const std::string& from)> orgGossip;
  Seam<"orgLine", std::string(uint32_t h)> orgLine;
  Seam<"orgHeld", std::shared_ptr<blockchain::Payload>(uint32_t label)> orgHeld;
  Seam<"commitOrganized", brova::Error(blockchain::Payload& p, const std::string& committer,
                                       const common::Hash& prev)>
      commitOrganized;
  Seam<"orgTake", void(const std::shared_ptr<blockchain::Payload>& p, bool own,
                       const std::string& from)>
      orgTake;
  // The full check of a received payload before it may be adopted: by default verifyPayload.
  Seam<"orgVerifyFn", brova::Error(const blockchain::Payload& p)> orgVerifyFn;
  // The lap relay of one message kind at height h: its gossip targets (the onliners of the
  // kind's role), its send counter, and the send of one envelope to the picks (paced).
  Seam<"lapTargets", DIDs(std::string_view kind, uint32_t h)> lapTargets;
  Seam<"lapCountSends", void(std::string_view kind, size_t n)> lapCountSends;
  Seam<"lapSend", void(const DIDs& picks, brova::ByteView raw, const UDPMessage& envelope)>
      lapSend;
  Seam<"orgDisseminate", void(uint32_t h)> orgDisseminate;
  // Forwards a clock block this node sends or follows, passing over the peer it came from
  // (both empty for its own); the count of receivers.
  Seam<"sendCB", int(const std::shared_ptr<blockchain::ClockBlock>& cb, std::string_view senderIP,
                     const std::string& senderDID)>
      sendCB;
  // The encoded envelopes of this node's own organizer signature (DDSIG) and organizer hello
  // (DDHELLO) for the tip of height h, which the paced sends carry; none when not built.
  Seam<"ownSigFrame", std::optional<brova::Bytes>(uint32_t h)> ownSigFrame;
  Seam<"ownHelloFrame", std::optional<brova::Bytes>(uint32_t h)> ownHelloFrame;
  // The organization an organizer packs for the next label (rows, attributes, transactions,
  // names, replay references and history hashes), as a payload; none when there is nothing.
  Seam<"packOrganize", std::optional<blockchain::Payload>(const BlockPtr& tip)> packOrganize;
  // What packing asks of later features: the kept-record replay's whole payload for the next
  // label on the latest block (none until it lands), and a whole-payload call at the
  // connectors of a node without chain database (fn with its JSON input; the agreed JSON
  // output, "" for none), which fails until the remote calls land.
  Seam<"replayChunkPayload", std::optional<blockchain::Payload>(const BlockPtr& latest)>
      replayChunkPayload;
  Seam<"wholeAtOC", brova::Result<std::string>(std::string_view fn, std::string_view in)>
      wholeAtOC;
  Seam<"verifyOrganizer", brova::Error(const blockchain::Payload& p)> verifyOrganizer;
  // The committer row of a label (by default the chain's OrganizerRow), and the admission of
  // a node row at a target height (by default only the built-in genesis row is admitted).
  Seam<"committerRow", brova::Result<DIDs>(uint32_t label)> committerRow;
  Seam<"nodeUpdateAllow", Admission(const blockchain::Node* existing,
                                    const blockchain::Node& candidate, uint32_t target)>
      nodeUpdateAllow;
  Seam<"payloadTXs", brova::Error(const blockchain::Payload& p, uint32_t h)> payloadTXs;
  Seam<"noteCBPulse", void(uint32_t h, const std::string& author, brova::Time at)> noteCBPulse;
  Seam<"notePulse", void(uint32_t h, const std::string& signer, brova::Time at, size_t rowLen)>
      notePulse;
  // Organizer signatures and hellos: the proofs a clock block carries for the block at
  // `target`, this node's own signature over h added when its turn was missed, the round's
  // hello line, and a block carried by an accepted DDSIG (the cell broadcast notes it and
  // sends it once to the cell).
  Seam<"orgProofs", std::vector<blockchain::Attend>(uint32_t target)> orgProofs;
  Seam<"addOwnOrgSig", bool(uint32_t target, const DIDs& row, uint32_t h, const common::Hash& hc)>
      addOwnOrgSig;
  Seam<"helloLine", std::string(uint32_t h)> helloLine;
  Seam<"cellOffer", void(const BlockPtr& b, uint32_t tip)> cellOffer;

  // ---- Fork judgement and misbehaviour ----

  // At a split: true when theirs should replace ours.
  Seam<"splitJudge", bool(const BlockPtr& ours, const BlockPtr& theirs)> splitJudge;
  // One pass of the stuck-chain cleaner (run every StuckCleanPeriod).
  Seam<"cleanWhenStuck", void()> cleanWhenStuck;
  Seam<"maybeSelfReview", void()> maybeSelfReview;
  Seam<"keptLoad", void()> keptLoad;
  Seam<"keptAnchor", void(const std::function<std::string(uint32_t h)>& hashAt)> keptAnchor;
  Seam<"selfRevLoad", void()> selfRevLoad;
  Seam<"notePopped", void(const BlockPtr& b)> notePopped;
  Seam<"noteAccepted", void(const BlockPtr& b)> noteAccepted;
  Seam<"submitSlashes", void(uint32_t h)> submitSlashes;
  Seam<"cleanEachHeightAt", void(const BlockPtr& b, uint32_t h)> cleanEachHeightAt;
  Seam<"removeUnpullableFile", void()> removeUnpullableFile;
  Seam<"handleRefused", void(brova::ByteView data)> handleRefused;
  Seam<"noteLowerWQ", void(const UDPMessage& envelope)> noteLowerWQ;
  Seam<"noteSeen", void(SeenKind kind, uint32_t h, const std::string& signer, bool taken,
                        const common::Hash& payloadHash)>
      noteSeen;
  Seam<"logSeen", void(SeenKind kind, std::string_view tag, std::string_view word, uint32_t h,
                       std::string_view rows)>
      logSeen;
  Seam<"handleDirectAlarm", void(const blockchain::ClockBlock& cb, const std::string& sender)>
      handleDirectAlarm;
  Seam<"cleanByAge", void(uint32_t h)> cleanByAge;
  Seam<"cleanWhileSyncing", void(const BlockPtr& b)> cleanWhileSyncing;
  Seam<"noteCached", bool(const BlockPtr& b, uint32_t tip)> noteCached;
  Seam<"pushAlarm", void(const blockchain::ClockBlock& alarm)> pushAlarm;
  Seam<"graduate", void(const BlockPtr& tip, const std::shared_ptr<blockchain::Payload>& p)>
      graduate;
  Seam<"rivalsGC", void(uint32_t tip)> rivalsGC;
  Seam<"cleanMempools", void(const BlockPtr& tip)> cleanMempools;
  Seam<"signedIn", void(std::string_view why)> signedIn;
  Seam<"finalizedInLine", std::string(uint32_t h)> finalizedInLine;
  Seam<"verifyFinalized", brova::Error(const FinalizedPayload& record)> verifyFinalized;
  Seam<"refusedAwaiting", HeightFlag(uint32_t tip)> refusedAwaiting;
  Seam<"selfRevAwaiting", HeightFlag(uint32_t tip)> selfRevAwaiting;
  // Our block at height 1 when it is an active block; null otherwise.
  Seam<"ownH1", BlockPtr()> ownH1;
  // The election's "_MAJ_" line: the clock blocks held on the tip and on another parent;
  // floor: none built on the tip (elected is then the floor block, or null for a hold).
  Seam<"logMaj", void(const BlockPtr& tip, const BlockPtr& elected, int onTip, int otherParent,
                      bool floor)>
      logMaj;
  Seam<"cbSigOK", bool(const blockchain::ClockBlock& cb)> cbSigOK;
  // Offers the organizer proofs a clock block carried (checked) to the organizer signature
  // pool; whether the pool held them already does not matter.
  Seam<"putProofs", void(const std::vector<blockchain::Attend>& proofs)> putProofs;
  Seam<"noteRival", bool(const std::string& author, const BlockPtr& b, uint32_t tip)> noteRival;
  Seam<"noteLaterLife", void(const blockchain::ClockBlock& cb, const BlockPtr& tip)>
      noteLaterLife;
  Seam<"noteWinner", bool(const blockchain::ClockBlock& cb, const BlockPtr& tip)> noteWinner;
  // b extends our tip or equals our block at its height.
  Seam<"onOurChain", bool(const BlockPtr& b, const BlockPtr& tip)> onOurChain;
  Seam<"noteFate", void(std::string_view tag)> noteFate;
  Seam<"cbNoBodyOnce", bool(std::string_view senderShort, uint32_t tip)> cbNoBodyOnce;
  // Runs check once per block and remembers its verdict.
  Seam<"verifyOnce", brova::Error(const BlockPtr& b, uint32_t tip,
                                  const std::function<brova::Error()>& check)>
      verifyOnce;
  Seam<"triggerOnce", bool(int kind, uint32_t h, uint32_t tip)> triggerOnce;
  Seam<"releaseOnce", void(int kind, uint32_t h)> releaseOnce;
  Seam<"branchLostNow", bool(const std::string& author, uint32_t h)> branchLostNow;
  Seam<"noteBranchLost", void(const std::string& author, uint32_t h)> noteBranchLost;
  // Lets the self-review cut the chain to its checkpoint first; may lower the target.
  Seam<"syncReviewPoint", HeightFlag(uint32_t target)> syncReviewPoint;
  Seam<"selfRevReset", void(uint32_t h)> selfRevReset;
  Seam<"rivalOf", BlockPtr(const std::string& author)> rivalOf;
  Seam<"rivalChain", Blocks(const BlockPtr& b,
                            const std::function<BlockPtr(uint32_t h)>& reader)>
      rivalChain;
  Seam<"bestCached", Blocks(const BlockPtr& base, uint32_t top)> bestCached;
  Seam<"probeSplit", SplitProbe(const std::string& node, uint32_t target)> probeSplit;
  Seam<"lookDown", brova::Error(const std::string& node, uint32_t target, std::string_view hint,
                                const Blocks& cached)>
      lookDown;
  Seam<"followPreferred", void()> followPreferred;
  Seam<"setLifeWant", void(const std::optional<LifeExpect>& want)> setLifeWant;
  Seam<"logSyncDone", void(bool success, uint32_t from, uint32_t to, bool changed,
                           bool fromCache)>
      logSyncDone;
  Seam<"cbsOf", ClockBlocks(const ClockBlocks& cbs, const common::Hash& blockHash)> cbsOf;
  // Every sync of a full server's chain: toward a node for a target height, with its address
  // as a hint; gap: the target lies above the tip; an expectation of the first block of a
  // later life; winner: toward the author of a winning rival. Returns when it has ended or
  // was not run.
  Seam<"guardedSyncW", void(const std::string& node, uint32_t target, std::string_view hint,
                            bool gap, bool rejoin, const std::optional<LifeExpect>& life,
                            bool winner)>
      guardedSyncW;
  Seam<"handoverTo", void(const std::string& did, uint32_t h)> handoverTo;
  // What the pool cleaning reaches of later features; each does nothing until it lands: the
  // hand-over's retirement at tip height h, the doormat slate's tick, the transfer queue's
  // clean-up, the release self-check of height h, the social apps' caches (written to their
  // files and emptied, and the call signals stamped 60 s or more before netNowNs dropped with
  // the homes left without any), the web fetches' last connector per target, and the sync
  // back-off entries 60 s old or older at `now`.
  Seam<"handoverRetire", void(uint32_t h)> handoverRetire;
  Seam<"slateTick", void(const BlockPtr& tip)> slateTick;
  Seam<"cleanTransfers", void()> cleanTransfers;
  Seam<"selfReleaseCheck", void(uint32_t h)> selfReleaseCheck;
  Seam<"cleanSocialCaches", void(int64_t netNowNs)> cleanSocialCaches;
  Seam<"clearLastCol", void()> clearLastCol;
  Seam<"cleanSyncBackoff", void(brova::Time now)> cleanSyncBackoff;

  // ---- Chain sync and remote queries ----

  Seam<"applySyncedBlock", brova::Error(const BlockPtr& b, const std::string& from)>
      applySyncedBlock;
  Seam<"applyReal", brova::Error(const BlockPtr& b, const std::string& from)> applyReal;
  // A client's reads of the chain through its connectors (the chain handle's RemoteChain).
  Seam<"callRemote", brova::Result<std::string>(std::string_view function,
                                                std::string_view input)>
      callRemote;
  Seam<"fetchBlock", BlockPtr(uint32_t h)> fetchBlock;
  Seam<"fetchPR", std::optional<std::string>(const blockchain::PRQuery& q)> fetchPR;
  Seam<"headerToClients", void(const BlockPtr& b)> headerToClients;
  // A DID's balance and paid-through height.
  Seam<"walletOf", std::pair<int64_t, uint32_t>(const std::string& id)> walletOf;
  Seam<"clientHeight", void(const blockchain::BlockHeader& header)> clientHeight;
  Seam<"takeOCCB", void(brova::ByteView data, std::string_view senderIP,
                        const std::string& senderDID)>
      takeOCCB;
  Seam<"takeOCHdr", void(brova::ByteView data)> takeOCHdr;
  Seam<"serveColq", brova::Error(const SessionPtr& s, brova::ByteView frame)> serveColq;
  Seam<"refuseWhileSyncing", void(const SessionPtr& s, std::string_view request)>
      refuseWhileSyncing;
  Seam<"sendInventory", brova::Error(const SessionPtr& s, brova::ByteView getblocks)>
      sendInventory;
  Seam<"isClientCentre", bool(const std::string& id)> isClientCentre;
  Seam<"occbRaw", std::optional<brova::Bytes>(const blockchain::ClockBlock& cb,
                                              brova::ByteView raw, const std::string& centre)>
      occbRaw;
  Seam<"verifyPayloadAtOC", brova::Error(const blockchain::Payload& p, uint32_t h)>
      verifyPayloadAtOC;
  Seam<"rejectWhy", void(std::string_view reason)> rejectWhy;
  Seam<"stuckWhy", std::string()> stuckWhy;
  Seam<"syncFromCache", brova::Error(const Blocks& blocks)> syncFromCache;
  Seam<"syncFromNode", brova::Error(const std::string& node, uint32_t target,
                                    std::string_view hint)>
      syncFromNode;
  Seam<"noteSyncErr", void(std::string_view text)> noteSyncErr;
  Seam<"stuckHold", bool(uint32_t target)> stuckHold;
  // A synced block at an occupied height that is not ours: the split handling decides; by
  // default fork choice does (applyReal: ErrOursMoreBeautiful when ours stays).
  Seam<"forkOpen", brova::Error(const BlockPtr& b, const std::string& from)> forkOpen;
  // Whether our own check refused this block before.
  Seam<"refusedBefore", bool(const BlockPtr& b)> refusedBefore;
  // A refused synced block that built on our tip: its note as an ugly block, the refusal of
  // its signer's block at h from the source, and the syncs toward its signers.
  Seam<"noteRefusedUgly", void(const BlockPtr& b)> noteRefusedUgly;
  Seam<"noteSignerRefused", void(uint32_t h, const std::string& from)> noteSignerRefused;
  Seam<"syncSigners", void(const BlockPtr& b)> syncSigners;
  // The report of a refused synced block with the reason of the refusal.
  Seam<"reportRefused", void(const BlockPtr& b, std::string_view why)> reportRefused;
  // The alarm a refused synced block sets off (null: none), sent straight to the source.
  Seam<"alarmRefused", std::shared_ptr<blockchain::ClockBlock>(const BlockPtr& b)> alarmRefused;
  Seam<"sendAlarmDirect", void(const std::string& to,
                               const std::shared_ptr<blockchain::ClockBlock>& alarm)>
      sendAlarmDirect;
  // Whether the first block of a later-life sync meets its expectation; by default it does.
  Seam<"lifeFirstBlock", brova::Error(const BlockPtr& b)> lifeFirstBlock;
  // The life a synced block belongs to; -1: a chain forked from ours at height 1 (by default 0).
  Seam<"lifeOf", int(const BlockPtr& b)> lifeOf;
  // How long a sync run waits for one frame; by default the timing table's.
  Seam<"syncRead", brova::Duration()> syncRead;
  // Re-seeds the clock-block mesh after a successful sync; nothing until it lands.
  Seam<"meshSeed", void()> meshSeed;
  // Own row and registration: clears a connector's failure count when it leaves the own
  // column (nothing until the churn checks land); the rotation time of a full own column in
  // Unix seconds, 0 for none (none until the rotation lands).
  Seam<"clearColFail", void(const std::string& id)> clearColFail;
  Seam<"rotationAt", int64_t(const blockchain::Node& row)> rotationAt;

  // ---- Network topology, reachability and relays ----

  Seam<"ownRow", std::shared_ptr<blockchain::Node>()> ownRow;
  // The connectors of a node's current row: by default connectorsOf (columns.h).
  Seam<"colsOf", std::vector<Connector>(const std::string& did)> colsOf;
  Seam<"connectorsByOracle", brova::Error(const blockchain::Node* existing,
                                          const blockchain::Node& candidate, uint32_t h)>
      connectorsByOracle;
  Seam<"cnLoad", void()> cnLoad;
  // The TURN relay of a full server; none until it lands.
  Seam<"newTurn", std::shared_ptr<TurnRelay>()> newTurn;
  Seam<"slateStart", void(uint32_t h)> slateStart;
  Seam<"seedsFromOwnProgram", void()> seedsFromOwnProgram;
  Seam<"ipCrossCheck", void(uint32_t h)> ipCrossCheck;
  // One pass of the column-session task (run every ColSessionPeriod).
  Seam<"maintainColSessions", void()> maintainColSessions;
  // One pass of the regional-list task (every RegionalListPeriod or when woken).
  Seam<"cnFetch", void()> cnFetch;
  Seam<"noteRowForSeeds", void()> noteRowForSeeds;
  Seam<"noteRowChanged", void(const std::string& id)> noteRowChanged;
  Seam<"observedAddr", brova::Result<std::string>()> observedAddr;
  Seam<"goOnline", std::string()> goOnline;
  Seam<"meshApply", void(const BlockPtr& b)> meshApply;
  Seam<"refreshChainSeeds", void()> refreshChainSeeds;
  Seam<"noteColumnistSeeds", void()> noteColumnistSeeds;
  Seam<"logRes", void(uint32_t h)> logRes;
  Seam<"logMem", void(uint32_t h)> logMem;
  // The Binding success response to a STUN Binding request; none for anything else.
  Seam<"stunReply", std::optional<brova::Bytes>(brova::ByteView datagram,
                                                const udp_endpoint& from)>
      stunReply;
  Seam<"noteNet", void(bool out, brova::ByteView message, uint64_t wireBytes)> noteNet;
  Seam<"noteUDPIn", void(brova::ByteView message, bool chunked)> noteUDPIn;
  Seam<"mappingOf", MeshEntry(const std::string& id)> mappingOf;
  Seam<"readSession", void(const std::string& connector, const SessionPtr& s,
                           const std::function<void()>& atEnd)>
      readSession;
  Seam<"relayFromSession", brova::Error(const SessionPtr& s, brova::ByteView frame)>
      relayFromSession;
  // Column and seed sessions: what the maintenance pass and the session reader call of the
  // churn checks, the duplicate-run guard, the region cards, mail, finger and the address
  // probes.
  Seam<"noteConnectorDial", void(const std::string& id, bool ok)> noteConnectorDial;
  Seam<"afterColSessionPass", void(const blockchain::Node& self)> afterColSessionPass;
  Seam<"sendRun", void(const SessionPtr& s)> sendRun;
  Seam<"sendCNCard", void(const SessionPtr& s)> sendCNCard;
  Seam<"takeDup", void(const SessionPtr& s, brova::ByteView frame)> takeDup;
  Seam<"takeMail", void(brova::ByteView frame)> takeMail;
  Seam<"answerAlive", void(const SessionPtr& s, brova::ByteView frame)> answerAlive;
  Seam<"deliverWhoami", void(brova::ByteView frame, const std::string& from)> deliverWhoami;
  Seam<"answerFingerReq", void(const SessionPtr& s, brova::ByteView frame)> answerFingerReq;
  // A seed host drawn from the seed lists, avoiding these; any seed when all are avoided;
  // "" when there is none.
  Seam<"seedPickAvoiding", std::string(const std::set<std::string>& avoid)> seedPickAvoiding;
  Seam<"dropColSession", void(const std::string& did, const SessionPtr& s)> dropColSession;
  Seam<"takeRun", void(const SessionPtr& s, brova::ByteView frame)> takeRun;
  Seam<"takeCNCard", void(const SessionPtr& s, brova::ByteView frame)> takeCNCard;
  Seam<"answerWhoami", brova::Error(const SessionPtr& s, brova::ByteView frame)> answerWhoami;
  Seam<"takeAliveResp", void(brova::ByteView frame)> takeAliveResp;
  // Serves one cloud-relay connection whose "ECR1" has been read; it owns the connection.
  // By default it closes it.
  Seam<"serveCloudRelay", void(tcp_socket conn)> serveCloudRelay;
  Seam<"cnUsable", bool()> cnUsable;
  Seam<"inCN", bool(std::string_view ip)> inCN;
  Seam<"centersOfMe", DIDs()> centersOfMe;
  Seam<"listedAt", HeightFlag(const blockchain::Node& row, const std::string& id)> listedAt;
  Seam<"stampColumn", std::vector<std::string>(bool ownerFull, const blockchain::Node* existing,
                                               const DIDs& dids, uint32_t newH, uint32_t baseH)>
      stampColumn;
  Seam<"regGroupCheck", brova::Error(const blockchain::Payload& p, uint32_t h)> regGroupCheck;
  Seam<"validDomain", bool(std::string_view name)> validDomain;
  Seam<"syncFromColumn", bool(uint32_t target)> syncFromColumn;
  Seam<"rotationDue", bool(const blockchain::Node& row)> rotationDue;
  Seam<"drawConnector", brova::Result<blockchain::Node>(const std::string& centre,
                                                        const DIDs& column, uint32_t h)>
      drawConnector;
  Seam<"roundTripOK", bool(const std::string& did, std::string_view address)> roundTripOK;
  Seam<"clientIPWitnessed", bool(const blockchain::Node& row, std::string_view newAddress,
                                 std::string_view source)>
      clientIPWitnessed;
  Seam<"sameIP", bool(std::string_view a, std::string_view b)> sameIP;
  // The servers a column query asks, in order (chain sync): none until it lands.
  Seam<"colqTargets", std::vector<ColqTarget>()> colqTargets;
  // Submits a changed copy of the own row when `mutate` changes it; `tag` names the check
  // ("churn", "addr", "domain"). Nothing until the own-row upkeep lands.
  Seam<"submitSelfUpdate", void(std::string_view tag,
                                const std::function<bool(blockchain::Node&)>& mutate)>
      submitSelfUpdate;

  // ---- TCP sessions ----

  // The address a session server listens on for its port ("28633", "21488"); by default
  // every interface (":28633").
  Seam<"sessionListen", std::string(std::string_view port)> sessionListen;
  // How long a server-side session may stay silent; by default the timing table's.
  Seam<"sessionIdle", brova::Duration()> sessionIdle;
  // The text of the region gate's whitelist; by default the built-in one.
  Seam<"sanctionWhiteText", std::string()> sanctionWhiteText;
  // Forgets a session's duplicate-run record when the session ends.
  Seam<"forgetRun", void(const SessionPtr& s)> forgetRun;
  // A block request and an inventory request over a session; true ends the session.
  Seam<"serveGetdata", bool(const SessionPtr& s, brova::ByteView frame)> serveGetdata;
  Seam<"serveGetblocks", bool(const SessionPtr& s, brova::ByteView frame)> serveGetblocks;

  // ---- Online evidence and pay ----

  // Offers a transaction to the coin transfer queue, which takes it when the balance covers
  // it and what is queued already. An error: there is no queue to take it (the default,
  // until the transfer queue is built in).
  Seam<"queueTX", brova::Result<Queued>(uint64_t balance, const blockchain::TX& tx)> queueTX;
  Seam<"sendTransfer", void(const BlockPtr& tip)> sendTransfer;
  Seam<"coinStrBal", std::string(int64_t balance)> coinStrBal;
  Seam<"ListPay", brova::Result<std::shared_ptr<api::PayReply>>(api::PayRequest* r)> ListPay;
  Seam<"CoinPay", brova::Result<std::shared_ptr<api::CoinPayReply>>(api::CoinPayRequest* r)>
      CoinPay;
  Seam<"TransferStatus", brova::Result<std::shared_ptr<api::TransferStatusReply>>(
                             api::TransferStatusRequest* r)>
      TransferStatus;
  // The test-payment task; never started until it gets a setting of its own.
  Seam<"expPayLoop", void(const brova::network::Event& stop)> expPayLoop;
  Seam<"paidOnChain", void(const BlockPtr& b)> paidOnChain;
  Seam<"writeLatest", void(const BlockPtr& b)> writeLatest;
  Seam<"logWrite", void(const BlockPtr& b, brova::Time now)> logWrite;
  Seam<"settleEvidence", void(const BlockPtr& b)> settleEvidence;
  Seam<"sendPayClaims", void(const BlockPtr& b)> sendPayClaims;
  Seam<"aubiFirst", void(const blockchain::ClockBlock& cb, std::string_view senderIP,
                         const std::string& senderDID, const common::Hash& envelope)>
      aubiFirst;
  Seam<"aubiDup", void(std::string_view senderIP, const std::string& senderDID,
                       const common::Hash& envelope)>
      aubiDup;
  Seam<"aubiLine", std::string(uint32_t h)> aubiLine;

  // ---- Releases, owner control and invitations ----

  Seam<"Release", brova::Result<std::shared_ptr<api::ReleaseReply>>(api::ReleaseRequest* r)>
      Release;
  Seam<"Own", brova::Result<std::shared_ptr<api::OwnReply>>(api::OwnRequest* r)> Own;
  // One pass of the release task (every ReleasePeriod, on a client also when woken).
  Seam<"releasePass", void()> releasePass;
  // The digest of the release files this node serves; zero for none.
  Seam<"ownRelSum", common::Hash()> ownRelSum;
  // The live connector hosts.
  Seam<"liveOCHosts", std::vector<std::string>()> liveOCHosts;
  Seam<"removeBankLeftovers", void()> removeBankLeftovers;
  // Serves one plain HTTP request for release files whose "GET " has been read; it owns
  // the connection. By default it closes it.
  Seam<"serveRelHTTP", void(tcp_socket conn)> serveRelHTTP;
  Seam<"noteRelease", void(const blockchain::ClockBlock& cb)> noteRelease;
  Seam<"noteRelSum", void(const blockchain::ClockBlock& cb)> noteRelSum;

  // ---- Social and personal apps ----

  Seam<"FingerAdvert", brova::Result<std::shared_ptr<api::AdvertReply>>(api::AdvertRequest* r)>
      FingerAdvert;
  Seam<"QRC", brova::Result<std::shared_ptr<api::QRCReply>>(api::QRCRequest* r)> QRC;
  Seam<"Social", brova::Result<std::shared_ptr<api::SocialReply>>(api::SocialRequest* r)>
      Social;
  // One pass of the QR-card task (every QRCardPeriod); an error is logged "_QRC_ %v".
  Seam<"qrcPass", brova::Error()> qrcPass;
  Seam<"serveFinger", brova::Error(const SessionPtr& s, brova::ByteView frame)> serveFinger;
  Seam<"deliverFingerResp", void(brova::ByteView frame)> deliverFingerResp;
  Seam<"handleQRC", brova::Error(const SessionPtr& s, brova::ByteView frame)> handleQRC;
  Seam<"handleMail", brova::Error(const SessionPtr& s, brova::ByteView frame)> handleMail;
};

}  // namespace service
