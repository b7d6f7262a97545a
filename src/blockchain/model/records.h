// The records of the chain: blocks, headers, payloads, node rows, transactions, attendance
// proofs, replay labels, clock blocks and their small companions.
//
// Each record declares its fields once; the envelope and JSON codecs, deep copy and equality
// all follow that declaration, so field order and JSON keys below are part of the wire
// format and must not be rearranged.
//
// Blocks and clock blocks hold their header, payload and carried block by shared_ptr, like
// the references they are on the wire (absent payload = passive block). A plain C++ copy of
// such a record therefore shares those parts; Copy() below makes the owned copy that the
// chain hands out.
//
// Thread safety: records are plain values with no locks; a record shared between tasks (a
// tip block) must not be changed. RegisterChainMessages runs once, whoever calls it first.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brova/base/error.h"
#include "brova/base/fields.h"
#include "brova/base/kinds.h"
#include "common/hash.h"

namespace blockchain {

using brova::Bytes;
using brova::ByteView;

// The code of a payload row. Codes other than the two named ones can arrive and are kept.
enum class Attr : uint32_t {
  REGISTRATION = 1,  // a new row
  UPDATE = 2,        // a changed row
};

// "REGISTRATION", "UPDATE" or "Attr(%d)".
std::string AttrString(Attr a);

// The header of a block; its hash is the block's identity.
struct BlockHeader {
  uint32_t Type = 0;  // 1 = active (carries a payload), 0 = passive
  uint32_t Height = 0;
  int64_t Timestamp = 0;  // Unix nanoseconds for produced blocks; 0 for genesis
  common::Hash PrevHash{};
  std::string NodeID;       // the author whose signature the block carries
  std::string CommitterID;  // copied from the payload
  common::Hash PKRoot{};
  common::Hash FoundersRoot{};
  common::Hash TXRoot{};
  common::Hash NameRoot{};

  BROVA_RECORD(BlockHeader, "blockchain.BlockHeader",
               BROVA_FIELD(Type, "type"),
               BROVA_FIELD(Height, "height"),
               BROVA_FIELD(Timestamp, "timestamp"),
               BROVA_FIELD(PrevHash, "prev_hash"),
               BROVA_FIELD(NodeID, "node_id"),
               BROVA_FIELD(CommitterID, "compiler"),
               BROVA_FIELD(PKRoot, "pk_root"),
               BROVA_FIELD(FoundersRoot, "founders_root"),
               BROVA_FIELD(TXRoot, "tx_root"),
               BROVA_FIELD(NameRoot, "name_root"));

  bool IsActive() const { return Type == 1; }
  bool IsPassive() const { return !IsActive(); }
  friend bool operator==(const BlockHeader&, const BlockHeader&) = default;
};

// A run of heights that an online connector served, both ends inclusive.
struct CellRun {
  std::string OC;
  uint32_t Start = 0;
  uint32_t End = 0;

  BROVA_RECORD(CellRun, "blockchain.CellRun",
               BROVA_FIELD(OC),
               BROVA_FIELD(Start),
               BROVA_FIELD(End));
};

// One connector's co-signature of the chain's block at a height, kept by the centre it served.
struct Evidence {
  std::string OC;
  common::Hash Hash{};  // the header hash co-signed
  Bytes Sig;

  BROVA_RECORD(Evidence, "blockchain.Evidence",
               BROVA_FIELD(OC, "oc"),
               BROVA_FIELD(Hash, "hash"),
               BROVA_FIELD(Sig, "sig"));
};

// An organizer's signed attendance for a height.
struct Attend {
  std::string DID;
  uint32_t H = 0;
  common::Hash HC{};  // commitment to the organizer row of that height
  Bytes Sig;          // BLS signature over DDMessage(H, HC)

