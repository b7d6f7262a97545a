#include "service/round/cell_broadcast.h"

#include <algorithm>
#include <utility>

#include "blockchain/model/block_bytes.h"
#include "blockchain/model/column_entry.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/registry.h"
#include "blockchain/store/tip.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
#include "service/base/helpers.h"
#include "service/peers/centre_rows.h"
#include "service/net/envelope.h"
#include "service/round/round_layer.h"
#include "service/peers/unicast.h"
#include "utils/bls.h"

namespace service {

namespace {

using C = CellStats;

bool Contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::vector<std::string> Without(std::vector<std::string> ids, const std::string& id) {
  std::erase(ids, id);
  return ids;
}

// Fans out on a task of its own, owning its copy of the bytes.
void EachLater(RoundLayer& s, std::vector<std::string> ids, std::string skip, brova::ByteView raw,
               const UDPMessage& envelope) {
  s.Go([&s, ids = std::move(ids), skip = std::move(skip), raw = brova::Bytes(raw.begin(), raw.end()),
        envelope] { cellEach(s, ids, skip, raw, envelope); });
}

}  // namespace

brova::Bytes cellMessage(const common::Hash& blockHash) {
  brova::Bytes msg(kCellDomain.size() + blockHash.size());
  std::copy(kCellDomain.begin(), kCellDomain.end(), msg.begin());
  std::copy(blockHash.begin(), blockHash.end(), msg.begin() + kCellDomain.size());
  return msg;
}

CellStats::Values CellStats::Take() {
  Values out{};
  for (size_t i = 0; i < kCount; ++i) out[i] = v_[i].exchange(0, std::memory_order_relaxed);
  return out;
}

bool CellClaims::first(uint32_t h, uint32_t tip, const common::Hash& hash) {
  std::lock_guard lock(mu_);
  std::erase_if(sent_, [tip](const auto& e) { return uint64_t{e.second} + 2 < tip; });
  if (sent_.contains(hash) || sent_.size() >= kMax) return false;
  sent_.emplace(hash, h);
  return true;
}

bool cellFirst(RoundLayer& s, uint32_t h, uint32_t tip, const common::Hash& hash) {
  return s.cells.claims.first(h, tip, hash);
}

void cellSend(RoundLayer& s, const blockchain::BlockPtr& b) {
  if (!b || !b->Header || !s.sign || !s.actsAsWQM()) return;
  s.cells.stats.Add(C::kSent);
  brova::Result<brova::Bytes> sig = s.sign->Sign(cellMessage(blockchain::BlockHash(*b->Header)));
  if (!sig) return;
  CellBlock cb{s.NodeID(), blockchain::BlockToBytes(b.get()), std::move(*sig)};
  if (cb.Block.empty()) return;
  UDPMessage m;
  m.Type = std::string(net::types::kCellBlock);
  m.Data = brova::json::RawJSON(brova::json::Encode(cb));
  m.Height = b->Header->Height;
  brova::Bytes raw = net::encodeEnvelope(m);
  if (raw.empty()) return;
  EachLater(s, cellTargets(s), "", raw, m);
}

void offerCellBlock(RoundLayer& s, const blockchain::BlockPtr& b, uint32_t tip) {
  if (!b || !b->Header) return;
  s.cells.stats.Add(C::kOffered);
  if (!s.actsAsWQM()) {
    s.cells.stats.Add(C::kNotWQM);
  } else if (cellFirst(s, b->Header->Height, tip, blockchain::BlockHash(*b->Header))) {
    cellSend(s, b);
  } else {
    s.cells.stats.Add(C::kSentBefore);
  }
}

std::vector<std::string> ownOCs(RoundLayer& s) {
  std::vector<std::string> out;
  const std::shared_ptr<blockchain::Node> row = ownRow(s);
  if (!row || !row->Connectors) return out;
  const std::string self = s.NodeID();
  for (const std::string& entry : *row->Connectors) {
    std::string id = blockchain::ColEntryID(entry);
    if (!id.empty() && id != self) out.push_back(std::move(id));
  }
  return out;
}

std::vector<std::string> fullCentresOfMe(RoundLayer& s) {
  std::vector<std::string> out;
  for (std::string& id : s.topology->centersOfMe()) {
    if (!s.clientCentres.isClientCentre(s, id)) out.push_back(std::move(id));
  }
  return out;
}

std::vector<std::string> cellTargets(RoundLayer& s) {
  std::vector<std::string> out;
  const std::string self = s.NodeID();
  for (std::vector<std::string> part : {ownOCs(s), fullCentresOfMe(s)}) {
    for (std::string& id : part) {
      if (!id.empty() && id != self && !Contains(out, id)) out.push_back(std::move(id));
    }
  }
  return out;
}

void cellEach(RoundLayer& s, const std::vector<std::string>& ids, const std::string& skip,
              brova::ByteView raw, const UDPMessage& envelope) {
  for (const std::string& id : ids) {
    if (id == skip) continue;
    s.cells.stats.Add(C::kTargets);
    if (unicast(s, id, raw, envelope)) s.cells.stats.Add(C::kDelivered);
  }
}

void handleCellBlock(RoundLayer& s, brova::ByteView raw, std::string_view,
                     const std::string& senderDID, const UDPMessage& envelope) {
  CellStats& st = s.cells.stats;
  st.Add(C::kIn);
  brova::Result<CellBlock> cb = brova::json::Decode<CellBlock>(envelope.Data.text());
  const blockchain::BlockPtr tip = s.chain ? s.Latest() : nullptr;
  if (!cb || cb->Author.empty() || cb->Block.empty() || cb->Sig.empty() || !s.sign || !tip ||
      !tip->Header) {
    st.Add(C::kBad);
    return;
  }
  const std::shared_ptr<blockchain::Block> b = blockchain::BlockFromBytes(cb->Block);
  if (!b || !b->Header || b->Header->Height != envelope.Height) {
    st.Add(C::kBad);
    return;
  }
  const uint64_t h = b->Header->Height;
  const uint64_t tipH = tip->Header->Height;
  if (h + 2 < tipH || tipH + 5 < h) {
    st.Add(C::kWindow);
    return;
  }
  if (!actsAsWQM(blockchain::SnapshotWorkerQueue(*s.chain).rows, cb->Author)) {
    st.Add(C::kNotInWQ);
    return;
  }
  // The author's DID is its public key.
  if (utils::VerifyStrofPublic(cb->Author, cellMessage(blockchain::BlockHash(*b->Header)),
                               cb->Sig)) {
    st.Add(C::kBadSig);
    return;
  }
  if (!s.rivals.noteCached(b, static_cast<uint32_t>(tipH))) {
    st.Add(C::kKnown);
    return;
  }
  const std::string& from = senderDID;
  const std::string& author = cb->Author;
  const std::vector<std::string> connectors = ownOCs(s);
  bool authorLists = false;
  if (!from.empty() && from != author && Contains(connectors, from)) {
    brova::Result<blockchain::NodePtr> row = blockchain::GetPKById(*s.chain, author);
    authorLists = row && *row && listedAt(**row, from).ok;
  }
  if (!from.empty() && Contains(connectors, from) && (from == author || authorLists)) {
    st.Add(C::kCell);
    EachLater(s, Without(connectors, author), from, raw, envelope);
    return;
  }
  if (from == author) {
    std::vector<std::string> full = fullCentresOfMe(s);
    if (Contains(full, from)) {
      st.Add(C::kBridge);
      EachLater(s, Without(std::move(full), author), from, raw, envelope);
      return;
    }
  }
  st.Add(C::kKept);
}

void sciSummary(RoundLayer& s, uint32_t h) {
  const CellStats::Values v = s.cells.stats.Take();
  if (v[C::kOffered] + v[C::kIn] == 0) return;
  brova::log::Lvlf5(
      "_SCI_ H:%-6d dd blocks offered %d (not a WQM %d, sent before %d) sent %d to %d targets, "
      "%d delivered | in %d: bad %d window %d author not in WQ %d bad sig %d known %d | new: "
      "forwarded in the cell %d bridged to other cells %d kept only %d",
      h, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13],
      v[14]);
}

}  // namespace service
