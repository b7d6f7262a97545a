#include "blockchain/model/records.h"

#include <mutex>

#include "blockchain/model/block_time.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/payload_checks.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "brova/network/encoding.h"
#include "utils/short_form.h"

namespace blockchain {

namespace {

const BlockHeader& ZeroHeader() {
  static const BlockHeader zero;
  return zero;
}

const ClockBlockHeader& ZeroClockHeader() {
  static const ClockBlockHeader zero;
  return zero;
}

ByteView View(const common::Hash& h) { return ByteView(h.data(), h.size()); }

ByteView View(const std::optional<Bytes>& b) { return b ? ByteView(*b) : ByteView(); }

std::string Hex(ByteView b) { return brova::Sprintf("%x", b); }

}  // namespace

std::string AttrString(Attr a) {
  switch (a) {
    case Attr::REGISTRATION:
      return "REGISTRATION";
    case Attr::UPDATE:
      return "UPDATE";
  }
  return brova::Sprintf("Attr(%d)", static_cast<uint32_t>(a));
}

std::string Node::Format() const { return brova::json::Encode(*this); }

brova::Result<Node> NodeDeformat(std::string_view text) { return brova::json::Decode<Node>(text); }

Attr AttrOf(const Payload* p, int64_t i) {
  if (p == nullptr || i < 0 || static_cast<uint64_t>(i) >= p->Attrs.size()) return Attr{0};
  return p->Attrs[static_cast<size_t>(i)];
}

// ---- Block ----

const BlockHeader& Block::Head() const { return Header ? *Header : ZeroHeader(); }

bool Block::Cmp(const Block* other) const {
  if (other == nullptr) return false;
  return BlockHash(*this) == BlockHash(*other);
}

std::vector<const TX*> Block::PayloadTXs(const RequesterFn& requester) const {
  return AllTXs(Payload.get(), requester);
}

std::string Block::String() const { return blockchain::String(this); }

std::string Counts(const Block* b) {
  size_t pks = 0, txs = 0, nms = 0;
  if (b != nullptr && b->Payload) {
    pks = b->Payload->Nodes.size();
    txs = b->Payload->TXs.size();
    nms = b->Payload->Names.size();
  }
  return brova::Sprintf("PKs:%d, TXs:%d, NMs:%d", pks, txs, nms);
}

const std::string& TXSigner(const TX& tx) { return tx.From.empty() ? tx.To : tx.From; }

std::string AsWritten(uint32_t /*h*/, const TX& tx) { return TXSigner(tx); }

std::string String(const Block* b, const RequesterFn& requester) {
  if (b == nullptr) return "<nil>";
  const BlockHeader& h = b->Head();
  const common::Hash hash = BlockHash(*b);
  std::string out = "\n[Block]";
  out += brova::Sprintf("\n  Type:         %d", h.Type);
  out += brova::Sprintf("\n  Height:       %d", h.Height);
  out += brova::Sprintf("\n  Timestamp:    %s", TsShow(h.Timestamp));
  out += brova::Sprintf("\n  PrevHash:     %x", View(h.PrevHash));
  out += brova::Sprintf("\n  Hash:         %x", View(hash));
  out += brova::Sprintf("\n  PKCount:       %d", b->Payload ? b->Payload->Nodes.size() : 0);
  out += "\n  Counts:       " + Counts(b);
  out += brova::Sprintf("\n  NodeID:       %s", h.NodeID);
  out += brova::Sprintf("\n  Signature:    %x", View(b->Signature));
  if (b->Payload) {
    out += brova::Sprintf("\n  Payload:   %+v", *b->Payload);
  } else {
    out += "\n  Payload:   <nil>";
  }
  const std::vector<const TX*> txs = b->PayloadTXs(requester);
  out += brova::Sprintf("\n  TXs:          %d entries", txs.size());
  for (size_t i = 0; i < txs.size(); ++i) out += brova::Sprintf("\n    [%d] %+v", i, *txs[i]);
  return out;
}

std::string ShortString(const Block* b) {
  if (b == nullptr) return "<nil>";
  const BlockHeader& h = b->Head();
  return brova::Sprintf("Block{H:%d, T:%d, TS:%s, Prev:%s, Hash:%s, Author:%s, Sig:%s",
                        h.Height, h.Type, TsShow(h.Timestamp), utils::Short(h.PrevHash.String()),
                        utils::Short(BlockHash(*b).String()), utils::Short(h.NodeID),
                        utils::Short(Hex(View(b->Signature)))) +
         ", " + Counts(b) + "}";
}

// ---- ClockBlock ----

std::string ClockBlock::String() const { return blockchain::String(this); }

std::string String(const ClockBlock* cb) {
  if (cb == nullptr) return "<nil>";
  std::string out = "\n[ClockBlock]";
  if (cb->Header) {
    const ClockBlockHeader& h = *cb->Header;
    out += brova::Sprintf("\n  NodeID:       %s", h.NodeID);
    out += brova::Sprintf("\n  Timestamp:    %d", h.Timestamp);
    out += brova::Sprintf("\n  IsFull:       %t", h.IsFull);
    out += brova::Sprintf("\n  Version:      %d", h.Version);
    if (cb->NewBlock) {
      out += "\n  NewBlock:     " + blockchain::String(cb->NewBlock.get());
    } else {
      out += "\n  NewBlock:     <nil>";
    }
  } else {
    out += "\n  Header: <nil>";
  }
  out += brova::Sprintf("\n  Signature:    %x", ByteView(cb->Signature));
  return out;
}

std::string ShortString(const ClockBlock* cb) {
  if (cb == nullptr) return "<nil>";
  const ClockBlockHeader& h = cb->Header ? *cb->Header : ZeroClockHeader();
  std::string out =
      brova::Sprintf("CB{Node:%s,TS:%s", utils::Short(h.NodeID), TsShow(h.Timestamp));
  if (cb->NewBlock) {
    out += brova::Sprintf(",NewBlock:%s", ShortString(cb->NewBlock.get()));
  } else {
    out += ",NewBlock:nil";
  }
  out += brova::Sprintf(",Sig:%s}", utils::Short(Hex(ByteView(cb->Signature))));
  return out;
}

// ---- Constructors ----

brova::Result<BlockHeader> ActiveHeader(uint32_t height, const Payload& payload,
                                        std::string_view signer, int64_t timestamp,
                                        const common::Hash& prev_hash) {
  auto roots = RootsOf(payload);
  if (!roots) return brova::Fail(roots.error());
  BlockHeader h;
  h.Type = 1;
  h.Height = height;
  h.Timestamp = timestamp;
  h.PrevHash = prev_hash;
  h.NodeID = std::string(signer);
  h.CommitterID = payload.CommitterID;
  h.PKRoot = roots->PK;
  h.FoundersRoot = roots->Founders;
  h.TXRoot = roots->TX;
  h.NameRoot = roots->Name;
  return h;
}

BlockHeader PassiveHeader(uint32_t height, int64_t timestamp, const common::Hash& prev,
                          std::string_view centre) {
  BlockHeader h;
  h.Type = 0;
  h.Height = height;
  h.Timestamp = timestamp;
  h.PrevHash = prev;
  h.NodeID = std::string(centre);
  return h;
}

// ---- Copies ----

BlockHeader Copy(const BlockHeader& h) { return h; }

Block Copy(const Block& b) {
  Block out;
  out.Header = std::make_shared<BlockHeader>(b.Head());
  if (b.Signature && !b.Signature->empty()) out.Signature = *b.Signature;
  if (b.Payload) out.Payload = std::make_shared<blockchain::Payload>(Copy(*b.Payload));
  return out;
}

Payload Copy(const Payload& p) {
  Payload out;
  out.Height = p.Height;
  out.Nodes.reserve(p.Nodes.size());
  for (const Node& n : p.Nodes) out.Nodes.push_back(Copy(n));
  out.Attrs = p.Attrs;
  out.Hash = p.Hash;
  out.TXs = p.TXs;
  out.Names = p.Names;
  out.CommitterID = p.CommitterID;
  out.CommitterSig = p.CommitterSig;
  out.Timestamp = p.Timestamp;
  out.Founders = p.Founders;
  out.Replay = p.Replay;
  out.Hist = p.Hist;
  return out;
}

Node Copy(const Node& n) {
  Node out = n;
  if (!out.Connectors) out.Connectors.emplace();
  return out;
}

ClockBlock Copy(const ClockBlock& cb) {
  ClockBlock out;
  out.Header = std::make_shared<ClockBlockHeader>(cb.Header ? *cb.Header : ZeroClockHeader());
  out.Signature = cb.Signature;
  if (cb.NewBlock) out.NewBlock = std::make_shared<Block>(Copy(*cb.NewBlock));
  return out;
}

// ---- Registration ----

void RegisterChainMessages() {
  static std::once_flag once;
  std::call_once(once, [] {
    brova::network::RegisterMessage<Block>();
    brova::network::RegisterMessage<ClockBlock>();
    brova::network::RegisterMessage<DNHashValue>();
    brova::network::RegisterMessage<Node>();
  });
}

namespace {
// Envelopes of chain records decode from the moment the program starts.
[[maybe_unused]] const bool kRegistered = (RegisterChainMessages(), true);
}  // namespace

}  // namespace blockchain
