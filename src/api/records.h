// The request and reply records of the node's client API: what the command-line views, the
// local web UI and the owner's phone send to a node and what its handlers answer.
//
// Each record declares its fields once; the envelope codec numbers them from 1 in that order
// (PageReply's embedded PageRequest keeps fields 1 and 2 in place), writes every field, zero
// values too, and writes a list of numbers packed even when it is empty. Field order and
// kinds are therefore part of the wire format. A request travels to "/MorvekService/" and
// the record's name, the part of its qualified name after "zorvane.".
//
// Records are plain values: a record is safe to read from several tasks at once and to be
// changed by one task that owns it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "brova/base/fields.h"
#include "brova/base/kinds.h"
#include "brova/overlay/roster.h"
#include "common/hash.h"

namespace api {

// An error text field: the failure's message when the handler had one, absent otherwise.
// Absent, it is not written at all, and a reader sees an empty text (TextOf).
using ErrorText = std::optional<std::string>;

// The message of err, or absent for no error (or an empty message). Fill error fields with it.
ErrorText ErrorTextOf(const brova::Error& err);
// The text of an error field: "" when it is absent.
inline std::string_view TextOf(const ErrorText& e) { return e ? std::string_view(*e) : ""; }

// ---- Chain reads ----------------------------------------------------------------------------

struct BlockLatestRequest {
  BROVA_RECORD(BlockLatestRequest, "zorvane.BlockLatestRequest");
};

struct BlockByIDRequest {
  common::Hash Value{};
  BROVA_RECORD(BlockByIDRequest, "zorvane.BlockByIDRequest", BROVA_FIELD(Value));
};

struct BlockByIndexRequest {
  uint32_t Value = 0;
  BROVA_RECORD(BlockByIndexRequest, "zorvane.BlockByIndexRequest", BROVA_FIELD(Value));
};

// Registered only: nothing sends or answers it.
struct GenesisBlockRequest {
  BROVA_RECORD(GenesisBlockRequest, "zorvane.GenesisBlockRequest");
};

struct PageRequest {
  uint32_t Current = 0;
  uint32_t Size = 0;
  BROVA_RECORD(PageRequest, "zorvane.PageRequest", BROVA_FIELD(Current), BROVA_FIELD(Size));
};

struct PageReply {
  api::PageRequest PageRequest;  // the request's values, fields 1 and 2
  uint32_t Total = 0;
  std::vector<blockchain::Block> Blocks;  // newest first
  ErrorText Error;
  BROVA_RECORD(PageReply, "zorvane.PageReply",
               BROVA_FIELD(PageRequest, "", brova::kEmbedded),
               BROVA_FIELD(Total),
               BROVA_FIELD(Blocks),
               BROVA_FIELD(Error, "", brova::kOmitEmpty));
};

struct WorkerQueueRequest {
  uint32_t Height = 0;
  BROVA_RECORD(WorkerQueueRequest, "zorvane.WorkerQueueRequest", BROVA_FIELD(Height));
};

struct WorkerQueueReply {
  std::vector<blockchain::WorkerPair> WorkerElems;  // the row's centre first
  std::vector<std::string> Addrs;  // per member: a full server's address, else ""
  ErrorText Error;
  BROVA_RECORD(WorkerQueueReply, "zorvane.WorkerQueueReply",
               BROVA_FIELD(WorkerElems),
               BROVA_FIELD(Addrs),
               BROVA_FIELD(Error, "", brova::kOmitEmpty));
};

struct LiveWQRequest {
  BROVA_RECORD(LiveWQRequest, "zorvane.LiveWQRequest");
};

struct LiveWQMember {
  uint32_t SlotIndex = 0;
  uint32_t Height = 0;
  bool IsCenter = false;
  std::string PK;
  std::string IPPort;
  BROVA_RECORD(LiveWQMember, "zorvane.LiveWQMember",
               BROVA_FIELD(SlotIndex),
               BROVA_FIELD(Height),
               BROVA_FIELD(IsCenter),
               BROVA_FIELD(PK),
               BROVA_FIELD(IPPort));
};

struct LiveWQReply {
  std::vector<LiveWQMember> Members;
  ErrorText Error;
  BROVA_RECORD(LiveWQReply, "zorvane.LiveWQReply",
               BROVA_FIELD(Members),
               BROVA_FIELD(Error, "", brova::kOmitEmpty));
};

struct ReplayRequest {
  uint32_t H = 0;
  BROVA_RECORD(ReplayRequest, "zorvane.ReplayRequest", BROVA_FIELD(H));
};

struct ReplayRow {
  std::string Role;  // "signers", "organizers" or "dd-ers"
  std::vector<std::string> IDs;
  std::vector<std::string> DD;  // per member "1", "0" or ""
  BROVA_RECORD(ReplayRow, "zorvane.ReplayRow", BROVA_FIELD(Role), BROVA_FIELD(IDs),
               BROVA_FIELD(DD));
};

struct ReplayReply {
  std::string Error;
  std::vector<ReplayRow> Rows;
  BROVA_RECORD(ReplayReply, "zorvane.ReplayReply", BROVA_FIELD(Error), BROVA_FIELD(Rows));
};

// ---- Node, registry and cards ---------------------------------------------------------------

struct MyDataRequest {
  std::string Type;  // "whoami", "myip", "online" or "mydn"
  BROVA_RECORD(MyDataRequest, "zorvane.MyDataRequest", BROVA_FIELD(Type));
};

struct MyDataReply {
  std::string Data;
  BROVA_RECORD(MyDataReply, "zorvane.MyDataReply", BROVA_FIELD(Data));
};

struct NodeIDRequest {
  bool Long = false;
  uint32_t I = 0;
  uint32_t J = 0;
  BROVA_RECORD(NodeIDRequest, "zorvane.NodeIDRequest", BROVA_FIELD(Long), BROVA_FIELD(I),
               BROVA_FIELD(J));
};

struct NodeIDReply {
  std::vector<std::string> Nodes;  // JSON of each registry row
  std::vector<uint64_t> Wallets;
  std::vector<uint64_t> Seen;
  uint64_t Latest = 0;
  std::vector<std::string> OCNodes;
  std::vector<uint64_t> OCSeen;
  BROVA_RECORD(NodeIDReply, "zorvane.NodeIDReply",
               BROVA_FIELD(Nodes),
               BROVA_FIELD(Wallets),
               BROVA_FIELD(Seen),
               BROVA_FIELD(Latest),
               BROVA_FIELD(OCNodes),
               BROVA_FIELD(OCSeen));
};

struct IPRequest {
  std::string IP;  // empty for all
  bool Long = false;
  BROVA_RECORD(IPRequest, "zorvane.IPRequest", BROVA_FIELD(IP), BROVA_FIELD(Long));
};

struct IPReply {
  uint32_t Latest = 0;
  std::vector<std::string> Rows;
  std::vector<int32_t> WQMCounts;
  BROVA_RECORD(IPReply, "zorvane.IPReply", BROVA_FIELD(Latest), BROVA_FIELD(Rows),
               BROVA_FIELD(WQMCounts));
};

struct AdvertRequest {
  std::string Target;  // as typed; empty = the answering node
  uint32_t N = 0;
  std::string Path;  // empty for the advert and status, else one public file
  int64_t Off = 0;
  BROVA_RECORD(AdvertRequest, "zorvane.AdvertRequest", BROVA_FIELD(Target), BROVA_FIELD(N),
               BROVA_FIELD(Path), BROVA_FIELD(Off));
};

struct AdvertReply {
  std::string Target;
  std::string Short;
  std::string Via;
  std::string Name;
  brova::Bytes Data;
  std::vector<std::string> Tried;
  std::string Error;
  std::vector<std::string> Matches;
  bool Registered = false;
  bool IsFull = false;
  bool Online = false;
  std::string OnlineHow;
  int64_t RTTms = 0;
  uint32_t RegHeight = 0;
  std::string Address;
  std::vector<std::string> Connectors;
  std::string WQRole;
  uint32_t LastSeenH = 0;
  uint32_t ChainH = 0;
  uint32_t GenWindow = 0;
  int64_t GenSigned = 0;
  int64_t GenPassive = 0;
  uint32_t GenLastH = 0;
  std::vector<std::string> GenList;
  std::vector<std::string> Names;
  int64_t Size = 0;
  BROVA_RECORD(AdvertReply, "zorvane.AdvertReply",
               BROVA_FIELD(Target),
               BROVA_FIELD(Short),
               BROVA_FIELD(Via),
               BROVA_FIELD(Name),
               BROVA_FIELD(Data),
               BROVA_FIELD(Tried),
               BROVA_FIELD(Error),
               BROVA_FIELD(Matches),
               BROVA_FIELD(Registered),
               BROVA_FIELD(IsFull),
               BROVA_FIELD(Online),
               BROVA_FIELD(OnlineHow),
               BROVA_FIELD(RTTms),
               BROVA_FIELD(RegHeight),
               BROVA_FIELD(Address),
               BROVA_FIELD(Connectors),
               BROVA_FIELD(WQRole),
               BROVA_FIELD(LastSeenH),
               BROVA_FIELD(ChainH),
               BROVA_FIELD(GenWindow),
               BROVA_FIELD(GenSigned),
               BROVA_FIELD(GenPassive),
               BROVA_FIELD(GenLastH),
               BROVA_FIELD(GenList),
               BROVA_FIELD(Names),
               BROVA_FIELD(Size));
};

struct QRCRequest {
  std::string Target;
  BROVA_RECORD(QRCRequest, "zorvane.QRCRequest", BROVA_FIELD(Target));
};

struct QRCReply {
  std::string Card;
  std::string Short;
  int64_t TS = 0;
  int64_t Now = 0;
  bool Online = false;
  std::string Via;
  std::vector<std::string> Tried;
  std::vector<std::string> Matches;
  std::string Error;
  BROVA_RECORD(QRCReply, "zorvane.QRCReply",
               BROVA_FIELD(Card),
               BROVA_FIELD(Short),
               BROVA_FIELD(TS),
               BROVA_FIELD(Now),
               BROVA_FIELD(Online),
               BROVA_FIELD(Via),
               BROVA_FIELD(Tried),
               BROVA_FIELD(Matches),
               BROVA_FIELD(Error));
};

// ---- Wallet, transfers and names ------------------------------------------------------------

struct PayRequest {
  std::string Target;
  int32_t N = 0;
  BROVA_RECORD(PayRequest, "zorvane.PayRequest", BROVA_FIELD(Target), BROVA_FIELD(N));
};

struct PayReply {
  uint32_t Latest = 0;
  std::string PK;
  std::string Short;
  std::string View;
  std::string Error;
  std::vector<std::string> Matches;
  std::vector<std::string> Names;
  BROVA_RECORD(PayReply, "zorvane.PayReply",
               BROVA_FIELD(Latest),
               BROVA_FIELD(PK),
               BROVA_FIELD(Short),
               BROVA_FIELD(View),
               BROVA_FIELD(Error),
               BROVA_FIELD(Matches),
               BROVA_FIELD(Names));
};

struct CoinPayRequest {
  std::string To;
  uint64_t Amount = 0;  // units of 1e-8 coin
  BROVA_RECORD(CoinPayRequest, "zorvane.CoinPayRequest", BROVA_FIELD(To), BROVA_FIELD(Amount));
};

struct CoinPayReply {
  std::string To;
  uint64_t Balance = 0;
  int32_t ID = 0;
  std::string Error;
  std::vector<std::string> Matches;
  int32_t Kept = 0;
  int32_t Cols = 0;
  int32_t Fast = 0;
  BROVA_RECORD(CoinPayReply, "zorvane.CoinPayReply",
               BROVA_FIELD(To),
               BROVA_FIELD(Balance),
               BROVA_FIELD(ID),
               BROVA_FIELD(Error),
               BROVA_FIELD(Matches),
               BROVA_FIELD(Kept),
               BROVA_FIELD(Cols),
               BROVA_FIELD(Fast));
};

struct TransferStatusRequest {
  int32_t ID = 0;
  BROVA_RECORD(TransferStatusRequest, "zorvane.TransferStatusRequest", BROVA_FIELD(ID));
};

struct TransferStatusReply {
  std::string State;
  bool Done = false;
  bool Pushed = false;
  int32_t Kept = 0;
  int32_t Cols = 0;
  int32_t Fast = 0;
  int64_t At = 0;
  BROVA_RECORD(TransferStatusReply, "zorvane.TransferStatusReply",
               BROVA_FIELD(State),
               BROVA_FIELD(Done),
               BROVA_FIELD(Pushed),
               BROVA_FIELD(Kept),
               BROVA_FIELD(Cols),
               BROVA_FIELD(Fast),
               BROVA_FIELD(At));
};

struct NameRequest {
  std::string Op;  // "show", "mine", "register" or "give"
  std::string Name;
  std::string To;
  BROVA_RECORD(NameRequest, "zorvane.NameRequest", BROVA_FIELD(Op), BROVA_FIELD(Name),
               BROVA_FIELD(To));
};

struct NameReply {
  std::string Error;
  std::vector<std::string> Matches;
  std::string Name;
  std::string Owner;
  std::string PK;
  uint32_t H = 0;
  uint64_t Price = 0;
  int32_t ID = 0;
  std::string Code;
  std::vector<std::string> Names;
  BROVA_RECORD(NameReply, "zorvane.NameReply",
               BROVA_FIELD(Error),
               BROVA_FIELD(Matches),
               BROVA_FIELD(Name),
               BROVA_FIELD(Owner),
               BROVA_FIELD(PK),
               BROVA_FIELD(H),
               BROVA_FIELD(Price),
               BROVA_FIELD(ID),
               BROVA_FIELD(Code),
               BROVA_FIELD(Names));
};

// ---- Owner, releases, time and social -------------------------------------------------------

struct OwnRequest {
  std::string Op;
  std::string Server;
  BROVA_RECORD(OwnRequest, "zorvane.OwnRequest", BROVA_FIELD(Op), BROVA_FIELD(Server));
};

struct OwnReply {
  std::string Error;
  std::string Server;
  std::string Ans;
  BROVA_RECORD(OwnReply, "zorvane.OwnReply", BROVA_FIELD(Error), BROVA_FIELD(Server),
               BROVA_FIELD(Ans));
};

struct ReleaseRequest {
  std::string Op;
  BROVA_RECORD(ReleaseRequest, "zorvane.ReleaseRequest", BROVA_FIELD(Op));
};

struct ReleaseReply {
  std::string Error;
  uint32_t V = 0;
  std::vector<std::string> Files;
  std::string Pull;
  bool Busy = false;
  bool Auto = false;
  std::string Prog;
  uint32_t Newer = 0;
  bool Ready = false;
  BROVA_RECORD(ReleaseReply, "zorvane.ReleaseReply",
               BROVA_FIELD(Error),
               BROVA_FIELD(V),
               BROVA_FIELD(Files),
               BROVA_FIELD(Pull),
               BROVA_FIELD(Busy),
               BROVA_FIELD(Auto),
               BROVA_FIELD(Prog),
               BROVA_FIELD(Newer),
               BROVA_FIELD(Ready));
};

struct CNTPRequest {
  BROVA_RECORD(CNTPRequest, "zorvane.CNTPRequest");
};

struct CNTPReply {
  int64_t Ns = 0;  // the node's network time, nanoseconds since 1970
  BROVA_RECORD(CNTPReply, "zorvane.CNTPReply", BROVA_FIELD(Ns));
};

struct SocialRequest {
  std::string Op;
  std::string Data;  // JSON text of the operation's arguments
  BROVA_RECORD(SocialRequest, "zorvane.SocialRequest", BROVA_FIELD(Op), BROVA_FIELD(Data));
};

struct SocialReply {
  std::string Data;
  std::vector<std::string> Matches;
  std::string Error;
  BROVA_RECORD(SocialReply, "zorvane.SocialReply", BROVA_FIELD(Data), BROVA_FIELD(Matches),
               BROVA_FIELD(Error));
};

// ---- Registered framework messages that nothing here sends or answers -----------------------

struct Count {
  BROVA_RECORD(Count, "zorvane.Count");
};

struct CountReply {
  int64_t Count = 0;
  BROVA_RECORD(CountReply, "zorvane.CountReply", BROVA_FIELD(Count));
};

struct Clock {
  std::shared_ptr<brova::Roster> Roster;
  BROVA_RECORD(Clock, "zorvane.Clock", BROVA_FIELD(Roster));
};

struct ClockReply {
  double Time = 0;
  int64_t Children = 0;
  BROVA_RECORD(ClockReply, "zorvane.ClockReply", BROVA_FIELD(Time), BROVA_FIELD(Children));
};

struct Peer {
  std::string Command;
  std::vector<std::string> PeerNodes;
  BROVA_RECORD(Peer, "zorvane.Peer", BROVA_FIELD(Command), BROVA_FIELD(PeerNodes));
};

struct PeerInfo {
  std::string PubKey;
  std::string Address;
  std::string LocalAddr;
  std::string RemoteAddr;
  brova::Time Timestamp{};
  BROVA_RECORD(PeerInfo, "zorvane.PeerInfo",
               BROVA_FIELD(PubKey),
               BROVA_FIELD(Address),
               BROVA_FIELD(LocalAddr),
               BROVA_FIELD(RemoteAddr),
               BROVA_FIELD(Timestamp));
};

// A list of peers, kept in the order Sort gives it.
using PeerInfos = std::vector<PeerInfo>;

// Orders by PubKey, ascending, comparing the texts byte by byte ("B" before "a").
void Sort(PeerInfos& peers);

struct PeerReply {
  PeerInfos Inbound;
  PeerInfos Outbound;
  BROVA_RECORD(PeerReply, "zorvane.PeerReply", BROVA_FIELD(Inbound), BROVA_FIELD(Outbound));
};

// Registers the sixteen records that travel inside the framework's envelopes, in their
// fixed order: Count, CountReply, Clock, ClockReply; Peer, PeerReply; GenesisBlockRequest,
// BlockByIDRequest, BlockByIndexRequest, BlockLatestRequest, MyDataRequest, MyDataReply,
// PageRequest, PageReply, AdvertRequest, AdvertReply. Runs at program start.
void RegisterMessages();

}  // namespace api