  BROVA_RECORD(Attend, "blockchain.Attend",
               BROVA_FIELD(DID, "did"),
               BROVA_FIELD(H, "h"),
               BROVA_FIELD(HC, "hc"),
               BROVA_FIELD(Sig, "sig"));
};

// A transaction: transfer, paycheck, slash or name transaction. It has no JSON keys of its
// own: peers see the field names.
struct TX {
  std::string From;  // payer's DID or name; empty for a paycheck
  std::string To;
  uint64_t Balance = 0;  // units of 10^-8 coin
  std::string Name;      // set for a name transaction
  std::vector<CellRun> Runs;
  Bytes OCSig;  // connectors' aggregate signature over the runs' cell messages
  std::vector<Attend> Att;
  Bytes Signature;  // the sender's signature over BlockHash(tx)
  Bytes Slash;      // a slash: the JSON text of the offending clock block
  std::string SlashOf;

  BROVA_RECORD(TX, "blockchain.TX",
               BROVA_FIELD(From),
               BROVA_FIELD(To),
               BROVA_FIELD(Balance),
               BROVA_FIELD(Name),
               BROVA_FIELD(Runs),
               BROVA_FIELD(OCSig),
               BROVA_FIELD(Att),
               BROVA_FIELD(Signature),
               BROVA_FIELD(Slash),
               BROVA_FIELD(SlashOf));
};

// The party that signs a transaction: From, or To when From is empty.
const std::string& TXSigner(const TX& tx);

// The party that requests a transaction as of a payload's height: the signer, resolved from
// a registered name to its owner. The resolution reads the registry and the name history,
// which lie above the model, so the ordering rules take it as a parameter: the ledger gives
// the real one (ledger/payload_order.h); AsWritten keeps the party as written.
using RequesterFn = std::function<std::string(uint32_t h, const TX& tx)>;

// TXSigner, whatever the height: the order of payloads whose parties are all DIDs.
std::string AsWritten(uint32_t h, const TX& tx);

// A node's row in the registry.
struct Node {
  std::string ID;  // the node's DID
  common::Hash Hash{};
  bool IsFull = false;
  std::string Address;  // a full server's dial address; empty for clients
  // Absent and empty differ in JSON (null vs []); Copy() makes it present.
  std::optional<std::vector<std::string>> Connectors;
  std::vector<std::string> Centers;
  uint32_t RegHeight = 0;
  uint32_t AddrHeight = 0;
  uint32_t ConnectorsHeight = 0;
  Bytes Signature;  // the owner's signature over Hash
  std::vector<std::string> Names;
  uint32_t NamesHeight = 0;
  std::string Domain;

  BROVA_RECORD(Node, "blockchain.Node",
               BROVA_FIELD(ID, "id"),
               BROVA_FIELD(Hash, "hash"),
               BROVA_FIELD(IsFull, "isfull"),
               BROVA_FIELD(Address, "address"),
               BROVA_FIELD(Connectors, "connectors"),
               BROVA_FIELD(Centers, "centers", brova::kOmitEmpty),
               BROVA_FIELD(RegHeight, "height"),
               BROVA_FIELD(AddrHeight, "addr_height"),
               BROVA_FIELD(ConnectorsHeight, "connectors_height"),
               BROVA_FIELD(Signature, "signature"),
               BROVA_FIELD(Names, "names", brova::kOmitEmpty),
               BROVA_FIELD(NamesHeight, "names_height", brova::kOmitEmpty),
               BROVA_FIELD(Domain, "domain", brova::kOmitEmpty));

  // Address for a full server's row, else "".
  std::string UDPAddr() const { return IsFull ? Address : std::string(); }
  // The row's JSON text.
  std::string Format() const;
};

// A new row from its JSON text; the reader's error is passed back unchanged.
brova::Result<Node> NodeDeformat(std::string_view text);

// Where a replayed item first landed.
struct ReplayPos {
  uint32_t FromH = 0;  // height of the block the item came from
  uint32_t Ord = 0;    // its position in that block
  common::Hash Hash{};

  BROVA_RECORD(ReplayPos, "blockchain.ReplayPos",
               BROVA_FIELD(FromH, "from_h"),
               BROVA_FIELD(Ord, "ord"),
               BROVA_FIELD(Hash, "hash"));
};

// The kinds of items a replay label (and a payload slot) can name.
inline constexpr uint32_t kReplayRow = 0;
inline constexpr uint32_t kReplayTX = 1;
inline constexpr uint32_t kReplayName = 2;

// A label of an item re-carried from a block that a fork switch removed.
struct ReplayRef {
  uint32_t Kind = 0;   // kReplayRow, kReplayTX or kReplayName
  uint32_t Index = 0;  // position in this payload's section of that kind
  ReplayPos Pos;

  BROVA_RECORD(ReplayRef, "blockchain.ReplayRef",
               BROVA_FIELD(Kind, "kind"),
               BROVA_FIELD(Index, "i"),
               BROVA_FIELD(Pos, "", brova::kEmbedded));
};

// What an active block carries.
struct Payload {
  uint32_t Height = 0;  // the payload's label: one below the block that carries it
  std::vector<Node> Nodes;
  std::vector<Attr> Attrs;  // one code per row, same positions as Nodes
  common::Hash Hash{};      // PayloadHash of the payload
  std::vector<TX> TXs;
  std::vector<TX> Names;
  std::string CommitterID;
  Bytes CommitterSig;     // over OrgDigest
  int64_t Timestamp = 0;  // the committer's stamp; part of OrgDigest
  std::vector<std::string> Founders;  // only in the genesis payload
  std::vector<ReplayRef> Replay;
  std::map<uint32_t, common::Hash> Hist;  // source height -> hash of that block

  BROVA_RECORD(Payload, "blockchain.Payload",
               BROVA_FIELD(Height, "height"),
               BROVA_FIELD(Nodes, "nodes"),
               BROVA_FIELD(Attrs, "attrs"),
               BROVA_FIELD(Hash, "hash"),
               BROVA_FIELD(TXs, "txs", brova::kOmitEmpty),
               BROVA_FIELD(Names, "names", brova::kOmitEmpty),
               BROVA_FIELD(CommitterID, "organizer", brova::kOmitEmpty),
               BROVA_FIELD(CommitterSig, "compiler_sig", brova::kOmitEmpty),
               BROVA_FIELD(Timestamp, "commitle_ts", brova::kOmitEmpty),
               BROVA_FIELD(Founders, "founders", brova::kOmitEmpty),
               BROVA_FIELD(Replay, "replay", brova::kOmitEmpty),
               BROVA_FIELD(Hist, "hist", brova::kOmitEmpty));
};

// Attrs[i] when i is a valid index of the codes, else 0 (also for an absent payload).
Attr AttrOf(const Payload* p, int64_t i);

// A block: the header, the author's signature over the header hash, and the payload of an
// active block.
struct Block {
  std::shared_ptr<BlockHeader> Header = std::make_shared<BlockHeader>();
  // Absent for a passive block (JSON null); the genesis block carries one zero byte.
  std::optional<Bytes> Signature;
  std::shared_ptr<blockchain::Payload> Payload;

  BROVA_RECORD(Block, "blockchain.Block",
               BROVA_FIELD(Header, "", brova::kEmbedded),
               BROVA_FIELD(Signature, "signature"),
               BROVA_FIELD(Payload, "payload"));

  // The header, or a zero header when it is absent.
  const BlockHeader& Head() const;
  bool IsActive() const { return Head().IsActive(); }
  bool IsPassive() const { return !IsActive(); }
  // True exactly when `other` is present and has the same header hash.
  bool Cmp(const Block* other) const;
  // AllTXs of the payload; empty without one. The pointers live as long as the payload.
  std::vector<const TX*> PayloadTXs(const RequesterFn& requester) const;
  // String(this) with the parties as written.
  std::string String() const;
};

// A block as the chain hands it out: shared, and never changed once it is the tip.
using BlockPtr = std::shared_ptr<Block>;

// "PKs:%d, TXs:%d, NMs:%d" for the payload's rows, transactions and name transactions (all
// zero without block or payload).
std::string Counts(const Block* b);
// The multi-line text form and the one-line form of a block ("<nil>" for none). The text
// form lists the transactions in AllTXs order, by `requester`.
std::string String(const Block* b, const RequesterFn& requester = AsWritten);
std::string ShortString(const Block* b);

// One member of a worker-queue row.
struct WorkerPair {
  std::string PK;

  BROVA_RECORD(WorkerPair, "blockchain.WorkerPair", BROVA_FIELD(PK, "pk"));
};

// A full server's announcement of its candidate block for a height.
struct ClockBlockHeader {
  std::string NodeID;
  std::string Address;
  uint32_t Height = 0;
  common::Hash NewBlockHash{};
  int64_t Timestamp = 0;
  bool IsFull = false;
  uint32_t Version = 0;
  common::Hash RelSum{};  // the release sum a founder vouches for; zero for everybody else
  // Organizer attendance proofs of the height before the announced one. An absent entry can
  // arrive from the wire; such a clock block has no hash (see BlockHash).
  std::vector<std::optional<Attend>> OrgSigs;

  BROVA_RECORD(ClockBlockHeader, "blockchain.ClockBlockHeader",
               BROVA_FIELD(NodeID, "node_id"),
               BROVA_FIELD(Address, "address"),
               BROVA_FIELD(Height, "height"),
               BROVA_FIELD(NewBlockHash, "new_block_hash"),
               BROVA_FIELD(Timestamp, "timestamp"),
               BROVA_FIELD(IsFull, "IsFull"),
               BROVA_FIELD(Version, "version"),
               BROVA_FIELD(RelSum, "rel_sum"),
               BROVA_FIELD(OrgSigs, "org_sigs", brova::kOmitEmpty));
};

// Counts the sender fills in, outside the hash.
struct CBCounts {
  int64_t OrgSigs = 0;
  int64_t PKs = 0;
  int64_t TXs = 0;
  int64_t NMs = 0;

  BROVA_RECORD(CBCounts, "blockchain.CBCounts",
               BROVA_FIELD(OrgSigs, "org_sigs"),
               BROVA_FIELD(PKs, "pks"),
               BROVA_FIELD(TXs, "txs"),
               BROVA_FIELD(NMs, "nms"));
};

struct ClockBlock {
  std::shared_ptr<ClockBlockHeader> Header = std::make_shared<ClockBlockHeader>();
  Bytes Signature;  // over BlockHash of the clock block
  std::shared_ptr<Block> NewBlock;
  Bytes Raw;  // the bytes it was received in, kept to pass it on unchanged; never JSON
  CBCounts Counts;

  BROVA_RECORD(ClockBlock, "blockchain.ClockBlock",
               BROVA_FIELD(Header, "", brova::kEmbedded),
               BROVA_FIELD(Signature, "Signature"),
               BROVA_FIELD(NewBlock, "new_block"),
               BROVA_FIELD(Raw, "", brova::kNoJSON),
               BROVA_FIELD(Counts, "counts"));

  std::string String() const;
};

std::string String(const ClockBlock* cb);
std::string ShortString(const ClockBlock* cb);

// A domain-name record waiting in the pending pool.
struct DN {
  std::string Name;
  std::string Key;
  std::string NodeID;  // the submitting DID
  int64_t Timestamp = 0;
  Bytes Signature;

  BROVA_RECORD(DN, "blockchain.DN",
               BROVA_FIELD(Name),
               BROVA_FIELD(Key),
               BROVA_FIELD(NodeID),
               BROVA_FIELD(Timestamp),
               BROVA_FIELD(Signature));
};

struct DNHashValue {
  blockchain::DN DN;
  uint32_t Height = 0;
  bool State = false;

  BROVA_RECORD(DNHashValue, "blockchain.DNHashValue",
               BROVA_FIELD(DN, "", brova::kEmbedded),
               BROVA_FIELD(Height),
               BROVA_FIELD(State));
};

// Only its hash-stream form is used.
struct SignaturePair {
  std::string NodeID;
  Bytes Signature;

  BROVA_RECORD(SignaturePair, "blockchain.SignaturePair",
               BROVA_FIELD(NodeID),
               BROVA_FIELD(Signature));
};

struct Web3RequestMessage {
  uint32_t Height = 0;
  int64_t Timestamp = 0;
  std::string Answerer;
  std::string Asker;

  BROVA_RECORD(Web3RequestMessage, "blockchain.Web3RequestMessage",
               BROVA_FIELD(Height),
               BROVA_FIELD(Timestamp),
               BROVA_FIELD(Answerer),
               BROVA_FIELD(Asker));
};

struct Web3ReplyMessage {
  uint32_t Height = 0;
  int64_t Timestamp = 0;
  std::string Answerer;
  std::string Asker;
  std::string Msg;
  std::vector<std::string> Neighbors;

  BROVA_RECORD(Web3ReplyMessage, "blockchain.Web3ReplyMessage",
               BROVA_FIELD(Height),
               BROVA_FIELD(Timestamp),
               BROVA_FIELD(Answerer),
               BROVA_FIELD(Asker),
               BROVA_FIELD(Msg),
               BROVA_FIELD(Neighbors));
};

// A payroll query, as a DB-less node hands it to its RemoteChain (FetchPR).
struct PRQuery {
  std::string Op;
  std::string PK;
  int64_t N = 0;
  int64_t Seq = 0;
  uint32_t H = 0;
  std::vector<TX> TXs;
  std::vector<TX> Prior;

  BROVA_RECORD(PRQuery, "blockchain.PRQuery",
               BROVA_FIELD(Op, "op"),
               BROVA_FIELD(PK, "pk", brova::kOmitEmpty),
               BROVA_FIELD(N, "n", brova::kOmitEmpty),
               BROVA_FIELD(Seq, "seq", brova::kOmitEmpty),
               BROVA_FIELD(H, "h", brova::kOmitEmpty),
               BROVA_FIELD(TXs, "txs", brova::kOmitEmpty),
               BROVA_FIELD(Prior, "prior", brova::kOmitEmpty));
};

// ---- Constructors ----

// The active header for a payload: Type 1, the given fields, CommitterID from the payload
// and the four roots of RootsOf(payload), whose error is returned instead of a header.
brova::Result<BlockHeader> ActiveHeader(uint32_t height, const Payload& payload,
                                        std::string_view signer, int64_t timestamp,
                                        const common::Hash& prev_hash);

// The passive (floor) block header: Type 0 with only these fields set.
BlockHeader PassiveHeader(uint32_t height, int64_t timestamp, const common::Hash& prev,
                          std::string_view centre);

// The release number; also the Version of every clock-block header this program builds.
inline constexpr uint32_t kVersion = 194;

// ---- Copies: owned copies that share nothing with their source ----

BlockHeader Copy(const BlockHeader& h);
// An empty signature becomes absent.
Block Copy(const Block& b);
Payload Copy(const Payload& p);
// Connectors come out present (possibly empty).
Node Copy(const Node& n);
// Raw and Counts are not carried over.
ClockBlock Copy(const ClockBlock& cb);

template <class T>
  requires requires(const T& t) { { Copy(t) } -> std::same_as<T>; }
std::shared_ptr<T> Copy(const std::shared_ptr<T>& p) {
  return p ? std::make_shared<T>(Copy(*p)) : nullptr;
}
template <class T>
  requires requires(const T& t) { { Copy(t) } -> std::same_as<T>; }
std::shared_ptr<T> Copy(const std::shared_ptr<const T>& p) {
  return p ? std::make_shared<T>(Copy(*p)) : nullptr;
}

// Registers Block, ClockBlock, DNHashValue and Node with the message registry, in that
// order. Runs once at start; later calls do nothing.
void RegisterChainMessages();

}  // namespace blockchain
